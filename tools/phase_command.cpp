// phase: a phase file in, every tile's program out, with a summary, a listing, a trace or a
// timeline picture on request.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "input.hpp"
#include "output_files.hpp"
#include "phase_file.hpp"
#include "phase_work.hpp"
#include "progress_bar.hpp"
#include "timeline_svg.hpp"
#include "trace.hpp"
#include "vessik_exchange/simulation.hpp"

namespace vessik_exchange::tool {
namespace {

/// Below this many steps a phase builds too quickly for a progress bar to help.
inline constexpr std::size_t PROGRESS_MIN_STEPS = 2000;
/// Receivers named per step in the summary.
inline constexpr std::size_t SUMMARY_RECEIVERS = 4;
/// Steps refused at plan time that are listed one by one; past this only their number.
inline constexpr std::size_t MAX_LISTED_REFUSALS = 20;

// Filled by the command-line parser in add_phase_command and read once by run_phase; an empty
// optional means the flag was not given, and listing holds the logical tile to list.
struct PhaseCommandOptions {
  std::string input;
  std::optional<std::string> output;
  std::optional<std::uint16_t> listing;
  std::optional<std::string> trace;
  std::optional<std::string> svg;
  bool defer = false;
  bool check = false;
  std::optional<std::uint64_t> budget;
  /// scheduled or as_given; absent: the file's.
  std::optional<std::string> order;
  /// auto, always or never.
  std::string progress = "auto";
  bool json = false;
};

// Builds the text printed when nothing else goes to standard output: a header, the quality line,
// then one row per step. Null program entries are tiles without a program and are not counted;
// with programs of 10 and 6 words and one null entry the header reads "2 tiles with programs (16
// words)".
std::string summary(const std::string& name, const PhaseFile& file, const Phase& phase,
                    std::size_t tile_count) {
  std::size_t tiles = 0;
  std::size_t words = 0;
  for (const auto& program : phase.programs.programs) {
    if (!program) continue;
    ++tiles;
    words += program->size();
  }
  std::ostringstream out;
  out << name << ": " << file.steps.size() << " steps on " << file.topology << ", " << tiles
      << " tiles with programs (" << words << " words), event horizon " << phase.event_cycles()
      << " cycles\n";
  const PhaseQuality quality = phase_quality(file, phase, tile_count);
  char busy[32];
  // utilisation is a fraction, shown as a percent with one decimal: 0.4567 prints as "45.7".
  std::snprintf(busy, sizeof busy, "%.1f", quality.utilisation * 100);
  // The placement clause has three cases: validated while placing, deferred and passed in the
  // finish, or deferred, failed and placed again validated.
  out << "lower bound " << quality.lower_bound_cycles << " cycles: the horizon is "
      << ratio_text(quality.ratio) << " times the bound; tiles busy " << busy
      << " % of the phase's tile-cycles\n"
      << "placement: " << to_string(file.order) << " order, "
      << (!file.defer_validation         ? "validated"
          : phase.fell_back_to_validated ? "deferred, failed the finish, placed again validated"
                                         : "deferred, validated in the finish")
      << "\n\n";
  // Rows go through a fixed buffer of 160 bytes, which snprintf never overruns; the receivers
  // list, which can be long, is appended to the stream after the buffered part instead.
  char line[160];
  std::snprintf(line, sizeof line, "%6s  %-14s  %6s  %6s  %8s  %-13s  %s\n", "step", "kind",
                "source", "count", "offset", "send", "receivers");
  out << line;
  // File steps and placed steps are paired by index, so the loop stops at the shorter of the two.
  for (std::size_t i = 0; i < file.steps.size() && i < phase.steps.size(); ++i) {
    const std::string kind(step_kind_name(file.steps[i]));
    // A base switch row shows its tile in the source column and, from the placed step at the same
    // index, the cycle its new base takes effect.
    if (const auto* base_switch = std::get_if<BaseSwitchStep>(&file.steps[i])) {
      std::snprintf(line, sizeof line, "%6zu  %-14s  %6u  register %u, in effect at cycle %u\n", i,
                    kind.c_str(), unsigned{base_switch->tile},
                    unsigned{base_switch->source_register},
                    std::get<PlacedBaseSwitch>(phase.steps[i]).end_cycles);
      out << line;
      continue;
    }
    const auto& transfer = std::get<TransferStep>(file.steps[i]);
    const auto& placed = std::get<PlacedTransfer>(phase.steps[i]);
    const std::string send = std::to_string(placed.timing.payload_start) + ".." +
                             std::to_string(placed.timing.payload_end);
    std::string receivers = std::to_string(transfer.receivers.size()) + ":";
    // At most SUMMARY_RECEIVERS receivers are named with their payload window, and never more than
    // the timing holds: 6 receivers with 6 timings name 4 and end with " +2 more".
    const std::size_t named =
        std::min({transfer.receivers.size(), placed.timing.receivers.size(), SUMMARY_RECEIVERS});
    for (std::size_t r = 0; r < named; ++r)
      receivers += " " + std::to_string(transfer.receivers[r]) + "@" +
                   std::to_string(placed.timing.receivers[r].payload_start) + ".." +
                   std::to_string(placed.timing.receivers[r].payload_end);
    if (transfer.receivers.size() > named)
      receivers += " +" + std::to_string(transfer.receivers.size() - named) + " more";
    std::snprintf(line, sizeof line, "%6zu  %-14s  %6u  %6u  %8u  %-13s  ", i, kind.c_str(),
                  unsigned{transfer.source}, transfer.count, placed.offset, send.c_str());
    out << line << receivers << '\n';
  }
  return out.str();
}

/// The listing of one tile's program, text or JSON, or why there is none.
std::expected<std::string, std::string> listing_of(const Phase& phase, std::uint16_t tile,
                                                   bool json) {
  // Refuses a tile outside the phase, or one without a program, before asking for a listing.
  const auto& programs = phase.programs.programs;
  if (tile >= programs.size())
    return std::unexpected("--listing " + std::to_string(tile) + ": the phase has " +
                           std::to_string(programs.size()) + " tiles");
  if (!programs[tile])
    return std::unexpected("--listing " + std::to_string(tile) +
                           ": the tile has no program in this phase");
  const auto listing = diagnostic::diagnose_plan_program(*programs[tile], std::nullopt);
  if (!listing)
    return std::unexpected("cannot list tile " + std::to_string(tile) + ": " +
                           to_string(listing.error()));
  // The JSON form keeps its keys in the order set here and is indented by two spaces, with a
  // closing newline.
  if (!json) return listing->render();
  nlohmann::ordered_json out;
  out["tile"] = tile;
  out["row_words"] = listing->row_words;
  out["event_cycles"] = listing->event_cycles;
  out["instructions"] = listing_json(listing->instructions);
  return out.dump(2) + "\n";
}

// Pairs an output's flag with its path so that collision messages can name the flag that was
// given.
struct NamedOutput {
  const char* flag;
  std::string path;
};

/// Refuses outputs that would collide: two on standard output (whose one stream would mix
/// them), two on one file, or one onto the input. Empty when they are fine.
std::optional<std::string> colliding_outputs(const PhaseCommandOptions& options) {
  // Only -o, --trace and --svg write files; --listing and --json can only claim standard output,
  // so they are counted below but never compared as paths.
  std::vector<NamedOutput> outputs;
  if (options.output) outputs.push_back({"-o", *options.output});
  if (options.trace) outputs.push_back({"--trace", *options.trace});
  if (options.svg) outputs.push_back({"--svg", *options.svg});
  std::vector<std::string> on_standard_output;
  for (const NamedOutput& output : outputs)
    if (output.path == "-") on_standard_output.push_back(std::string(output.flag) + " -");
  if (options.listing) on_standard_output.emplace_back("--listing");
  // --json without --listing prints the programs JSON, the same output -o writes: with no -o it
  // claims standard output; with -o - that one output is already counted through -o; with -o
  // naming a file the two would duplicate each other and are refused.
  if (options.json && !options.listing) {
    if (!options.output)
      on_standard_output.emplace_back("--json");
    else if (*options.output != "-")
      return "--json prints the programs JSON that -o writes to " + *options.output +
             "; give one of them";
  }
  // Only the first two claimants are named: -o - with --listing gives "-o - and --listing would
  // both write to standard output".
  if (on_standard_output.size() > 1)
    return on_standard_output[0] + " and " + on_standard_output[1] +
           " would both write to standard output; send one of them to a file";
  // Each file output is checked against the input (unless that is standard input, which has no
  // path) and against every earlier output; same_file also matches names of files that do not
  // exist yet, so two spellings of one new path collide.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].path == "-") continue;
    if (options.input != "-" && same_file(outputs[i].path, options.input))
      return std::string(outputs[i].flag) + " " + outputs[i].path +
             " would overwrite the phase file it reads";
    for (std::size_t j = 0; j < i; ++j)
      if (outputs[j].path != "-" && same_file(outputs[i].path, outputs[j].path))
        return std::string(outputs[j].flag) + " and " + outputs[i].flag + " both write " +
               outputs[i].path;
  }
  return std::nullopt;
}

/// Lists every step refused at plan time, up to `MAX_LISTED_REFUSALS`; true if there was one.
bool refused_steps(const std::string& name, const Topology& topology, const PhaseFile& file) {
  // With 25 refused steps, the first 20 are reported one by one and one more line gives the total;
  // the return value only says whether any was refused.
  const auto refused = check_steps(topology, file.steps);
  for (std::size_t i = 0; i < refused.size() && i < MAX_LISTED_REFUSALS; ++i)
    refuse(name + ": " + phase_error_text(refused[i]));
  if (refused.size() > MAX_LISTED_REFUSALS)
    refuse(name + ": " + std::to_string(refused.size()) + " steps refused, the first " +
           std::to_string(MAX_LISTED_REFUSALS) + " listed");
  return !refused.empty();
}

// Runs the command so that nothing is written until every step that can fail before writing has
// passed: option collisions, reading and parsing, command-line overrides, plan-time step checks,
// the build, the optional delivery check and the listing. Files are then staged, standard output
// written and flushed, and only then are the staged files committed.
int run_phase(const PhaseCommandOptions& options) {
  if (const auto collision = colliding_outputs(options)) {
    refuse(*collision);
    return EXIT_USAGE;
  }
  const std::string name = options.input == "-" ? "standard input" : options.input;
  PhaseFile file;
  {
    // The text goes as soon as it is read: a whole chip's phase file is as large as its build.
    const auto text = read_input(options.input);
    // refuse reports the message, and its result is returned as the exit status.
    if (!text) return refuse(text.error());
    auto parsed = parse_phase_file(*text);
    if (!parsed) return refuse(name + ": " + to_string(parsed.error()));
    file = std::move(*parsed);
  }
  // Command-line options override the file's only when given; --defer can turn deferral on but
  // never off.
  if (options.defer) file.defer_validation = true;
  if (options.budget) file.validation_budget = options.budget;
  // The parser admits only scheduled or as_given here, so any value other than as_given means
  // scheduled.
  if (options.order)
    file.order = *options.order == "as_given" ? PlacementOrder::AsGiven : PlacementOrder::Scheduled;
  const auto topology = topology_named(file.topology);
  if (!topology) return refuse(name + ": unknown topology " + file.topology);
  // Steps the plan refuses are reported without building anything.
  if (refused_steps(name, *topology, file)) return EXIT_REFUSED;

  // With auto, a bar needs at least PROGRESS_MIN_STEPS steps and standard error on a terminal;
  // never, or auto failing either test, leaves it off.
  const bool show_progress =
      options.progress == "always" ||
      (options.progress == "auto" && file.steps.size() >= PROGRESS_MIN_STEPS &&
       isatty(STDERR_FILENO) == 1);
  PhaseOptions phase_options = file.options();
  std::optional<ProgressBar> bar;
  if (show_progress) {
    bar.emplace(stderr);
    // The callback holds the bar by reference, so it is used only while build_phase runs; again is
    // passed through unchanged.
    phase_options.on_step = [&bar](std::size_t placed, std::size_t total, bool again) {
      bar->update(placed, total, again);
    };
  }
  const auto phase = build_phase(*topology, file.steps, phase_options);
  // The bar is destroyed as soon as the build returns, whether it succeeded or not, before any
  // refusal or output is printed.
  bar.reset();
  if (!phase) return refuse(name + ": " + phase_error_text(phase.error()));
  // --check runs the built programs on the exchange model; a run that cannot be made and a run
  // whose data differs are both refusals, the latter giving only counts.
  if (options.check) {
    const auto report = check_delivery(*topology, file.steps, phase->programs.programs);
    if (!report) return refuse(name + ": " + to_string(report.error()));
    if (!report->delivered())
      return refuse(name + ": delivery differs: " + std::to_string(report->faults.size()) +
                    " faults, " + std::to_string(report->differences.size()) +
                    " differences (`simulate` lists them)");
  }

  // What goes to standard output, decided before any file is written.
  std::optional<std::string> shown;
  // The listing is made before any file is written, so a bad --listing tile refuses the run with
  // nothing staged.
  if (options.listing) {
    auto listing = listing_of(*phase, *options.listing, options.json);
    if (!listing) return refuse(listing.error());
    shown = std::move(*listing);
  }
  // The writers capture the file, topology and phase by reference and run only inside files.write,
  // while these locals are alive.
  const auto programs = [&](std::ostream& out) {
    write_phase_programs(out, *topology, file, *phase);
  };
  const auto trace = [&](std::ostream& out) { write_phase_trace(out, *topology, file, *phase); };
  const auto svg = [&](std::ostream& out) {
    out << format_phase_timeline(*topology, file, *phase);
  };
  // Each entry pairs an option's optional path with the writer that produces that output; an
  // absent path skips it.
  const std::pair<const std::optional<std::string>*, OutputWriter> outputs[] = {
      {&options.output, programs}, {&options.trace, trace}, {&options.svg, svg}};

  // File targets are written first and standard output after, so a failed file write refuses the
  // run before anything reaches standard output; the collision checks leave at most one output
  // there.
  StagedOutputs files;
  for (const auto& [path, writer] : outputs)
    if (*path && **path != "-" && !files.write(**path, writer)) return EXIT_REFUSED;
  // printed records whether an output already went to standard output, so that neither the --json
  // default nor the summary is added to it.
  bool printed = false;
  for (const auto& [path, writer] : outputs) {
    if (*path && **path == "-") {
      if (!files.write("-", writer)) return EXIT_REFUSED;
      printed = true;
    }
  }
  // Standard output gets, in order of preference, the listing, the programs JSON for --json, or
  // the summary; with -o naming a file and no other flag nothing is printed.
  if (shown) {
    std::cout << *shown;
  } else if (!printed && options.json) {
    programs(std::cout);
  } else if (!printed && !options.output) {
    std::cout << summary(name, file, *phase, topology->tile_count());
  }
  // Files replace their targets only once everything else has got where it was going.
  if (!flush_standard_output()) return EXIT_REFUSED;
  return files.commit() ? 0 : EXIT_REFUSED;
}

}  // namespace

