// phase: a phase file in, every tile's program out, with a summary, a listing, a trace or a
// timeline picture on request.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>

#include "commands.hpp"
#include "input.hpp"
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
  std::snprintf(busy, sizeof busy, "%.1f", quality.utilisation * 100);
  out << "lower bound " << quality.lower_bound_cycles << " cycles: the horizon is "
      << ratio_text(quality.ratio) << " times the bound; tiles busy " << busy
      << " % of the phase's tile-cycles\n"
      << "placement: " << to_string(file.order) << " order, "
      << (!file.defer_validation         ? "validated"
          : phase.fell_back_to_validated ? "deferred, failed the finish, placed again validated"
                                         : "deferred, validated in the finish")
      << "\n\n";
  char line[160];
  std::snprintf(line, sizeof line, "%6s  %-14s  %6s  %6s  %8s  %-13s  %s\n", "step", "kind",
                "source", "count", "offset", "send", "receivers");
  out << line;
  for (std::size_t i = 0; i < file.steps.size() && i < phase.steps.size(); ++i) {
    const std::string kind(step_kind_name(file.steps[i]));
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

int print_listing(const Phase& phase, std::uint16_t tile, bool json) {
  const auto& programs = phase.programs.programs;
  if (tile >= programs.size())
    return refuse("--listing " + std::to_string(tile) + ": the phase has " +
                  std::to_string(programs.size()) + " tiles");
  if (!programs[tile])
    return refuse("--listing " + std::to_string(tile) + ": the tile has no program in this phase");
  const auto listing = diagnostic::diagnose_plan_program(*programs[tile], std::nullopt);
  if (!listing)
    return refuse("cannot list tile " + std::to_string(tile) + ": " + to_string(listing.error()));
  if (!json) {
    std::cout << listing->render();
    return 0;
  }
  nlohmann::ordered_json out;
  out["tile"] = tile;
  out["row_words"] = listing->row_words;
  out["event_cycles"] = listing->event_cycles;
  out["instructions"] = listing_json(listing->instructions);
  std::cout << out.dump(2) << '\n';
  return 0;
}

int run_phase(const PhaseCommandOptions& options) {
  const std::string name = options.input == "-" ? "standard input" : options.input;
  const auto text = read_input(options.input);
  if (!text) return refuse(text.error());
  auto file = parse_phase_file(*text);
  if (!file) return refuse(name + ": " + to_string(file.error()));
  if (options.defer) file->defer_validation = true;
  if (options.budget) file->validation_budget = options.budget;
  if (options.order)
    file->order =
        *options.order == "as_given" ? PlacementOrder::AsGiven : PlacementOrder::Scheduled;
  const auto topology = topology_named(file->topology);
  if (!topology) return refuse(name + ": unknown topology " + file->topology);

  const bool show_progress =
      options.progress == "always" ||
      (options.progress == "auto" && file->steps.size() >= PROGRESS_MIN_STEPS &&
       isatty(STDERR_FILENO) == 1);
  PhaseOptions phase_options = file->options();
  std::optional<ProgressBar> bar;
  if (show_progress) {
    bar.emplace(stderr);
    phase_options.on_step = [&bar](std::size_t placed, std::size_t total, bool again) {
      bar->update(placed, total, again);
    };
  }
  const auto phase = build_phase(*topology, file->steps, phase_options);
  bar.reset();
  if (!phase) return refuse(name + ": " + to_string(phase.error()));
  if (options.check) {
    const auto report = check_delivery(*topology, file->steps, phase->programs.programs);
    if (!report) return refuse(name + ": " + to_string(report.error()));
    if (!report->delivered())
      return refuse(name + ": delivery differs: " + std::to_string(report->faults.size()) +
                    " faults, " + std::to_string(report->differences.size()) +
                    " differences (`simulate` lists them)");
  }

  if (options.output &&
      !write_output(*options.output, format_phase_programs(*topology, *file, *phase)))
    return EXIT_REFUSED;
  if (options.trace && !write_output(*options.trace, format_phase_trace(*topology, *file, *phase)))
    return EXIT_REFUSED;
  if (options.svg && !write_output(*options.svg, format_phase_timeline(*topology, *file, *phase)))
    return EXIT_REFUSED;

  if (options.listing) return print_listing(*phase, *options.listing, options.json);
  if (options.output) return 0;
  if (options.json)
    return write_output("-", format_phase_programs(*topology, *file, *phase)) ? 0 : EXIT_REFUSED;
  std::cout << summary(name, *file, *phase, topology->tile_count());
  return 0;
}

}  // namespace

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
                  "Print the programs JSON (or the --listing) as JSON instead of text");
  phase->callback([&action, options] { action = [options] { return run_phase(*options); }; });
}

}  // namespace vessik_exchange::tool
