// Builder sequences: the input drives a small phase builder (arvel tiles below a few dozen)
// through searches, placements, base switches, clones and finishes. A refused operation leaves
// the builder as it was; every tile's incremental encoding equals its full one; every finish
// that succeeds validates, and its programs deliver what the placed transfers ask for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "fuzz_input.hpp"
#include "vessik_exchange/encoding.hpp"
#include "vessik_exchange/phase_builder.hpp"
#include "vessik_exchange/plans.hpp"
#include "vessik_exchange/simulation.hpp"
#include "vessik_exchange/topology.hpp"

using namespace vessik_exchange;

namespace {

const Topology& arvel() {
  static const Topology topology = Topology::arvel();
  return topology;
}

/// Everything of one tile schedule a caller can see.
struct TileState {
  std::vector<ScheduledSenderRow> senders;
  std::vector<ReceiveEvent> events;
  std::vector<std::uint32_t> switches;
  std::uint32_t horizon = 0;
  std::uint32_t reserved = 0;
  std::optional<ReceiveStream> stream;
  bool operator==(const TileState&) const = default;
};

TileState state_of(const TileProgramSchedule& schedule) {
  return {schedule.senders().to_vec(),
          schedule.receive_events().to_vec(),
          {schedule.base_switches().begin(), schedule.base_switches().end()},
          schedule.event_cycles(),
          schedule.reserved_sender_end(),
          schedule.receive_stream()};
}

/// Everything of a builder a caller can see but its finish, which is compared apart: it is the
/// costly part, needed only once an operation was refused.
struct BuilderState {
  std::vector<TileState> tiles;
  bool staged = false;
  std::uint32_t staged_offset = 0;
  const MulticastPlan* staged_plan = nullptr;
  std::vector<std::uint16_t> staged_tiles;
  bool operator==(const BuilderState&) const = default;
};

BuilderState state_of(const PhaseProgramBuilder& builder) {
  BuilderState state;
  for (std::uint16_t tile = 0; tile < builder.tile_count(); ++tile)
    state.tiles.push_back(state_of(builder.tile_schedule(tile)->get()));
  if (const auto& staged = builder.staged()) {
    state.staged = true;
    state.staged_offset = staged->offset;
    state.staged_plan = staged->plan.get();
    state.staged_tiles = staged->tiles;
  }
  return state;
}

/// Encodings already compared with a full one; held, so that their addresses stay unique.
using Verified = std::vector<std::shared_ptr<const EncodedSchedule>>;

/// Every tile's cached, possibly resumed, encoding is the full encoding of its schedule. An
/// encoding verified before is skipped: most steps change a few tiles only.
void check_encodings(const PhaseProgramBuilder& builder, Verified& verified) {
  for (std::uint16_t tile = 0; tile < builder.tile_count(); ++tile) {
    const TileProgramSchedule& schedule = builder.tile_schedule(tile)->get();
    const auto encoded = schedule.encoded();
    if (encoded && std::ranges::find(verified, *encoded) != verified.end()) continue;
    const auto full = build_scheduled_program(schedule.senders(), schedule.receive_events(),
                                              schedule.event_cycles());
    if (encoded) verified.push_back(*encoded);
    FUZZ_REQUIRE(encoded.has_value() == full.has_value());
    if (encoded)
      FUZZ_REQUIRE((*encoded)->same_words(*full));
    else
      FUZZ_REQUIRE(encoded.error() == full.error());
  }
}

/// Finishes on the calling thread: starting threads for a few dozen tiles costs more than the
/// work, and the threaded finish gives the same result (the concurrency tests hold it to that).
Result<PhasePrograms> finish(const PhaseProgramBuilder& builder) {
  return builder.finish(FinishOptions{.threads = 1});
}

/// A finish of validated placements only succeeds. A finish that succeeds has checked every tile
/// program against its schedule: it returns no program that would fail validation. Run on the
/// exchange model, its programs deliver what `placed` (the transfers and switches placed, in
/// order) asks for, and nothing else.
void check_finish(const PhaseProgramBuilder& builder, bool all_validated,
                  const std::vector<PhaseStep>& placed) {
  const auto programs = finish(builder);
  FUZZ_REQUIRE(programs || !all_validated);
  if (!programs) return;
  FUZZ_REQUIRE(programs->programs.size() == builder.tile_count());
  const auto report = check_delivery(arvel(), placed, programs->programs);
  FUZZ_REQUIRE(report && report->delivered());
}

/// Whether every tile holds the very encoding `before` holds. A finish is made of the tiles'
/// encodings, so both builders then finish alike; only a replaced encoding needs the two finishes
/// compared.
bool same_encodings(const PhaseProgramBuilder& builder, const PhaseProgramBuilder& before) {
  for (std::uint16_t tile = 0; tile < builder.tile_count(); ++tile) {
    const auto now = builder.tile_schedule(tile)->get().encoded();
    const auto then = before.tile_schedule(tile)->get().encoded();
    if (!now || !then || *now != *then) return false;
  }
  return true;
}

/// The addresses unpatched rows hold: every sender sends from 0, a multicast receiver stores at
/// 0x50000 and any other receiver at 0.
constexpr std::uint32_t ROW_SEND_ADDRESS = 0;
constexpr std::uint32_t ROW_MULTICAST_RECEIVE_ADDRESS = 0x50000;
constexpr std::uint32_t ROW_RECEIVE_ADDRESS = 0;

/// A prepared transfer and what it asks for: its rows' addresses, named for `check_delivery`.
struct Drawn {
  PreparedTransfer transfer;
  TransferStep intent;
};

/// A transfer between tiles below `tiles`, or nothing when the plan is refused.
std::optional<Drawn> draw_transfer(fuzz::FuzzInput& in, std::uint16_t tiles) {
  const auto tile = [&] { return static_cast<std::uint16_t>(in.below(tiles + 1u)); };
  const std::uint32_t kind = in.below(3);
  const std::uint16_t source = tile();
  std::vector<std::uint16_t> receivers(1 + in.below(3));
  for (std::uint16_t& receiver : receivers) receiver = tile();
  switch (kind) {
    case 0: {
      const std::uint32_t count = 1 + in.below(200);
      const auto plan = arvel().point_to_point(source, receivers[0], count);
      if (!plan) return std::nullopt;
      auto prepared = arvel().prepare(*plan);
      if (!prepared) return std::nullopt;
      return Drawn{std::move(*prepared),
                   {.kind = TransferKind::PointToPoint,
                    .source = source,
                    .receivers = {receivers[0]},
                    .count = count,
                    .send_address = ROW_SEND_ADDRESS,
                    .receive_addresses = {ROW_RECEIVE_ADDRESS}}};
    }
    case 1: {
      const std::uint32_t count = in.boolean() ? 1 + in.below(100) : 1 + in.below(4148);
      auto plan = arvel().multicast(source, receivers, count, in.below(40));
      if (!plan) return std::nullopt;
      auto prepared = std::move(*plan).prepare();
      if (!prepared) return std::nullopt;
      return Drawn{
          std::move(*prepared),
          {.kind = TransferKind::Multicast,
           .source = source,
           .receivers = receivers,
           .count = count,
           .send_address = ROW_SEND_ADDRESS,
           .receive_addresses = std::vector(receivers.size(), ROW_MULTICAST_RECEIVE_ADDRESS)}};
    }
    default: {
      std::vector<std::uint16_t> pairs;
      for (const std::uint16_t receiver : receivers) {
        const auto partner = arvel().paired_logical(receiver);
        if (!partner || std::ranges::find(pairs, receiver) != pairs.end()) continue;
        pairs.push_back(receiver);
        pairs.push_back(*partner);
      }
      const std::uint32_t count = 1 + in.below(100);
      auto plan = arvel().paired_multicast(source, pairs, count);
      if (!plan) return std::nullopt;
      auto prepared = std::move(*plan).prepare();
      if (!prepared) return std::nullopt;
      return Drawn{std::move(*prepared),
                   {.kind = TransferKind::Paired64,
                    .source = source,
                    .receivers = pairs,
                    .count = count,
                    .send_address = ROW_SEND_ADDRESS,
                    .receive_addresses = std::vector(pairs.size(), ROW_RECEIVE_ADDRESS)}};
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const auto tiles = static_cast<std::uint16_t>(4 + in.below(29));
  PhaseProgramBuilder builder(tiles);
  if (in.u8() < 32) builder = PhaseProgramBuilder(tiles).with_validation_budget(in.below(400));

  std::vector<Drawn> transfers;
  // What the builder holds, in placement order, for the delivery check.
  std::vector<PhaseStep> placed;
  Verified verified;
  std::optional<TransferPlacement> found;
  // The last placement a validated search proved on the current tiles, and whether every
  // placement so far was one: base switches validate themselves.
  std::optional<std::pair<const MulticastPlan*, std::uint32_t>> proven;
  bool all_validated = true;
  // A clone taken earlier and what it held then: edits of one builder never show in another.
  std::optional<std::pair<PhaseProgramBuilder, BuilderState>> clone;

  for (int step = 0; step < 24 && !in.empty(); ++step) {
    const std::uint32_t operation = in.below(8);
    if (operation == 0 || transfers.empty()) {
      if (auto transfer = draw_transfer(in, tiles)) {
        if (transfers.size() == 4) transfers.erase(transfers.begin());
        transfers.push_back(std::move(*transfer));
      }
      continue;
    }
    const Drawn& drawn = transfers[in.below(static_cast<std::uint32_t>(transfers.size()))];
    const PreparedTransfer& transfer = drawn.transfer;
    const BuilderState before = state_of(builder);
    // A clone shares every chunk and encoding: it keeps what the builder was, finish included.
    const PhaseProgramBuilder before_builder = builder;
    bool refused = false;
    switch (operation) {
      case 1:
      case 2: {
        std::vector<std::uint16_t> reserved(in.below(3));
        for (std::uint16_t& tile : reserved)
          tile = static_cast<std::uint16_t>(in.below(tiles + 1u));
        const PlacementRequest request{in.boolean() ? 0 : in.mostly_small(3000), reserved};
        if (operation == 1 && in.u8() < 64) {
          // The search and the append in one call, against the two calls on a copy when no
          // budget is shared between them.
          const bool compare = !builder.remaining_validation_budget().has_value();
          PhaseProgramBuilder two_calls = builder;
          const auto one_call = builder.place_transfer(transfer, request);
          refused = !one_call;
          if (compare) {
            Result<PlacedTransfer> expected = std::unexpected(ExchangeError::duplicate_tile());
            if (const auto at = two_calls.earliest_transfer_offset(transfer, request); !at)
              expected = std::unexpected(at.error());
            else if (auto timing = two_calls.append_transfer_at(transfer, *at); !timing)
              expected = std::unexpected(timing.error());
            else
              expected = PlacedTransfer{at->offset(), std::move(*timing)};
            FUZZ_REQUIRE(one_call == expected);
            if (one_call) FUZZ_REQUIRE(state_of(builder) == state_of(two_calls));
          }
          if (one_call) {
            placed.emplace_back(drawn.intent);
            proven.reset();
            FUZZ_REQUIRE(!builder.staged().has_value());
          }
          break;
        }
        const auto placement = operation == 1
                                   ? builder.earliest_transfer_offset(transfer, request)
                                   : builder.earliest_transfer_offset_deferred(transfer, request);
        refused = !placement;
        found = placement ? std::optional(*placement) : std::nullopt;
        if (operation == 1 && placement)
          proven.emplace(transfer.shared_rows().get(), placement->offset());
        if (operation == 2 && placement) {
          // A deferred search stages nothing and changes no tile.
          FUZZ_REQUIRE(state_of(builder) == before);
        }
        break;
      }
      case 3: {
        std::vector<std::uint16_t> reserved(in.below(2));
        for (std::uint16_t& tile : reserved)
          tile = static_cast<std::uint16_t>(in.below(tiles + 1u));
        // Mostly the search's own answer, reservations included; else a chosen placement.
        const bool at_found = in.u8() < 200;
        const TransferPlacement placement =
            found && at_found ? *found : TransferPlacement::at(in.mostly_small(3000), reserved);
        const std::uint32_t offset = placement.offset();
        const auto timing = builder.append_transfer_at(transfer, placement);
        refused = !timing;
        if (timing) {
          placed.emplace_back(drawn.intent);
          if (proven != std::pair(transfer.shared_rows().get(), offset)) all_validated = false;
          proven.reset();
          FUZZ_REQUIRE(!builder.staged().has_value());
        }
        break;
      }
      case 4: {
        const auto tile = static_cast<std::uint16_t>(in.below(tiles + 1u));
        const auto source_register = static_cast<std::uint8_t>(in.below(17));
        const auto end = builder.switch_outgoing_base(tile, source_register);
        refused = !end;
        if (end) {
          placed.emplace_back(BaseSwitchStep{tile, source_register});
          FUZZ_REQUIRE(builder.tile_schedule(tile)->get().base_switches().back() == *end);
          proven.reset();
        }
        break;
      }
      case 5: {
        if (clone) FUZZ_REQUIRE(state_of(clone->first) == clone->second);
        clone.emplace(before_builder, before);
        break;
      }
      case 6: {
        const auto timing = builder.transfer_timing_at(transfer, in.mostly_small(3000));
        refused = !timing;
        break;
      }
      default:
        check_finish(builder, all_validated, placed);
        break;
    }
    if (refused) {
      FUZZ_REQUIRE(state_of(builder) == before);
      if (!same_encodings(builder, before_builder))
        FUZZ_REQUIRE(finish(builder) == finish(before_builder));
    }
    check_encodings(builder, verified);
  }
  check_finish(builder, all_validated, placed);
  if (clone) FUZZ_REQUIRE(state_of(clone->first) == clone->second);
  return 0;
}
