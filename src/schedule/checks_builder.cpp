// Checks of the incremental encoder as the phase builder drives it: speculative placements,
// committed trials, the validation budget and outgoing base switches.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "harness/harness.hpp"
#include "harness/rng.hpp"
#include "selfcheck/check_support.hpp"
#include "vessik_exchange/encoding.hpp"
#include "vessik_exchange/phase_builder.hpp"
#include "vessik_exchange/scalar_words.hpp"
#include "vessik_exchange/tile_schedule.hpp"
#include "vessik_exchange/topology.hpp"

namespace vessik_exchange::encoding::tests {

namespace {

/// A multicast analysed for placement; the analysis owns its rows.
PreparedTransfer multicast(const Topology& topology, std::uint16_t source,
                           std::span<const std::uint16_t> receivers, std::uint32_t count) {
  return VX_OK(VX_OK(topology.multicast(source, receivers, count, 0)).prepare());
}

using vessik_exchange::tests::full_encoding;

/// Checks every tile's cached or resumed encoding against a full one; returns the number of
/// words the encodings took over from earlier ones.
std::size_t check_tiles_match_full_encoding(const PhaseProgramBuilder& builder) {
  std::size_t resumed = 0;
  for (std::size_t tile = 0; tile < builder.tile_count(); ++tile) {
    const auto& schedule = VX_OK(builder.tile_schedule(static_cast<std::uint16_t>(tile))).get();
    const auto encoding = VX_OK(schedule.encoded());
    VX_CHECK_EQ(encoding->words(), full_encoding(schedule));
    resumed += encoding->resumed_words();
  }
  return resumed;
}

}  // namespace

VX_CHECK_DEFINE(benchmark_incremental_encoding) {
  using Clock = std::chrono::steady_clock;
  const auto topology = Topology::arvel();
  const std::uint16_t out[] = {2};
  const std::uint16_t in[] = {0};
  const auto send = multicast(topology, 0, out, 16);
  const auto receive = multicast(topology, 1, in, 16);

  std::printf("transfers,full_ns,incremental_ns,speedup\n");
  for (const std::size_t transfers : {32u, 128u, 512u, 2048u}) {
    // Tile 0 alternately sends and receives, each transfer at its earliest offset.
    TileProgramSchedule schedule;
    std::uint32_t requested = 0;
    for (std::size_t i = 0; i < transfers; ++i) {
      if (i % 2 == 0) {
        requested = VX_OK(schedule.earliest_sender_offset(send.sender(), requested));
        VX_OK(schedule.append_sender_at(send.rows().sender, send.sender(), requested));
      } else {
        requested = VX_OK(
            schedule.earliest_receiver_offset(receive.receivers()[0], ReceiveWords{16}, requested));
        (void)VX_OK(
            schedule.append_receiver_at(receive.receivers()[0], ReceiveWords{16}, requested));
      }
    }
    const auto before = VX_OK(schedule.encoded());
    requested = VX_OK(schedule.earliest_sender_offset(send.sender(), requested));
    VX_OK(schedule.append_sender_at(send.rows().sender, send.sender(), requested));

    const auto& senders = schedule.senders();
    const auto& events = schedule.receive_events();
    const std::uint32_t horizon = schedule.event_cycles();
    constexpr int REPEATS = 5;
    std::optional<EncodedSchedule> full;
    std::optional<EncodedSchedule> incremental;
    const auto full_start = Clock::now();
    for (int i = 0; i < REPEATS; ++i)
      full.emplace(VX_OK(build_scheduled_program(senders, events, horizon)));
    const auto incremental_start = Clock::now();
    for (int i = 0; i < REPEATS; ++i)
      incremental.emplace(VX_OK(build_scheduled_program(senders, events, horizon, before.get())));
    const auto incremental_end = Clock::now();
    VX_CHECK(full->same_words(*incremental));

    const auto full_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(incremental_start - full_start)
            .count() /
        REPEATS;
    const auto incremental_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(incremental_end - incremental_start)
            .count() /
        REPEATS;
    const double speedup =
        static_cast<double>(full_ns) / static_cast<double>(std::max<long long>(incremental_ns, 1));
    std::printf("%zu,%lld,%lld,%.2f\n", transfers, static_cast<long long>(full_ns),
                static_cast<long long>(incremental_ns), speedup);
  }
}

VX_CHECK_DEFINE(mixed_speculative_transfers_match_full_encoding) {
  const auto topology = Topology::arvel();
  harness::SeededRng rng(0x656E636F6465);
  constexpr std::uint16_t TILES = 48;
  // Tiles whose pair partner is among the builder's tiles too, so that pairs can be drawn.
  std::vector<std::uint16_t> pool;
  for (std::uint16_t tile = 0; tile < TILES; ++tile)
    if (VX_OK(topology.paired_logical(tile)) < TILES) pool.push_back(tile);
  VX_CHECK(pool.size() >= 8);
  const auto draw = [&] { return pool[rng.below<std::size_t>(0, pool.size())]; };

  PhaseProgramBuilder builder(TILES);
  std::size_t placed = 0;
  std::size_t paired_placed = 0;
  std::size_t resumed = 0;
  for (int round = 0; round < 160; ++round) {
    const std::uint16_t source = draw();
    const std::uint16_t partner = VX_OK(topology.paired_logical(source));
    const bool paired = rng.boolean();
    std::vector<std::uint16_t> receivers;
    std::vector<std::uint16_t> reserved;
    std::uint32_t words = 0;
    MulticastPlan plan;
    if (paired) {
      const std::size_t pairs = rng.range<std::size_t>(1, 2);
      while (receivers.size() < 2 * pairs) {
        const std::uint16_t tile = draw();
        if (tile == source || tile == partner ||
            std::ranges::find(receivers, tile) != receivers.end())
          continue;
        receivers.push_back(tile);
        receivers.push_back(VX_OK(topology.paired_logical(tile)));
      }
      rng.shuffle(std::span(receivers));
      // The route reserves the partner anyway; listing it as well must change nothing.
      if (rng.boolean()) reserved.push_back(partner);
      words = rng.range<std::uint32_t>(3, 160);
      auto planned = topology.paired_multicast(source, receivers, words);
      // Some counts put two controls of a row on one cycle; those plans do not exist.
      if (!planned &&
          planned.error() == ExchangeError::schedule("paired receive coincident controls"))
        continue;
      plan = VX_OK(std::move(planned));
    } else {
      const std::size_t count = rng.range<std::size_t>(1, 3);
      while (receivers.size() < count) {
        const std::uint16_t tile = draw();
        if (std::ranges::find(receivers, tile) == receivers.end()) receivers.push_back(tile);
      }
      // A lone loopback is no multicast.
      if (receivers.size() == 1 && receivers[0] == source) continue;
      words = rng.range<std::uint32_t>(1, 160);
      auto planned = topology.multicast(source, receivers, words, 0);
      // A loopback whose own receive control would fall on its first payload word has no plan;
      // it is refused for exactly that count and no other.
      const std::uint32_t physical = VX_OK(topology.physical(source));
      const bool unencodable_loopback =
          std::ranges::find(receivers, source) != receivers.end() &&
          std::int64_t{words} == -std::int64_t{time_to_mux(physical, physical)};
      if (unencodable_loopback) {
        VX_CHECK_EQ(VX_ERR(std::move(planned)),
                    ExchangeError::schedule("loopback count unencodable"));
        continue;
      }
      plan = VX_OK(std::move(planned));
    }
    const PreparedTransfer transfer = VX_OK(std::move(plan).prepare());

    const auto finished = VX_OK(builder.finish());
    const std::uint32_t requested = rng.range<std::uint32_t>(0, finished.event_cycles + 40);
    PhaseProgramBuilder speculative = builder;
    const TransferPlacement placement = VX_OK(speculative.earliest_transfer_offset(
        transfer, {.not_before = requested, .reserved_tiles = {reserved.begin(), reserved.end()}}));
    VX_CHECK(placement.offset() >= requested);
    VX_CHECK(speculative.staged().has_value());
    resumed += check_tiles_match_full_encoding(speculative);

    switch (rng.below<int>(0, 3)) {
      case 0:  // Commit the validated trial on the clone and keep the clone.
        (void)VX_OK(speculative.append_transfer_at(transfer, placement));
        builder = speculative;
        break;
      case 1:  // Place the transfer on the original, which holds no trial.
        (void)VX_OK(builder.append_transfer_at(transfer, placement));
        break;
      default:  // Abandon the speculation.
        continue;
    }
    ++placed;
    if (paired) ++paired_placed;
    resumed += check_tiles_match_full_encoding(builder);
  }
  VX_CHECK(placed >= 40);
  VX_CHECK(paired_placed >= 10);
  // The comparison above is only meaningful if encodings really resumed from earlier ones.
  VX_CHECK(resumed > 0);

  const auto programs = VX_OK(builder.finish());
  for (std::uint16_t tile = 0; tile < TILES; ++tile) {
    const auto& schedule = VX_OK(builder.tile_schedule(tile)).get();
    if (schedule.event_cycles() == 0) {
      VX_CHECK(!programs.programs[tile].has_value());
      continue;
    }
    VX_CHECK_EQ(*programs.programs[tile], full_encoding(schedule));
  }
}

VX_CHECK_DEFINE(outgoing_base_uses_control_gaps_and_preserves_incremental_encoding) {
  const auto topology = Topology::arvel();
  const std::uint16_t to_zero[] = {0};
  const auto receive = multicast(topology, 1, to_zero, 256);
  PhaseProgramBuilder builder(4);
  const auto offset = VX_OK(builder.earliest_transfer_offset(receive));
  (void)VX_OK(builder.append_transfer_at(receive, offset));
  const std::uint32_t horizon = VX_OK(builder.tile_event_cycles(0));

  const std::uint32_t end = VX_OK(builder.switch_outgoing_base(0, 15));
  const auto& schedule = VX_OK(builder.tile_schedule(0)).get();
  VX_CHECK_EQ(schedule.base_switches().size(), std::size_t{1});
  VX_CHECK_EQ(schedule.base_switches()[0], end);
  // The switch sits inside the receive, in a gap of its controls, without lengthening the phase.
  VX_CHECK(end < horizon);
  VX_CHECK_EQ(schedule.event_cycles(), horizon);
  const std::uint32_t write = VX_OK(encode_put_special_m(0xA7, 15));
  std::size_t switches = 0;
  for (const ReceiveEvent& event : schedule.receive_events()) {
    if (event.kind == ReceiveEventKind::OutgoingBase) {
      ++switches;
      VX_CHECK_EQ(event.cycles, end);
      VX_CHECK_EQ(event.instruction, write);
    } else {
      VX_CHECK(event.cycles <= end - 13 || event.cycles > end);
    }
  }
  VX_CHECK_EQ(switches, std::size_t{1});

  // The switch resumed from the receive's encoding and still equals a full encoding.
  const auto encoding = VX_OK(schedule.encoded());
  VX_CHECK(encoding->resumed_words() > 0);
  VX_CHECK_EQ(encoding->words(), full_encoding(schedule));
  const auto words = encoding->words();
  VX_CHECK(std::ranges::find(words, write) != words.end());

  // Sends of the tile now run under the new base only.
  const std::uint16_t to_two[] = {2};
  const auto send = multicast(topology, 0, to_two, 64);
  const auto send_offset = VX_OK(builder.earliest_transfer_offset(send));
  const auto timing = VX_OK(builder.append_transfer_at(send, send_offset));
  VX_CHECK(timing.payload_start >= end);
  check_tiles_match_full_encoding(builder);

  const auto programs = VX_OK(builder.finish());
  VX_CHECK(programs.programs[0].has_value());
  VX_CHECK_EQ(*programs.programs[0], full_encoding(VX_OK(builder.tile_schedule(0)).get()));
}

VX_CHECK_DEFINE(validated_transfer_commits_its_encoded_trial_and_rejects_stale_trials) {
  const auto topology = Topology::arvel();
  const std::uint16_t to_two[] = {2};
  const std::uint16_t to_three[] = {3};
  const auto first = multicast(topology, 0, to_two, 64);
  const auto second = multicast(topology, 1, to_three, 32);

  // A matching trial is committed as it is, encodings included; until then the tiles show
  // nothing of it.
  {
    PhaseProgramBuilder builder(4);
    const auto offset = VX_OK(builder.earliest_transfer_offset(first));
    VX_CHECK(builder.staged().has_value());
    VX_CHECK(builder.staged()->tiles == std::vector<std::uint16_t>({0, 2}));
    VX_CHECK_EQ(VX_OK(builder.tile_event_cycles(0)), 0u);
    VX_CHECK_EQ(VX_OK(builder.tile_event_cycles(2)), 0u);
    (void)VX_OK(builder.append_transfer_at(first, offset));
    VX_CHECK(!builder.staged().has_value());
    check_tiles_match_full_encoding(builder);
    (void)VX_OK(builder.finish());
  }

  // Appending another transfer drops the staged one: nothing of it reaches the tiles.
  {
    PhaseProgramBuilder builder(4);
    PhaseProgramBuilder without_trial = builder;
    (void)VX_OK(builder.earliest_transfer_offset(first));
    VX_CHECK(builder.staged().has_value());
    const auto offset = VX_OK(builder.earliest_transfer_offset_deferred(second));
    const auto timing = VX_OK(builder.append_transfer_at(second, offset));
    VX_CHECK(!builder.staged().has_value());
    VX_CHECK_EQ(VX_OK(without_trial.append_transfer_at(second, offset)), timing);
    const auto programs = VX_OK(builder.finish());
    VX_CHECK_EQ(programs, VX_OK(without_trial.finish()));
    VX_CHECK(!programs.programs[0].has_value());
    VX_CHECK(!programs.programs[2].has_value());
    VX_CHECK(programs.programs[1].has_value());
    VX_CHECK(programs.programs[3].has_value());
  }
}

VX_CHECK_DEFINE(validation_budget_limits_effort_without_invalidating_the_schedule) {
  const auto topology = Topology::arvel();
  const std::uint16_t to_two[] = {2};
  const std::uint16_t to_three[] = {3};
  const auto first = multicast(topology, 0, to_two, 64);
  const auto second = multicast(topology, 1, to_three, 64);
  const auto exceeded = ExchangeError::validation_budget_exceeded();

  // Two empty tiles cost one unit each.
  auto builder = PhaseProgramBuilder(4).with_validation_budget(2);
  const auto offset = VX_OK(builder.earliest_transfer_offset(first));
  VX_CHECK_EQ(builder.remaining_validation_budget(), std::optional<std::uint64_t>{0});
  // The staged transfer validates again for free.
  VX_CHECK_EQ(VX_OK(builder.earliest_transfer_offset(first)), offset);
  // A refused validation keeps the staged trial, which is then committed as it is.
  VX_CHECK_EQ(VX_ERR(builder.earliest_transfer_offset(second)), exceeded);
  VX_CHECK(builder.staged().has_value());
  (void)VX_OK(builder.append_transfer_at(first, offset));
  check_tiles_match_full_encoding(builder);

  VX_CHECK_EQ(VX_ERR(builder.earliest_transfer_offset(first)), exceeded);
  VX_CHECK_EQ(builder.remaining_validation_budget(), std::optional<std::uint64_t>{0});

  // Placement without validation goes on, and the phase still finishes.
  const auto next = VX_OK(builder.earliest_transfer_offset_deferred(first));
  VX_CHECK(next.offset() > offset.offset());
  (void)VX_OK(builder.append_transfer_at(first, next));
  const auto programs = VX_OK(builder.finish());
  VX_CHECK_EQ(VX_OK(builder.tile_schedule(0)).get().senders().len(), std::size_t{2});
  VX_CHECK(programs.programs[0].has_value());
  VX_CHECK(programs.programs[2].has_value());
  // The committed trial and the later placement resumed earlier encodings.
  for (const std::uint16_t tile : {std::uint16_t{0}, std::uint16_t{2}})
    VX_CHECK_EQ(*programs.programs[tile], full_encoding(VX_OK(builder.tile_schedule(tile)).get()));
  VX_CHECK_EQ(builder.remaining_validation_budget(), std::optional<std::uint64_t>{0});
}

}  // namespace vessik_exchange::encoding::tests
