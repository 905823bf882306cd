/*
 * Turns a list of phase steps (transfers and base switches) into per-tile programs. build_phase
 * first plans every step with plan_steps, which prepares each transfer through prepare_transfer
 * and records its footprint. build_once then places the steps, either in the given order or in the
 * order a step_order::Scheduler hands out, and finishes the builder into programs plus a cycle
 * lower bound. When validation is deferred and a tile's encoding fails, the whole build runs once
 * more with validated placement, drawing on the same budget. Errors carry the step index, kind,
 * source tile and, where one tile alone matches, the receiver or tile at fault.
 */
#include "vessik_exchange/phase.hpp"

#include <algorithm>
#include <ostream>
#include <utility>

#include "common/debug_format.hpp"
#include "common/result.hpp"
#include "diagnostic/tile_check.hpp"
#include "phase/step_order.hpp"
#include "phase/transfer_addresses.hpp"

// GCC 12 at -O3 takes the padding of PhaseError's optionals for uninitialised data when a
// failure is copied into std::unexpected; whole-object copies of padding are well defined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace vessik_exchange {
namespace {

/// Words of a paired receive are 8-byte items.
constexpr std::uint32_t PAIRED_ITEM_BYTES = 8;

/// Patches the step's addresses, checked to be all there, into freshly planned rows.
Result<void> patch_addresses(const TransferStep& step, PlanRow& sender,
                             std::span<PlanRow> receivers) {
  // prepare_transfer runs detail::check_transfer_addresses before this, and the function relies on
  // that check for a present send address.
  const std::uint32_t send_address = step.send_address.value_or(0);
  if (step.kind == TransferKind::Paired64) {
    // Paired receives move 8-byte items, so the send address and each receive address must be
    // multiples of 8; 0x1008 passes, while 0x1004 fails with an address error naming 0x1004.
    if (send_address % PAIRED_ITEM_BYTES != 0) return fail(ExchangeError::address(send_address));
    for (const std::uint32_t address : step.receive_addresses)
      if (address % PAIRED_ITEM_BYTES != 0) return fail(ExchangeError::address(address));
  }
  VX_TRY(patch_sender_address(sender, send_address));
  // Rows pair with receive_addresses by index, so `receivers` must hold at least as many rows as
  // there are addresses.
  for (std::size_t i = 0; i < step.receive_addresses.size(); ++i)
    VX_TRY(patch_receiver_address(receivers[i], step.receive_addresses[i]));
  return {};
}

/// A failed step, with the receiver at fault when one receiver's tile alone explains the error.
struct StepFailure {
  PhaseError error;
  /// True when a tile's encoding failed, which validated placement may avoid by moving a
  /// transfer; no other failure depends on whether placement was validated.
  bool encoding = false;
};

/// The receiver whose own tile gives `error` for this transfer, if exactly that can be told.
std::optional<std::uint16_t> receiver_at_fault(const PhaseProgramBuilder& builder,
                                               const PreparedTransfer& transfer,
                                               const TransferStep& step,
                                               const ExchangeError& error) {
  // Bounded by both lists so that a length mismatch indexes neither past its end; a receiver equal
  // to the source tile is never blamed.
  for (std::size_t i = 0; i < step.receivers.size() && i < transfer.receivers().size(); ++i) {
    const std::uint16_t tile = step.receivers[i];
    if (tile == step.source) continue;
    const auto schedule = builder.tile_schedule(tile);
    // A receiver tile with no schedule is blamed outright.
    if (!schedule) return tile;
    const TileProgramSchedule& current = schedule->get();
    const auto encoded = current.encoded();
    // Each check reruns an operation the placement may have failed on, and blames this tile only
    // when it returns the very same error; a different error moves on to the next receiver.
    if (!encoded && encoded.error() == error) return tile;
    const auto offset = current.earliest_receiver_offset(transfer.receivers()[i],
                                                         ReceiveWords{step.count}, step.not_before);
    if (!offset && offset.error() == error) return tile;
  }
  return std::nullopt;
}

/// The first tile whose program fails to finish with `error`.
std::optional<std::uint16_t> tile_at_fault(const PhaseProgramBuilder& builder,
                                           const ExchangeError& error) {
  // Tiles are scanned in index order, so the lowest matching tile wins; idle tiles are skipped
  // because finish has no program to build for them.
  for (std::size_t tile = 0; tile < builder.tile_count(); ++tile) {
    const TileProgramSchedule& schedule =
        builder.tile_schedule(static_cast<std::uint16_t>(tile))->get();
    if (schedule.event_cycles() == 0) continue;
    const auto program = schedule.finish();
    if (!program) {
      if (program.error() == error) return static_cast<std::uint16_t>(tile);
      continue;
    }
    // A tile whose program finishes can still fail the diagnostic check with the same error.
    const auto valid = diagnostic::detail::check_tile_program(tile, schedule, *program);
    if (!valid && valid.error() == error) return static_cast<std::uint16_t>(tile);
  }
  return std::nullopt;
}

/// Every step planned, with what it occupies.
struct PlannedSteps {
  /// The prepared transfer of each transfer step; empty for base switches.
  std::vector<std::optional<PreparedTransfer>> prepared;
  // One footprint per step, at the step's index, feeding both the scheduler and lower_bound.
  std::vector<step_order::StepFootprint> footprints;
};

/// Plans every step before anything is placed; the first step that cannot be planned fails.
std::expected<PlannedSteps, PhaseError> plan_steps(const Topology& topology,
                                                   std::span<const PhaseStep> steps) {
  // The builder takes a 16-bit tile count, so a topology above 0xFFFF tiles fails before any step
  // is prepared, with no step index.
  if (topology.tile_count() > 0xFFFF)
    return std::unexpected(PhaseError{std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                      ExchangeError::tile(0xFFFF)});
  PlannedSteps planned;
  planned.prepared.reserve(steps.size());
  planned.footprints.reserve(steps.size());
  for (std::size_t index = 0; index < steps.size(); ++index) {
    // Base switches get an empty prepared slot so both vectors stay indexed by step index.
    if (const auto* base_switch = std::get_if<BaseSwitchStep>(&steps[index])) {
      planned.prepared.emplace_back();
      planned.footprints.push_back(step_order::switch_footprint(*base_switch));
      continue;
    }
    const auto& step = std::get<TransferStep>(steps[index]);
    auto prepared = prepare_transfer(topology, step);
    // Planning stops at the first failing transfer, reporting its index, kind and source.
    if (!prepared)
      return std::unexpected(
          PhaseError{index, step.kind, step.source, std::nullopt, prepared.error()});
    planned.footprints.push_back(step_order::transfer_footprint(step, *prepared));
    planned.prepared.emplace_back(std::move(*prepared));
  }
  return planned;
}

/// Places one transfer step at its earliest offset from `not_before`.
std::expected<PlacedTransfer, PhaseError> place_transfer(PhaseProgramBuilder& builder,
                                                         const TransferStep& step,
                                                         const PreparedTransfer& prepared,
                                                         std::size_t index,
                                                         std::uint32_t not_before, bool deferred) {
  const auto failure = [&](ExchangeError error, std::optional<std::uint16_t> receiver) {
    return std::unexpected(PhaseError{index, step.kind, step.source, receiver, error});
  };
  PlacementRequest request{not_before, step.reserved_tiles};
  // The validated path searches and places in one builder call; the deferred path finds an offset
  // without validation, then appends at that placement.
  if (!deferred) {
    auto placed = builder.place_transfer(prepared, std::move(request));
    if (!placed)
      return failure(placed.error(), receiver_at_fault(builder, prepared, step, placed.error()));
    return std::move(*placed);
  }
  const auto placement = builder.earliest_transfer_offset_deferred(prepared, std::move(request));
  if (!placement)
    return failure(placement.error(),
                   receiver_at_fault(builder, prepared, step, placement.error()));
  const auto timing = builder.append_transfer_at(prepared, *placement);
  if (!timing)
    return failure(timing.error(), receiver_at_fault(builder, prepared, step, timing.error()));
  return PlacedTransfer{placement->offset(), *timing};
}

/// The validation work of finishing: what validating every tile with work would cost a search.
std::uint64_t finish_work(const PhaseProgramBuilder& builder) {
  // Each tile with work costs senders + 1 + receive events; a tile with 2 senders and 3 receive
  // events adds 6.
  std::uint64_t work = 0;
  for (std::size_t tile = 0; tile < builder.tile_count(); ++tile) {
    const TileProgramSchedule& schedule =
        builder.tile_schedule(static_cast<std::uint16_t>(tile))->get();
    if (schedule.event_cycles() == 0) continue;
    // Bounded by the memory the schedules take: no overflow.
    work += std::uint64_t{schedule.senders().len()} + 1 + schedule.receive_events().len();
  }
  return work;
}

/// Builds the phase once, validated or deferred, spending from `budget` (none: unlimited).
std::expected<Phase, StepFailure> build_once(
    const Topology& topology, std::span<const PhaseStep> steps, const PlannedSteps& planned,
    const PhaseOptions& options, std::optional<std::uint64_t>& budget, bool deferred, bool again) {
  // The cast is exact because plan_steps rejected counts above 0xFFFF.
  PhaseProgramBuilder builder(static_cast<std::uint16_t>(topology.tile_count()));
  // Only validated builds hand the budget to the builder; a deferred build pays for all validation
  // at once in finish_work below.
  if (budget && !deferred) builder = std::move(builder).with_validation_budget(*budget);

  Phase phase;
  phase.steps.resize(steps.size());
  phase.placement_positions.resize(steps.size());
  // Counts steps placed so far; placement_positions records each step's rank in the placement
  // order.
  std::size_t placed = 0;
  const auto place = [&](std::size_t index,
                         std::uint32_t not_before) -> std::expected<void, StepFailure> {
    if (const auto* transfer = std::get_if<TransferStep>(&steps[index])) {
      auto done =
          place_transfer(builder, *transfer, *planned.prepared[index], index, not_before, deferred);
      if (!done) return std::unexpected(StepFailure{std::move(done.error())});
      phase.steps[index] = std::move(*done);
    } else {
      const auto& base_switch = std::get<BaseSwitchStep>(steps[index]);
      const auto end = builder.switch_outgoing_base(base_switch.tile, base_switch.source_register);
      if (!end) {
        // A switch encodes its tile, which a deferred placement may have left unencodable.
        const auto schedule = builder.tile_schedule(base_switch.tile);
        // The encoding flag is set only when the tile's schedule exists and no longer encodes,
        // which makes the failure eligible for the validated retry.
        return std::unexpected(StepFailure{
            PhaseError{index, std::nullopt, base_switch.tile, std::nullopt, end.error()},
            schedule && !schedule->get().encoded()});
      }
      phase.steps[index] = PlacedBaseSwitch{*end};
    }
    phase.placement_positions[index] = placed++;
    // Reports progress as (placed, total, whether this is the fallback build).
    if (options.on_step) options.on_step(placed, steps.size(), again);
    return {};
  };

  if (options.order == PlacementOrder::AsGiven) {
    for (std::size_t index = 0; index < steps.size(); ++index) {
      const auto* transfer = std::get_if<TransferStep>(&steps[index]);
      // In given order a transfer starts its search at its own not_before, and a base switch at 0.
      if (auto done = place(index, transfer ? transfer->not_before : 0); !done)
        return std::unexpected(std::move(done.error()));
    }
  } else {
    // Scheduler records use 32-bit offsets, so phases whose records exceed that fail with a
    // schedule error.
    if (!step_order::Scheduler::fits(planned.footprints))
      return std::unexpected(StepFailure{
          PhaseError{.error = ExchangeError::schedule("too many steps for scheduled placement")}});
    step_order::Scheduler scheduler(planned.footprints, topology.tile_count());
    // next yields (step index, estimated start); placed then updates tile state and releases steps
    // that were waiting on this one.
    while (const auto next = scheduler.next()) {
      // Scheduled steps come in no order of memory: their data is fetched at once, not one
      // miss after another.
      __builtin_prefetch(&steps[next->first]);
      __builtin_prefetch(&planned.prepared[next->first]);
      __builtin_prefetch(&phase.steps[next->first], 1);
      if (auto done = place(next->first, next->second); !done)
        return std::unexpected(std::move(done.error()));
      scheduler.placed(next->first, phase.steps[next->first]);
    }
  }
  if (budget && deferred) {
    // Deferred placement validated nothing; its finish validates every tile, and pays for it.
    const std::uint64_t work = finish_work(builder);
    // With a budget of 100, work of 120 fails; work of 60 leaves 40, which a validated fallback
    // build then draws on through the shared reference.
    if (work > *budget)
      return std::unexpected(
          StepFailure{PhaseError{.error = ExchangeError::validation_budget_exceeded()}});
    *budget -= work;
  }
  // A finish failure is always marked as an encoding failure, so a deferred build that fails here
  // gets the validated retry.
  auto programs = builder.finish(FinishOptions{.threads = options.finish_threads});
  if (!programs)
    return std::unexpected(
        StepFailure{PhaseError{std::nullopt, std::nullopt, tile_at_fault(builder, programs.error()),
                               std::nullopt, programs.error()},
                    true});
  phase.programs = std::move(*programs);
  // The bound comes from footprints alone, not from where the steps were placed.
  phase.lower_bound_cycles = step_order::lower_bound(planned.footprints);
  return phase;
}

}  // namespace