// Registers the phase subcommand. The options live in a shared_ptr because both the option
// bindings and the action, which runs after parsing and after this function returns, use them; the
// callback sets the action only when this subcommand was chosen.
void add_phase_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<PhaseCommandOptions>();
  CLI::App* phase = app.add_subcommand(
      "phase",
      "Build an exchange phase from a phase file (docs/phase-file.md) into every tile's program.\n"
      "Without -o, prints a summary: event horizon against its lower bound, tiles with programs,\n"
      "where each step landed.");
  phase->add_option("file", options->input, "Phase file, or - for standard input")
      ->required()
      ->type_name("FILE");
  phase
      ->add_option("-o,--output", options->output,
                   "Write the programs JSON to FILE (- for standard output)")
      ->type_name("FILE");
  add_number(*phase, "--listing", options->listing,
             "Print the listing of this tile's program (logical tile)")
      ->type_name("TILE");
  phase
      ->add_option("--trace", options->trace,
                   "Write a trace-event JSON file (one track per tile, 1 us per cycle)")
      ->type_name("FILE");
  phase->add_option("--svg", options->svg, "Draw the phase's timeline as an SVG picture")
      ->type_name("FILE");
  phase->add_flag("--defer", options->defer,
                  "Defer validation to the finish (faster; placed again validated if it fails)");
  add_number(*phase, "--budget", options->budget, "Work units the validations may spend in all");
  phase->add_flag("--check", options->check,
                  "Run the built programs on the exchange model and refuse the phase unless "
                  "every step's data arrives (see simulate)");
  phase
      ->add_option("--order", options->order,
                   "Placement order: scheduled (short phases, the default) or as_given (file "
                   "order); overrides the file's")
      ->check(CLI::IsMember({"scheduled", "as_given"}))
      ->type_name("ORDER");
  phase
      ->add_option("--progress", options->progress,
                   "Progress bar on standard error: auto (a terminal and at least 2000 steps), "
                   "always or never")
      ->check(CLI::IsMember({"auto", "always", "never"}))
      ->type_name("WHEN");
  phase->add_flag("--json", options->json,
                  "Print the programs JSON (or the --listing) as JSON instead of text; the same "
                  "as -o - without --listing");
  phase->callback([&action, options] { action = [options] { return run_phase(*options); }; });
}

}  // namespace vessik_exchange::tool
