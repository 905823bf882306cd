// simulate: runs a phase's programs on the exchange model and checks that every step's data
// arrived where the phase file asks, and nothing else was written.
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "commands.hpp"
#include "input.hpp"
#include "output_files.hpp"
#include "phase_file.hpp"
#include "trace.hpp"
#include "vessik_exchange/simulation.hpp"

namespace vessik_exchange::tool {
namespace {

using Json = nlohmann::ordered_json;
using Programs = std::vector<std::optional<std::vector<std::uint32_t>>>;

/// Faults and differences listed in the text summary; the JSON has them all.
inline constexpr std::size_t SUMMARY_LINES = 20;

// input and trace accept "-" for standard input and output. Setting programs switches the command
// from building the phase to checking the given programs.
struct SimulateCommandOptions {
  std::string input;
  std::optional<std::string> programs;
  std::optional<std::string> trace;
  bool json = false;
};

/// Every tile's words from a programs file (docs/phase-file.md); its other fields are ignored.
std::expected<Programs, std::string> read_programs(const std::string& text,
                                                   const std::string& topology_name,
                                                   std::size_t tile_count) {
  // Parsing is asked not to throw, so malformed text comes back as a discarded value and is
  // refused as invalid JSON.
  const Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::unexpected("invalid JSON");
  // The topology key is optional, but when present it must be a string equal to the phase file's
  // topology.
  if (const auto topology = json.find("topology");
      topology != json.end() && (!topology->is_string() || *topology != topology_name))
    return std::unexpected("/topology: the phase file's topology is " + topology_name);
  const auto tiles = json.find("tiles");
  if (tiles == json.end() || !tiles->is_array()) return std::unexpected("missing array \"tiles\"");
  // One slot per tile; a tile the file does not list keeps an empty slot.
  Programs programs(tile_count);
  for (std::size_t i = 0; i < tiles->size(); ++i) {
    const Json& entry = (*tiles)[i];
    const std::string where = "/tiles/" + std::to_string(i);
    if (!entry.is_object()) return std::unexpected(where + ": expected an object");
    const auto tile = entry.find("tile");
    // The tile number must be an unsigned JSON number below tile_count. With 4 tiles, 0 to 3 pass
    // and 4 is refused.
    if (tile == entry.end() || !tile->is_number_unsigned() ||
        tile->get<std::uint64_t>() >= tile_count)
      return std::unexpected(where + "/tile: expected a tile number below " +
                             std::to_string(tile_count));
    const auto index = tile->get<std::size_t>();
    // An occupied slot means an earlier entry already named this tile.
    if (programs[index])
      return std::unexpected(where + "/tile: tile " + std::to_string(index) + " appears twice");
    const auto words = entry.find("words");
    if (words == entry.end() || !words->is_array())
      return std::unexpected(where + "/words: expected an array of words");
    std::vector<std::uint32_t> program;
    program.reserve(words->size());
    for (std::size_t w = 0; w < words->size(); ++w) {
      const Json& word = (*words)[w];
      std::optional<std::uint64_t> value;
      // A word may be a string that parse_unsigned accepts up to 0xFFFFFFFF, or an unsigned number
      // no larger than that. Anything else, including a negative or a float, is refused with its
      // path.
      if (word.is_string()) value = parse_unsigned(word.get<std::string>(), 0xFFFFFFFF);
      if (word.is_number_unsigned() && word.get<std::uint64_t>() <= 0xFFFFFFFF)
        value = word.get<std::uint64_t>();
      if (!value)
        return std::unexpected(where + "/words/" + std::to_string(w) + ": expected a 32-bit word");
      program.push_back(static_cast<std::uint32_t>(*value));
    }
    programs[index] = std::move(program);
  }
  return programs;
}

// A word with no origin reads "no sender"; otherwise it shows the tile, the hex address and any
// base register.
std::string origin_text(const std::optional<WordOrigin>& origin) {
  if (!origin) return "no sender";
  std::string text = "tile " + std::to_string(origin->tile) + " " + hex(origin->address);
  if (origin->base_register) text += " (base r" + std::to_string(*origin->base_register) + ")";
  return text;
}

std::string fault_text(const SimulationFault& fault) {
  std::string text = std::string(to_string(fault.kind)) + " on tile " + std::to_string(fault.tile) +
                     " at cycle " + std::to_string(fault.cycle);
  if (fault.address) text += ", address " + hex(*fault.address);
  return text;
}

std::string difference_text(const DeliveryDifference& difference) {
  std::string text =
      "step " + std::to_string(difference.step) + ": " + std::string(to_string(difference.kind)) +
      " on tile " + std::to_string(difference.tile) + ", " + std::to_string(difference.bytes) +
      " bytes at " + hex(difference.address) + ", expected " + origin_text(difference.expected);
  // Only wrong-data differences carry an actual origin and a store cycle; a missing cycle prints
  // as 0.
  if (difference.kind == DeliveryDifferenceKind::WrongData)
    text += ", holds " + origin_text(difference.actual) + " stored at cycle " +
            std::to_string(difference.cycle.value_or(0));
  return text;
}

// A headline with the counts, then faults and differences together up to SUMMARY_LINES, then the
// count left out. With 15 faults and 10 differences, lines reaches 25, so 20 lines print followed
// by "+5 more". The verdict line follows.
std::string summary(const std::string& name, const DeliveryReport& report) {
  std::ostringstream out;
  out << name << ": " << report.transfers_checked << " transfers checked, "
      << report.simulation.words_sent() << " words sent, " << report.simulation.words_stored()
      << " delivered (counted at every receiver), " << report.faults.size() << " faults, "
      << report.differences.size() << " differences, event horizon "
      << report.simulation.event_cycles() << " cycles\n";
  std::size_t lines = 0;
  for (const SimulationFault& fault : report.faults)
    if (lines++ < SUMMARY_LINES) out << "  " << fault_text(fault) << '\n';
  for (const DeliveryDifference& difference : report.differences)
    if (lines++ < SUMMARY_LINES) out << "  " << difference_text(difference) << '\n';
  if (lines > SUMMARY_LINES) out << "  +" << lines - SUMMARY_LINES << " more (--json lists all)\n";
  out << (report.delivered() ? "everything arrived\n" : "delivery differs\n");
  return out.str();
}

// An absent origin becomes JSON null, and an absent base register becomes a null field.
Json origin_json(const std::optional<WordOrigin>& origin) {
  if (!origin) return nullptr;
  Json json;
  json["tile"] = origin->tile;
  json["address"] = hex(origin->address);
  json["base_register"] = origin->base_register ? Json(*origin->base_register) : Json(nullptr);
  return json;
}

// Lists every fault and difference with no cap, unlike the text summary.
std::string report_json(const DeliveryReport& report) {
  Json out;
  out["delivered"] = report.delivered();
  out["transfers_checked"] = report.transfers_checked;
  out["words_sent"] = report.simulation.words_sent();
  out["words_delivered"] = report.simulation.words_stored();
  out["event_cycles"] = report.simulation.event_cycles();
  out["faults"] = Json::array();
  for (const SimulationFault& fault : report.faults) {
    Json entry;
    entry["kind"] = to_string(fault.kind);
    entry["tile"] = fault.tile;
    entry["cycle"] = fault.cycle;
    entry["address"] = fault.address ? Json(hex(*fault.address)) : Json(nullptr);
    out["faults"].push_back(std::move(entry));
  }
  out["differences"] = Json::array();
  for (const DeliveryDifference& difference : report.differences) {
    Json entry;
    entry["kind"] = to_string(difference.kind);
    entry["step"] = difference.step;
    entry["tile"] = difference.tile;
    entry["address"] = hex(difference.address);
    entry["bytes"] = difference.bytes;
    entry["expected"] = origin_json(difference.expected);
    if (difference.kind == DeliveryDifferenceKind::WrongData) {
      entry["actual"] = origin_json(difference.actual);
      entry["cycle"] = difference.cycle.value_or(0);
    }
    out["differences"].push_back(std::move(entry));
  }
  return out.dump(2) + "\n";
}

/// The phase's trace (or an empty one without a built phase) with a slice per run of stores on
/// the storing tile's track and an instant per fault.
std::string trace_with_arrivals(const std::string& base, const DeliveryReport& report) {
  // The base is a trace-event document whose traceEvents array receives the arrivals, then the
  // faults.
  Json trace = Json::parse(base);
  Json& events = trace["traceEvents"];
  for (const Arrival& arrival : report.simulation.arrivals()) {
    Json event;
    event["name"] = "arrival from " + origin_text(arrival.origin);
    event["cat"] = "arrival";
    event["ph"] = "X";
    event["pid"] = 0;
    // Arrivals go on the storing tile's receive track, so they line up with the phase trace's
    // receive slices for that tile.
    event["tid"] = receive_track(arrival.tile);
    event["ts"] = arrival.cycle;
    // A slice lasts one cycle per item, so 32 bytes of 4-byte items last 8 cycles.
    event["dur"] = arrival.bytes / arrival.item_bytes;
    event["args"] = {{"address", hex(arrival.address)},
                     {"bytes", arrival.bytes},
                     {"item_bytes", arrival.item_bytes},
                     {"origin", origin_json(arrival.origin)}};
    events.push_back(std::move(event));
  }
  for (const SimulationFault& fault : report.faults) {
    Json event;
    event["name"] = std::string("fault ") + std::string(to_string(fault.kind));
    event["cat"] = "fault";
    // Faults are instant events scoped to their thread track, drawn as a mark at the fault's
    // cycle.
    event["ph"] = "i";
    event["s"] = "t";
    event["pid"] = 0;
    event["tid"] = receive_track(fault.tile);
    event["ts"] = fault.cycle;
    event["args"] = {{"address", fault.address ? Json(hex(*fault.address)) : Json(nullptr)}};
    events.push_back(std::move(event));
  }
  // Written by hand with one event per line. Only otherData and traceEvents are carried over from
  // the base.
  std::string out = "{\"otherData\": " + trace["otherData"].dump() + ",\n\"traceEvents\": [\n";
  for (std::size_t i = 0; i < events.size(); ++i) out += (i == 0 ? "" : ",\n") + events[i].dump();
  out += "\n]}\n";
  return out;
}

int run_simulate(const SimulateCommandOptions& options) {
  // The trace and the JSON verdict would interleave on standard output, so the combination is
  // refused with the usage status.
  if (options.trace && *options.trace == "-" && options.json) {
    refuse("--trace - and --json would both write to standard output; send one of them to a file");
    return EXIT_USAGE;
  }
  // Checks the phase file, then any programs file, against the trace path. A trace naming the same
  // file as either is refused, and "-" on either side skips the check.
  for (const auto* read : {&options.input, options.programs ? &*options.programs : nullptr}) {
    if (read != nullptr && options.trace && *options.trace != "-" && *read != "-" &&
        same_file(*options.trace, *read)) {
      refuse("--trace " + *options.trace + " would overwrite a file it reads");
      return EXIT_USAGE;
    }
  }
  const std::string name = options.input == "-" ? "standard input" : options.input;
  // Standard input can be read only once, so only one of the two inputs may come from it.
  if (options.input == "-" && options.programs == "-")
    return refuse("the phase file and --programs cannot both come from standard input");
  const auto text = read_input(options.input);
  if (!text) return refuse(text.error());
  const auto file = parse_phase_file(*text);
  if (!file) return refuse(name + ": " + to_string(file.error()));
  const auto topology = topology_named(file->topology);
  if (!topology) return refuse(name + ": unknown topology " + file->topology);

  Programs programs;
  std::string base_trace;
  // With --programs, the given words are checked and no phase is built, so the trace base holds
  // only otherData and an empty event list.
  if (options.programs) {
    const auto programs_text = read_input(*options.programs);
    if (!programs_text) return refuse(programs_text.error());
    auto read = read_programs(*programs_text, file->topology, topology->tile_count());
    if (!read) return refuse(*options.programs + ": " + read.error());
    programs = std::move(*read);
    base_trace =
        Json{{"otherData", {{"topology", file->topology}, {"time", "1 us = 1 exchange cycle"}}},
             {"traceEvents", Json::array()}}
            .dump();
  } else {
    // Without --programs, the phase is built and its own programs are checked. The phase trace is
    // formatted only when a trace was asked for.
    const auto phase = build_phase(*topology, file->steps, file->options());
    if (!phase) return refuse(name + ": " + phase_error_text(phase.error()));
    if (options.trace) base_trace = format_phase_trace(*topology, *file, *phase);
    programs = phase->programs.programs;
  }

  // Runs the programs against the phase file's steps. A failure here is a refusal, not a delivery
  // difference.
  const auto report = check_delivery(*topology, file->steps, programs);
  if (!report) return refuse(name + ": " + to_string(report.error()));
  // The trace is kept whatever the verdict: it is what shows where delivery went wrong.
  StagedOutputs files;
  // The trace is handed to files, and files.commit runs only after standard output flushes; either
  // failing gives EXIT_REFUSED.
  if (options.trace && !files.write(*options.trace, [&](std::ostream& out) {
        out << trace_with_arrivals(base_trace, *report);
      }))
    return EXIT_REFUSED;
  // When the trace goes to standard output, the verdict is left out, so standard output holds only
  // the trace.
  if (!options.trace || *options.trace != "-")
    std::cout << (options.json ? report_json(*report) : summary(name, *report));
  if (!flush_standard_output() || !files.commit()) return EXIT_REFUSED;
  // Everything has been written by now, but a delivery that differs still exits with EXIT_REFUSED.
  return report->delivered() ? 0 : EXIT_REFUSED;
}

}  // namespace

void add_simulate_command(CLI::App& app, Action& action) {
  // Shared ownership lets the option bindings and the stored action outlive this function.
  auto options = std::make_shared<SimulateCommandOptions>();
  CLI::App* simulate = app.add_subcommand(
      "simulate",
      "Run a phase's programs on the exchange model and check that every step's data arrived.\n"
      "Builds the phase file, or checks the programs of --programs against it. Exit status 0\n"
      "when everything arrived, 1 when anything differs.");
  simulate->add_option("file", options->input, "Phase file, or - for standard input")
      ->required()
      ->type_name("FILE");
  simulate
      ->add_option("--programs", options->programs,
                   "Programs JSON (as `phase -o` writes it) to check instead of building")
      ->type_name("FILE");
  simulate
      ->add_option("--trace", options->trace,
                   "Write a trace-event JSON file with the simulated arrivals and faults (- for "
                   "standard output, which then holds only the trace)")
      ->type_name("FILE");
  simulate->add_flag("--json", options->json, "Print the verdict as JSON");
  // Parsing only stores the action; the simulation runs when the caller invokes it.
  simulate->callback([&action, options] { action = [options] { return run_simulate(*options); }; });
}

}  // namespace vessik_exchange::tool