Result<PreparedTransfer> prepare_transfer(const Topology& topology, const TransferStep& step) {
  // Address checks come before any topology planning, for every kind.
  VX_TRY(detail::check_transfer_addresses(step));
  switch (step.kind) {
    case TransferKind::PointToPoint: {
      // Point-to-point needs exactly one receiver; zero or several fail with a receiver-set error.
      if (step.receivers.size() != 1) return fail(ExchangeError::receiver_set());
      VX_TRY_ASSIGN(Plan plan, topology.point_to_point(step.source, step.receivers[0], step.count));
      VX_TRY(patch_addresses(step, plan.sender, std::span<PlanRow>(&plan.receiver, 1)));
      return topology.prepare(plan);
    }
    case TransferKind::Multicast:
    case TransferKind::Paired64: {
      // Both kinds share one path; only the plan constructor differs, with multicast given 0 as
      // its last argument.
      VX_TRY_ASSIGN(MulticastPlan plan,
                    step.kind == TransferKind::Multicast
                        ? topology.multicast(step.source, step.receivers, step.count, 0)
                        : topology.paired_multicast(step.source, step.receivers, step.count));
      VX_TRY(patch_addresses(step, plan.sender, plan.receivers));
      return std::move(plan).prepare();
    }
  }
  // Reached only for a kind value outside the listed enumerators.
  return fail_schedule("transfer kind");
}

