#include "vessik_exchange/phase.hpp"

#include <algorithm>
#include <ostream>
#include <utility>

#include "common/debug_format.hpp"
#include "common/result.hpp"
#include "diagnostic/tile_check.hpp"

// GCC 12 at -O3 takes the padding of PhaseError's optionals for uninitialised data when a
// failure is copied into std::unexpected; whole-object copies of padding are well defined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace vessik_exchange {
namespace {

/// Words of a paired receive are 8-byte items.
constexpr std::uint32_t PAIRED_ITEM_BYTES = 8;

/// Patches the step's addresses into freshly planned rows.
Result<void> patch_addresses(const TransferStep& step, PlanRow& sender,
                             std::span<PlanRow> receivers) {
  if (step.kind == TransferKind::Paired64) {
    if (step.send_address % PAIRED_ITEM_BYTES != 0)
      return fail(ExchangeError::address(step.send_address));
    for (const std::uint32_t address : step.receive_addresses)
      if (address % PAIRED_ITEM_BYTES != 0) return fail(ExchangeError::address(address));
  }
  VX_TRY(patch_sender_address(sender, step.send_address));
  for (std::size_t i = 0; i < step.receive_addresses.size(); ++i)
    VX_TRY(patch_receiver_address(receivers[i], step.receive_addresses[i]));
  return {};
}

/// A failed step, with the receiver at fault when one receiver's tile alone explains the error.
struct StepFailure {
  PhaseError error;
  /// True when the step failed before placement: building again cannot change the outcome.
  bool planning = false;
};

/// The receiver whose own tile gives `error` for this transfer, if exactly that can be told.
std::optional<std::uint16_t> receiver_at_fault(const PhaseProgramBuilder& builder,
                                               const PreparedTransfer& transfer,
                                               const TransferStep& step,
                                               const ExchangeError& error) {
  for (std::size_t i = 0; i < step.receivers.size() && i < transfer.receivers().size(); ++i) {
    const std::uint16_t tile = step.receivers[i];
    if (tile == step.source) continue;
    const auto schedule = builder.tile_schedule(tile);
    if (!schedule) return tile;
    const TileProgramSchedule& current = schedule->get();
    const auto encoded = current.encoded();
    if (!encoded && encoded.error() == error) return tile;
    const auto offset =
        current.earliest_receiver_offset({transfer.receivers()[i], step.count}, step.not_before);
    if (!offset && offset.error() == error) return tile;
  }
  return std::nullopt;
}

/// The first tile whose program fails to finish with `error`.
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
    const auto valid = diagnostic::detail::check_tile_program(tile, schedule, *program);
    if (!valid && valid.error() == error) return static_cast<std::uint16_t>(tile);
  }
  return std::nullopt;
}

/// Places one transfer step at its earliest offset.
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
  if (!prepared) return failure(prepared.error(), std::nullopt, true);
  const PlacementRequest request{step.not_before, step.reserved_tiles};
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

/// Builds the phase once, validated or deferred.
std::expected<Phase, StepFailure> build_once(const Topology& topology,
                                             std::span<const PhaseStep> steps,
                                             const PhaseOptions& options, bool deferred,
                                             bool again) {
  if (topology.tile_count() > 0xFFFF)
    return std::unexpected(StepFailure{PhaseError{std::nullopt, std::nullopt, std::nullopt,
                                                  std::nullopt, ExchangeError::tile(0xFFFF)},
                                       true});
  PhaseProgramBuilder builder(static_cast<std::uint16_t>(topology.tile_count()));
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
    if (options.on_step) options.on_step(index + 1, steps.size(), again);
  }
  auto programs = builder.finish(FinishOptions{.threads = options.finish_threads});
  if (!programs)
    return std::unexpected(
        StepFailure{PhaseError{std::nullopt, std::nullopt, tile_at_fault(builder, programs.error()),
                               std::nullopt, programs.error()},
                    false});
  phase.programs = std::move(*programs);
  return phase;
}

}  // namespace

Result<PreparedTransfer> prepare_transfer(const Topology& topology, const TransferStep& step) {
  if (!step.receive_addresses.empty() && step.receive_addresses.size() != step.receivers.size())
    return fail_schedule("receive address count");
  switch (step.kind) {
    case TransferKind::PointToPoint: {
      if (step.receivers.size() != 1) return fail(ExchangeError::receiver_set());
      VX_TRY_ASSIGN(Plan plan, topology.point_to_point(step.source, step.receivers[0], step.count));
      VX_TRY(patch_addresses(step, plan.sender, std::span<PlanRow>(&plan.receiver, 1)));
      return topology.prepare(plan);
    }
    case TransferKind::Multicast:
    case TransferKind::Paired64: {
      VX_TRY_ASSIGN(MulticastPlan plan,
                    step.kind == TransferKind::Multicast
                        ? topology.multicast(step.source, step.receivers, step.count, 0)
                        : topology.paired_multicast(step.source, step.receivers, step.count));
      VX_TRY(patch_addresses(step, plan.sender, plan.receivers));
      return std::move(plan).prepare();
    }
  }
  return fail_schedule("transfer kind");
}

std::expected<Phase, PhaseError> build_phase(const Topology& topology,
                                             std::span<const PhaseStep> steps,
                                             const PhaseOptions& options) {
  auto built = build_once(topology, steps, options, options.defer_validation, false);
  if (built) return std::move(*built);
  if (!options.defer_validation || built.error().planning)
    return std::unexpected(built.error().error);
  // Deferred placements may leave a tile that the validated search would have avoided by
  // moving a transfer; the caller gets the validated phase, or the validated path's error.
  auto validated = build_once(topology, steps, options, false, true);
  if (!validated) return std::unexpected(validated.error().error);
  validated->fell_back_to_validated = true;
  return std::move(*validated);
}

std::ostream& operator<<(std::ostream& out, const PhaseError& error) {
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

std::ostream& operator<<(std::ostream& out, const PlacedTransfer& placed) {
  debug::Struct(out, "PlacedTransfer")
      .field("offset", placed.offset)
      .field("timing", placed.timing)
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
    std::visit([&out](const auto& placed) { out << placed; }, phase.steps[i]);
  }
  return out << "], fell_back_to_validated: " << (phase.fell_back_to_validated ? "true" : "false")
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
  return "transfer";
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
std::string to_string(const PlacedTransfer& placed) {
  return debug::stream_to_string(placed);
}
std::string to_string(const PlacedBaseSwitch& placed) {
  return debug::stream_to_string(placed);
}
std::string to_string(const PhaseStep& step) {
  return std::visit([](const auto& held) { return to_string(held); }, step);
}
std::string to_string(const PlacedStep& placed) {
  return std::visit([](const auto& held) { return to_string(held); }, placed);
}
std::string to_string(const Phase& phase) {
  return debug::stream_to_string(phase);
}

}  // namespace vessik_exchange
