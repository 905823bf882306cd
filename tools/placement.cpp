/*
 * Places a phase's steps one at a time with a PhaseProgramBuilder, reporting after each step, and
 * names the receiver or tile whose schedule reproduces any failure. build_once makes one pass:
 * transfers go through place_transfer, base switches go straight to the builder, and the programs
 * are finished at the end. build_phase_with_progress runs a pass with the caller's deferral
 * choice. If a deferred pass fails outside planning, it places every step again with validation
 * and marks the result as a fallback. ProgressBar draws the reports as one terminal line rewritten
 * in place.
 */
#include "placement.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "vessik_exchange/phase_builder.hpp"
#include "vessik_exchange/validation.hpp"

namespace vessik_exchange::tool {
namespace {

// The loop below follows src/phase/phase.cpp step for step, down to how it names the receiver
// or tile at fault, so that both give equal phases and equal errors.

struct StepFailure {
  // The error handed to the caller, carrying the step index, kind, source and any tile at fault
  // that is known.
  PhaseError error;
  // True for failures that come before any placement: preparing the transfer or an oversized
  // topology. build_phase_with_progress returns these at once instead of retrying with validation.
  bool planning = false;
};

// Returns the first receiver whose own schedule yields the same error. A receiver with no schedule
// is blamed at once; otherwise its encoding and then its earliest receive offset are tried against
// the error. Receivers equal to the source are skipped, and nullopt means no single receiver
// matches.
std::optional<std::uint16_t> receiver_at_fault(const PhaseProgramBuilder& builder,
                                               const PreparedTransfer& transfer,
                                               const TransferStep& step,
                                               const ExchangeError& error) {
  for (std::size_t i = 0; i < step.receivers.size() && i < transfer.receivers.size(); ++i) {
    const std::uint16_t tile = step.receivers[i];
    if (tile == step.source) continue;
    const auto schedule = builder.tile_schedule(tile);
    if (!schedule) return tile;
    const TileProgramSchedule& current = schedule->get();
    const auto encoded = current.encoded();
    if (!encoded && encoded.error() == error) return tile;
    const auto offset =
        current.earliest_receiver_offset({transfer.receivers[i], step.count}, step.not_before);
    if (!offset && offset.error() == error) return tile;
  }
  return std::nullopt;
}

// Finishes and validates each tile schedule with events again, and returns the first tile whose
// finish or validation fails with the given error. Tiles with zero event cycles are skipped.
std::optional<std::uint16_t> tile_at_fault(const PhaseProgramBuilder& builder,
                                           const ExchangeError& error) {
  for (std::size_t tile = 0; tile < builder.tile_count(); ++tile) {
    const TileProgramSchedule& schedule =
        builder.tile_schedule(static_cast<std::uint16_t>(tile))->get();
    if (schedule.event_cycles() == 0) continue;
    const auto program = schedule.finish();
    if (!program) {
      if (program.error() == error) return static_cast<std::uint16_t>(tile);
      continue;
    }
    const auto valid = diagnostic::validate_tile_program(tile, schedule, *program);
    if (!valid && valid.error() == error) return static_cast<std::uint16_t>(tile);
  }
  return std::nullopt;
}

// Prepares the transfer, finds its earliest offset (deferred or validating), and appends it at
// exactly that offset. Each failure becomes a StepFailure with this step's index, plus a receiver
// when one is found.
std::expected<PlacedTransfer, StepFailure> place_transfer(const Topology& topology,
                                                          PhaseProgramBuilder& builder,
                                                          const TransferStep& step,
                                                          std::size_t index, bool deferred) {
  const auto failure = [&](ExchangeError error, std::optional<std::uint16_t> receiver,
                           bool planning) {
    return std::unexpected(
        StepFailure{PhaseError{index, step.kind, step.source, receiver, error}, planning});
  };
  const auto prepared = prepare_transfer(topology, step);
  // Preparation depends only on the topology and the step, so its failure is marked as planning: a
  // validated pass would fail the same way.
  if (!prepared) return failure(prepared.error(), std::nullopt, true);
  const PlacementRequest request{step.not_before, step.reserved_tiles};
  // The same offset is passed to append_transfer_at and stored in the result, so the recorded
  // placement matches the timing the builder appended.
  const auto offset = deferred ? builder.earliest_transfer_offset_deferred(*prepared, request)
                               : builder.earliest_transfer_offset(*prepared, request);
  if (!offset)
    return failure(offset.error(), receiver_at_fault(builder, *prepared, step, offset.error()),
                   false);
  const auto timing = builder.append_transfer_at(*prepared, *offset, step.reserved_tiles);
  if (!timing)
    return failure(timing.error(), receiver_at_fault(builder, *prepared, step, timing.error()),
                   false);
  return PlacedTransfer{*offset, *timing};
}

std::expected<Phase, StepFailure> build_once(const Topology& topology,
                                             std::span<const PhaseStep> steps,
                                             const PhaseOptions& options, bool deferred, bool again,
                                             const StepProgress& progress) {
  // Tile numbers are 16-bit, so a topology with more than 0xFFFF tiles is refused before a builder
  // exists. The error has no step and counts as planning.
  if (topology.tile_count() > 0xFFFF)
    return std::unexpected(StepFailure{PhaseError{std::nullopt, std::nullopt, std::nullopt,
                                                  std::nullopt, ExchangeError::tile(0xFFFF)},
                                       true});
  PhaseProgramBuilder builder(static_cast<std::uint16_t>(topology.tile_count()));
  // Only a validating pass gets the validation budget; a deferred pass leaves the builder without
  // one.
  if (options.validation_budget && !deferred)
    builder = std::move(builder).with_validation_budget(*options.validation_budget);

  Phase phase;
  phase.steps.reserve(steps.size());
  for (std::size_t index = 0; index < steps.size(); ++index) {
    if (const auto* transfer = std::get_if<TransferStep>(&steps[index])) {
      auto placed = place_transfer(topology, builder, *transfer, index, deferred);
      if (!placed) return std::unexpected(std::move(placed.error()));
      phase.steps.emplace_back(std::move(*placed));
    } else {
      const auto& base_switch = std::get<BaseSwitchStep>(steps[index]);
      const auto end = builder.switch_outgoing_base(base_switch.tile, base_switch.source_register);
      if (!end)
        return std::unexpected(StepFailure{
            PhaseError{index, std::nullopt, base_switch.tile, std::nullopt, end.error()}, false});
      phase.steps.emplace_back(PlacedBaseSwitch{*end});
    }
    // Reported only after a step succeeds; again tells the callback whether this is the validated
    // repeat.
    if (progress) progress(index + 1, steps.size(), again);
  }
  // Finishing comes after all steps and its error carries no step index, so tile_at_fault searches
  // for the tile that reproduces it.
  auto programs = builder.finish();
  if (!programs)
    return std::unexpected(
        StepFailure{PhaseError{std::nullopt, std::nullopt, tile_at_fault(builder, programs.error()),
                               std::nullopt, programs.error()},
                    false});
  phase.programs = std::move(*programs);
  return phase;
}

}  // namespace

std::expected<Phase, PhaseError> build_phase_with_progress(const Topology& topology,
                                                           std::span<const PhaseStep> steps,
                                                           const PhaseOptions& options,
                                                           const StepProgress& progress) {
  auto built = build_once(topology, steps, options, options.defer_validation, false, progress);
  if (built) return std::move(*built);
  // Nothing can be retried without deferral, and a planning failure would recur in a validated
  // pass, so both cases return the first error.
  if (!options.defer_validation || built.error().planning)
    return std::unexpected(built.error().error);
  // The validated pass reports progress from the start again, and its own error replaces the first
  // one.
  auto validated = build_once(topology, steps, options, false, true, progress);
  if (!validated) return std::unexpected(validated.error().error);
  validated->fell_back_to_validated = true;
  return std::move(*validated);
}

ProgressBar::~ProgressBar() {
  if (drawn_) std::fputc('\n', out_);
}

void ProgressBar::update(std::size_t placed, std::size_t total, bool again) {
  constexpr int WIDTH = 40;
  const auto now = std::chrono::steady_clock::now();
  const bool last = placed == total;
  // When the pass switches to or from the validated repeat, a newline ends the old bar so the new
  // label starts on its own line.
  if (again != again_ && drawn_) {
    std::fputc('\n', out_);
    drawn_ = false;
  }
  again_ = again;
  // Redraws are limited to one per 100 ms, but the first draw and the final step always draw.
  if (drawn_ && !last && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  // filled = placed * 40 / total, so 30 of 120 steps gives 10. The format prints that many
  // characters of the 40-'#' string, then pads with 40 - filled spaces. A total of 0 draws a full
  // bar.
  const int filled = total == 0 ? WIDTH : static_cast<int>(placed * WIDTH / total);
  std::fprintf(out_, "\r%s [%.*s%*s] %zu/%zu steps", again ? "placing again, validated" : "placing",
               filled, "########################################", WIDTH - filled, "", placed,
               total);
  std::fflush(out_);
  drawn_ = true;
}

}  // namespace vessik_exchange::tool