std::expected<Phase, PhaseError> build_phase(const Topology& topology,
                                             std::span<const PhaseStep> steps,
                                             const PhaseOptions& options) {
  // Planning is done once and shared by both build attempts.
  const auto planned = plan_steps(topology, steps);
  if (!planned) return std::unexpected(planned.error());
  std::optional<std::uint64_t> budget = options.validation_budget;
  auto built =
      build_once(topology, steps, *planned, options, budget, options.defer_validation, false);
  if (built) return std::move(*built);
  // Non-deferred builds, and deferred failures unrelated to encoding, return their first error as
  // is.
  if (!options.defer_validation || !built.error().encoding)
    return std::unexpected(built.error().error);
  // Deferred placements may leave a tile that the validated search would have avoided by
  // moving a transfer; the caller gets the validated phase, or the validated path's error.
  auto validated = build_once(topology, steps, *planned, options, budget, false, true);
  if (!validated) return std::unexpected(validated.error().error);
  // The flag lets callers tell the validated fallback from a successful deferred build.
  validated->fell_back_to_validated = true;
  return std::move(*validated);
}

std::expected<std::uint32_t, PhaseError> phase_lower_bound(const Topology& topology,
                                                           std::span<const PhaseStep> steps) {
  // Gives the bound without placing anything, failing only where planning fails.
  const auto planned = plan_steps(topology, steps);
  if (!planned) return std::unexpected(planned.error());
  return step_order::lower_bound(planned->footprints);
}

std::ostream& operator<<(std::ostream& out, PlacementOrder order) {
  return out << (order == PlacementOrder::AsGiven ? "as_given" : "scheduled");
}

std::ostream& operator<<(std::ostream& out, const PhaseError& error) {
  // No step index means a finish error; a step without a kind is a base switch; otherwise a
  // transfer, printed, for example, as "step 3 (multicast from tile 5 to 7): " followed by the
  // error.
  if (!error.step) {
    out << "finish";
    if (error.tile) out << " (tile " << *error.tile << ')';
  } else if (!error.kind) {
    out << "step " << *error.step << " (base switch on tile " << error.tile.value_or(0) << ')';
  } else {
    out << "step " << *error.step << " (" << transfer_kind_text(*error.kind) << " from tile "
        << error.tile.value_or(0);
    if (error.receiver) out << " to " << *error.receiver;
    out << ')';
  }
  return out << ": " << error.error;
}

std::ostream& operator<<(std::ostream& out, const TransferStep& step) {
  debug::Struct(out, "TransferStep")
      .field("kind", step.kind)
      .field("source", step.source)
      .field("receivers", step.receivers)
      .field("count", step.count)
      .field("send_address", step.send_address)
      .field("receive_addresses", step.receive_addresses)
      .field("not_before", step.not_before)
      .field("reserved_tiles", step.reserved_tiles)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const BaseSwitchStep& step) {
  debug::Struct(out, "BaseSwitchStep")
      .field("tile", step.tile)
      .field("source_register", step.source_register)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const PlacedBaseSwitch& placed) {
  debug::Struct(out, "PlacedBaseSwitch").field("end_cycles", placed.end_cycles).finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const Phase& phase) {
  out << "Phase { programs: " << phase.programs << ", steps: [";
  for (std::size_t i = 0; i < phase.steps.size(); ++i) {
    if (i > 0) out << ", ";
    // Each placed step prints through the stream operator of the alternative it holds.
    std::visit([&out](const auto& placed) { out << placed; }, phase.steps[i]);
  }
  out << "], placement_positions: [";
  for (std::size_t i = 0; i < phase.placement_positions.size(); ++i)
    out << (i > 0 ? ", " : "") << phase.placement_positions[i];
  return out << "], lower_bound_cycles: " << phase.lower_bound_cycles
             << ", fell_back_to_validated: " << (phase.fell_back_to_validated ? "true" : "false")
             << " }";
}

std::string_view transfer_kind_text(TransferKind kind) {
  switch (kind) {
    case TransferKind::PointToPoint:
      return "point-to-point";
    case TransferKind::Multicast:
      return "multicast";
    case TransferKind::Paired64:
      return "paired 64-bit multicast";
  }
  // Fallback text for a kind value outside the enumerators.
  return "transfer";
}

std::string to_string(PlacementOrder order) {
  return debug::stream_to_string(order);
}
std::string to_string(const PhaseError& error) {
  return debug::stream_to_string(error);
}
std::string to_string(const TransferStep& step) {
  return debug::stream_to_string(step);
}
std::string to_string(const BaseSwitchStep& step) {
  return debug::stream_to_string(step);
}
std::string to_string(const PlacedBaseSwitch& placed) {
  return debug::stream_to_string(placed);
}
std::string to_string(const PhaseStep& step) {
  // Dispatches to the to_string overload of the held alternative.
  return std::visit([](const auto& held) { return to_string(held); }, step);
}
std::string to_string(const PlacedStep& placed) {
  return std::visit([](const auto& held) { return to_string(held); }, placed);
}
std::string to_string(const Phase& phase) {
  return debug::stream_to_string(phase);
}

}  // namespace vessik_exchange
