#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "schedule/alignment_search.hpp"
#include "support.hpp"
#include "vessik_exchange/vessik_exchange.hpp"

namespace vessik_exchange {
namespace {

using testing_support::arvel;

MulticastPlan multicast(std::uint16_t sender, std::vector<std::uint16_t> receivers,
                        std::uint32_t count) {
  auto plan = arvel().multicast(sender, receivers, count, 0);
  EXPECT_TRUE(plan) << to_string(plan.error());
  return *plan;
}

TEST(PhaseProgramBuilder, StagedTrialStaysOutOfTheTilesUntilCommitted) {
  PhaseProgramBuilder builder(4);
  const auto plan = multicast(0, {2}, 64);
  const auto prepared = plan.prepare();
  ASSERT_TRUE(prepared);
  const auto offset = builder.earliest_transfer_offset(*prepared);
  ASSERT_TRUE(offset) << to_string(offset.error());
  ASSERT_TRUE(builder.staged().has_value());
  EXPECT_EQ(builder.staged()->tiles, (std::vector<std::uint16_t>{0, 2}));
  // Between the search and the append the tiles are the committed ones.
  EXPECT_TRUE(builder.tile_schedule(0)->get().senders().empty());
  EXPECT_TRUE(builder.tile_schedule(2)->get().receive_events().empty());
  EXPECT_EQ(builder.tile_schedule(2)->get().finish(), TileProgramSchedule().finish());
  const auto timing = builder.append_transfer_at(*prepared, *offset);
  ASSERT_TRUE(timing) << to_string(timing.error());
  EXPECT_FALSE(builder.staged().has_value());
  EXPECT_EQ(builder.tile_schedule(0)->get().senders().len(), 1u);
  const auto programs = builder.finish();
  ASSERT_TRUE(programs) << to_string(programs.error());
  EXPECT_TRUE(programs->programs[0].has_value());
  EXPECT_TRUE(programs->programs[2].has_value());
  EXPECT_FALSE(programs->programs[1].has_value());
  std::cout << to_string(*programs) << "\n";
}

/// A multicast analysed for placement; it owns its rows and their route.
PreparedTransfer transfer(std::uint16_t sender, std::vector<std::uint16_t> receivers,
                          std::uint32_t count) {
  auto prepared = multicast(sender, std::move(receivers), count).prepare();
  EXPECT_TRUE(prepared) << to_string(prepared.error());
  return std::move(prepared).value();
}

PhasePrograms finished(const PhaseProgramBuilder& builder) {
  auto programs = builder.finish();
  EXPECT_TRUE(programs) << to_string(programs.error());
  return programs ? *programs : PhasePrograms{};
}

/// The schedule's (possibly resumed) encoding equals a from-scratch encoding of it.
void expect_encoding_matches_full(const TileProgramSchedule& schedule, std::uint16_t tile) {
  const auto encoded = schedule.encoded();
  ASSERT_TRUE(encoded) << "tile " << tile << ": " << to_string(encoded.error());
  const auto full = build_scheduled_program(schedule.senders(), schedule.receive_events(),
                                            schedule.event_cycles());
  ASSERT_TRUE(full) << to_string(full.error());
  EXPECT_EQ((*encoded)->words(), full->words()) << "tile " << tile;
}

/// Every tile's encoding equals a full encoding.
void expect_encodings_match_full(const PhaseProgramBuilder& builder) {
  for (std::uint16_t tile = 0; tile < builder.tile_count(); ++tile)
    expect_encoding_matches_full(builder.tile_schedule(tile)->get(), tile);
}

/// Places a transfer at its earliest validated offset and returns its timing.
PhaseTransferTiming place(PhaseProgramBuilder& builder, const PreparedTransfer& t,
                          std::span<const std::uint16_t> reserved = {}) {
  const auto placement =
      builder.earliest_transfer_offset(t, {.reserved_tiles = {reserved.begin(), reserved.end()}});
  EXPECT_TRUE(placement) << to_string(placement.error());
  if (!placement) return {};
  const auto timing = builder.append_transfer_at(t, *placement);
  EXPECT_TRUE(timing) << to_string(timing.error());
  return timing ? *timing : PhaseTransferTiming{};
}

// A copy of a builder whose tiles were proven and encoded resumes from their shared encodings
// rather than their own words; it must place and finish exactly as the original does.
TEST(PhaseProgramBuilder, CopiesOfEncodedTilesPlaceLikeTheOriginal) {
  PhaseProgramBuilder builder(4);
  const auto first = multicast(0, {2}, 64).prepare();
  const auto second = multicast(2, {0}, 32).prepare();
  ASSERT_TRUE(first && second);
  for (int round = 0; round < 3; ++round) {
    const auto placement = builder.earliest_transfer_offset(*first);
    ASSERT_TRUE(placement);
    ASSERT_TRUE(builder.append_transfer_at(*first, *placement));
  }
  ASSERT_TRUE(builder.tile_schedule(0)->get().encoded());
  ASSERT_TRUE(builder.tile_schedule(2)->get().encoded());
  PhaseProgramBuilder copy = builder;
  for (PhaseProgramBuilder* each : {&builder, &copy}) {
    const auto placement = each->earliest_transfer_offset(*second);
    ASSERT_TRUE(placement);
    ASSERT_TRUE(each->append_transfer_at(*second, *placement));
  }
  const auto original = builder.finish();
  ASSERT_TRUE(original);
  EXPECT_EQ(copy.finish(), original);
  EXPECT_EQ(copy.tile_schedule(2)->get().encoded().value()->words(), original->programs[2].value());
}

TEST(PhaseProgramBuilder, FailedAppendLeavesTilesAsTheyWere) {
  const auto first = transfer(0, {2}, 64);
  PhaseProgramBuilder builder(4);
  place(builder, first);
  const auto offset = builder.earliest_transfer_offset(first);
  ASSERT_TRUE(offset) << to_string(offset.error());
  const auto before = finished(builder);
  expect_encodings_match_full(builder);

  // A receiver out of range fails while timing the transfer: the trial survives.
  const auto outside = transfer(0, {4}, 64);
  EXPECT_EQ(builder.append_transfer_at(outside, *offset).error(), ExchangeError::tile(4));
  EXPECT_TRUE(builder.staged().has_value());

  // A reserved tile listed twice is refused before the trial is taken: it survives too, and no
  // tile state changed.
  EXPECT_EQ(
      builder.append_transfer_at(first, TransferPlacement::at(offset->offset(), {2, 2})).error(),
      ExchangeError::duplicate_tile());
  EXPECT_TRUE(builder.staged().has_value());
  EXPECT_EQ(finished(builder), before);
  expect_encodings_match_full(builder);

  // The surviving trial is the one committed.
  ASSERT_TRUE(builder.append_transfer_at(first, *offset));
  expect_encodings_match_full(builder);
}

TEST(PhaseProgramBuilder, RefusedSearchKeepsTheStagedTrial) {
  const auto first = transfer(0, {2}, 64);
  PhaseProgramBuilder builder(4);
  const auto offset = builder.earliest_transfer_offset(first);
  ASSERT_TRUE(offset) << to_string(offset.error());

  // A search refused after every tile agreed on an offset, when validating it.
  PhaseProgramBuilder limited = std::move(builder).with_validation_budget(0);
  EXPECT_EQ(limited.earliest_transfer_offset(transfer(1, {2, 3}, 64)).error(),
            ExchangeError::validation_budget_exceeded());
  ASSERT_TRUE(limited.staged().has_value());
  EXPECT_TRUE(limited.staged()->matches(first, offset->offset()));
}

TEST(PhaseProgramBuilder, StaleTrialIsNeverCommitted) {
  const auto first = transfer(0, {2}, 64);
  const auto shorter = transfer(0, {2}, 32);
  // The same source and count to another tile are another transfer.
  const auto elsewhere = transfer(0, {3}, 64);
  struct Case {
    std::string_view name;
    const PreparedTransfer* appended;
    std::uint32_t extra_offset;
  };
  // Each differs from the staged 64-word transfer in one respect.
  const Case cases[] = {
      {"later offset", &first, 100},
      {"other rows and word count", &shorter, 0},
      {"other route", &elsewhere, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseProgramBuilder builder(4);
    const PhaseProgramBuilder without_trial = builder;
    const auto offset = builder.earliest_transfer_offset(first);
    ASSERT_TRUE(offset) << to_string(offset.error());
    PhaseProgramBuilder reference = without_trial;
    const auto at = TransferPlacement::at(offset->offset() + c.extra_offset);
    const auto timing = builder.append_transfer_at(*c.appended, at);
    ASSERT_TRUE(timing) << to_string(timing.error());
    const auto expected = reference.append_transfer_at(*c.appended, at);
    ASSERT_TRUE(expected) << to_string(expected.error());
    EXPECT_EQ(*timing, *expected);
    EXPECT_EQ(finished(builder), finished(reference));
  }
}

// An append takes the receive windows a deferred search left only while they still describe
// the tiles and the transfer: whatever came in between, it places as it would without the search.
TEST(PhaseProgramBuilder, AppendAfterADeferredSearchPlacesAsWithoutIt) {
  const auto to_tile_2 = [](std::uint16_t source, std::uint32_t count, std::uint32_t address) {
    auto prepared = prepare_transfer(arvel(), TransferStep{.kind = TransferKind::Multicast,
                                                           .source = source,
                                                           .receivers = {2},
                                                           .count = count,
                                                           .send_address = 0,
                                                           .receive_addresses = {address}});
    EXPECT_TRUE(prepared) << to_string(prepared.error());
    return std::move(prepared).value();
  };
  // `earlier` stops storing where `searched` starts, so after it the searched receive carries
  // the pointer on and drops its own pointer setup: its window is not the one searched.
  const PreparedTransfer earlier = to_tile_2(1, 16, 0x50000);
  const PreparedTransfer searched = to_tile_2(0, 32, 0x50000 + 4 * 16);
  const PreparedTransfer same_rows = to_tile_2(0, 32, 0x50000 + 4 * 16);
  const auto receive_earlier = [&](PhaseProgramBuilder& builder) {
    ASSERT_TRUE(builder.append_transfer_at(earlier, TransferPlacement::at(0)));
  };
  PhaseProgramBuilder with_earlier(4);
  receive_earlier(with_earlier);
  struct Case {
    std::string_view name;
    // Runs between the search and the append; returns the builder that appends.
    std::function<PhaseProgramBuilder(PhaseProgramBuilder&)> between;
    const PreparedTransfer* appended;
  };
  const Case cases[] = {
      {"nothing", [](PhaseProgramBuilder& b) { return b; }, &searched},
      {"an equal transfer of its own", [](PhaseProgramBuilder& b) { return b; }, &same_rows},
      {"a receive on the tile",
       [&](PhaseProgramBuilder& b) {
         receive_earlier(b);
         return b;
       },
       &searched},
      {"a receive on a copy",
       [&](PhaseProgramBuilder& b) {
         PhaseProgramBuilder copy = b;
         receive_earlier(copy);
         return copy;
       },
       &searched},
      {"another builder's tiles assigned",
       [&](PhaseProgramBuilder& b) {
         b = with_earlier;
         return b;
       },
       &searched},
      {"a receive from another thread",
       [&](PhaseProgramBuilder& b) {
         std::thread([&] { receive_earlier(b); }).join();
         return b;
       },
       &searched},
      {"another search, then a receive",
       [&](PhaseProgramBuilder& b) {
         EXPECT_TRUE(b.earliest_transfer_offset_deferred(earlier));
         receive_earlier(b);
         return b;
       },
       &searched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseProgramBuilder builder(4);
    PhaseProgramBuilder reference(4);
    const auto placement =
        builder.earliest_transfer_offset_deferred(searched, {.not_before = 1000});
    ASSERT_TRUE(placement) << to_string(placement.error());
    PhaseProgramBuilder appending = c.between(builder);
    PhaseProgramBuilder expected_builder = c.between(reference);
    const auto timing = appending.append_transfer_at(*c.appended, *placement);
    ASSERT_TRUE(timing) << to_string(timing.error());
    const auto expected = expected_builder.append_transfer_at(*c.appended, *placement);
    ASSERT_TRUE(expected) << to_string(expected.error());
    EXPECT_EQ(*timing, *expected);
    EXPECT_EQ(finished(appending), finished(expected_builder));
  }
}

TEST(PhaseProgramBuilder, ReservedTilesWaitForTheSenderRow) {
  const auto own = transfer(1, {3}, 128);
  const auto first = transfer(0, {2}, 64);
  PhaseProgramBuilder builder(4);
  const auto own_timing = place(builder, own);

  // The transfer may not begin before the reserved tile's own payload is over.
  const std::array<std::uint16_t, 1> reserved{1};
  const auto timing = place(builder, first, reserved);
  const auto& tile = builder.tile_schedule(1)->get();
  EXPECT_EQ(tile.reserved_sender_end(), timing.sender_horizon);
  EXPECT_GE(timing.payload_start, own_timing.payload_end);

  // An idle reserved tile still gets a program lasting the reservation.
  PhaseProgramBuilder idle(4);
  const auto idle_timing = place(idle, first, reserved);
  const auto programs = finished(idle);
  ASSERT_EQ(programs.tile_event_cycles,
            (std::vector<std::uint32_t>{idle_timing.sender_horizon, idle_timing.sender_horizon,
                                        idle_timing.receivers[0].horizon, 0}));
  const auto empty = build_scheduled_program({}, {}, idle_timing.sender_horizon);
  ASSERT_TRUE(empty) << to_string(empty.error());
  EXPECT_EQ(programs.programs[1], std::optional(empty->words()));
  EXPECT_FALSE(programs.programs[3].has_value());

  // Its next send starts after the reservation.
  const auto later = transfer(1, {3}, 16);
  const auto later_timing = place(idle, later);
  EXPECT_GE(later_timing.payload_start, idle_timing.sender_horizon);
}

TEST(PhaseProgramBuilder, EmptyBuildersFinishWithoutPrograms) {
  const auto none = finished(PhaseProgramBuilder(2));
  EXPECT_EQ(none, (PhasePrograms{{std::nullopt, std::nullopt}, {0, 0}, 0}));
  EXPECT_EQ(to_string(none),
            "PhasePrograms { programs: [None, None], tile_event_cycles: [0, 0], event_cycles: 0 }");

  const PhaseProgramBuilder zero(0);
  EXPECT_EQ(finished(zero), PhasePrograms{});
  EXPECT_EQ(to_string(PhasePrograms{}),
            "PhasePrograms { programs: [], tile_event_cycles: [], event_cycles: 0 }");
  EXPECT_EQ(zero.tile_event_cycles(0).error(), ExchangeError::tile(0));

  const PhasePrograms one{
      {std::vector<std::uint32_t>{1084227614, 1134559232}, std::nullopt}, {31, 0}, 31};
  std::ostringstream out;
  out << one;
  EXPECT_EQ(out.str(),
            "PhasePrograms { programs: [Some([1084227614, 1134559232]), None], "
            "tile_event_cycles: [31, 0], event_cycles: 31 }");
}

TEST(PhaseProgramBuilder, TileNumbersAndReceiverCountsAreChecked) {
  const auto first = transfer(0, {2}, 64);
  const std::array<std::uint16_t, 1> outside{4};
  // Routes to tiles the builder does not have.
  const auto from_outside = transfer(4, {2}, 64);
  const auto to_outside = transfer(0, {4}, 64);
  struct Case {
    std::string_view name;
    const PreparedTransfer* transfer;
    std::span<const std::uint16_t> reserved;
    ExchangeError error;
  };
  const Case cases[] = {
      {"source", &from_outside, {}, ExchangeError::tile(4)},
      {"reserved", &first, outside, ExchangeError::tile(4)},
      {"receiver", &to_outside, {}, ExchangeError::tile(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseProgramBuilder builder(4);
    const auto offset = builder.earliest_transfer_offset(first);
    ASSERT_TRUE(offset);
    const PlacementRequest request{.reserved_tiles = {c.reserved.begin(), c.reserved.end()}};
    EXPECT_EQ(builder.earliest_transfer_offset(*c.transfer, request).error(), c.error);
    EXPECT_EQ(builder.earliest_transfer_offset_deferred(*c.transfer, request).error(), c.error);
    // A refused search keeps the staged trial.
    EXPECT_TRUE(builder.staged().has_value());
    const auto at = TransferPlacement::at(offset->offset(), {c.reserved.begin(), c.reserved.end()});
    EXPECT_EQ(builder.append_transfer_at(*c.transfer, at).error(), c.error);
    EXPECT_EQ(finished(builder), PhaseProgramBuilder(4).finish());
  }
  const PhaseProgramBuilder builder(4);
  EXPECT_EQ(builder.transfer_timing_at(to_outside, 0).error(), ExchangeError::tile(4));
  EXPECT_EQ(builder.tile_event_cycles(4).error(), ExchangeError::tile(4));
}

TEST(OutgoingBaseSwitch, RepeatedSwitchesDoNotOverlap) {
  const auto receive = transfer(1, {0}, 256);
  PhaseProgramBuilder builder(4);
  place(builder, receive);
  for (int i = 0; i < 4; ++i) {
    // Each switch reports the cycle it ends on, which is the tile's latest switch.
    const auto end = builder.switch_outgoing_base(0, 6);
    ASSERT_TRUE(end) << to_string(end.error());
    EXPECT_EQ(*end, builder.tile_schedule(0)->get().base_switches().back());
    expect_encodings_match_full(builder);
  }
  const auto switches = builder.tile_schedule(0)->get().base_switches();
  ASSERT_EQ(switches.size(), 4u);
  for (std::size_t i = 1; i < switches.size(); ++i) EXPECT_GE(switches[i], switches[i - 1] + 13);
  // No receive control falls into a switch window.
  for (const ReceiveEvent& event : builder.tile_schedule(0)->get().receive_events()) {
    if (event.kind == ReceiveEventKind::OutgoingBase) continue;
    for (const std::uint32_t end : switches)
      EXPECT_FALSE(event.cycles > end - 13 && event.cycles <= end) << event.cycles << " " << end;
  }
  expect_encodings_match_full(builder);
  finished(builder);

  // On an idle tile the switches simply follow each other.
  PhaseProgramBuilder idle(1);
  EXPECT_EQ(idle.switch_outgoing_base(0, 1), 13u);
  EXPECT_EQ(idle.switch_outgoing_base(0, 2), 26u);
  EXPECT_EQ(idle.tile_schedule(0)->get().base_switches()[0], 13u);
  EXPECT_EQ(idle.tile_schedule(0)->get().base_switches()[1], 26u);
  EXPECT_EQ(idle.tile_event_cycles(0), 26u);
  finished(idle);
}

TEST(OutgoingBaseSwitch, AlternatingWithTransfersKeepsIncrementalEncoding) {
  const auto a = transfer(0, {1}, 48);
  const auto b = transfer(0, {2, 3}, 20);
  const auto in = transfer(3, {0}, 40);
  PhaseProgramBuilder builder(4);
  std::uint32_t last_switch = 0;
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    PhaseTransferTiming timing;
    switch (i % 3) {
      case 0:
        timing = place(builder, a);
        break;
      case 1:
        timing = place(builder, b);
        break;
      default:
        place(builder, in);
        break;
    }
    if (i % 3 != 2) {
      EXPECT_GE(timing.payload_start, last_switch);
    }
    const auto end = builder.switch_outgoing_base(0, i % 2 == 0 ? 6 : 15);
    ASSERT_TRUE(end) << to_string(end.error());
    last_switch = builder.tile_schedule(0)->get().base_switches().back();
    EXPECT_EQ(*end, last_switch);
    expect_encodings_match_full(builder);
  }
  const auto programs = finished(builder);
  EXPECT_TRUE(programs.programs[0].has_value());
}

TEST(OutgoingBaseSwitch, RefusedSwitchesChangeNoTile) {
  const auto first = transfer(0, {2}, 64);
  PhaseProgramBuilder builder(4);
  place(builder, first);
  ASSERT_TRUE(builder.earliest_transfer_offset(first));
  const auto before = finished(builder);

  // A bad register fails before anything changes, the trial included.
  EXPECT_EQ(builder.switch_outgoing_base(0, 16).error(),
            ExchangeError::schedule("put source register"));
  EXPECT_TRUE(builder.staged().has_value());
  expect_encodings_match_full(builder);
  // So does a tile out of range: a refused switch keeps the trial, as it changes no tile.
  EXPECT_EQ(builder.switch_outgoing_base(4, 1).error(), ExchangeError::tile(4));
  EXPECT_TRUE(builder.staged().has_value());
  EXPECT_EQ(finished(builder), before);
  EXPECT_TRUE(builder.tile_schedule(0)->get().base_switches().empty());
}

// A chain of receive controls where every place a switch could take ends right before a fused
// control pair that then cannot align: over a thousand refusals before the first end that
// encodes, after the chain. The search must reach it, and skip no end that encodes.
TEST(OutgoingBaseSwitch, SearchReachesAValidEndPastManyRefusals) {
  const std::uint32_t instruction = *encode_put_special_m(0xA7, 6);
  std::uint32_t source = 0;
  std::uint32_t pointer = 0;
  std::uint32_t neutral = 0;
  const PreparedTransfer receive = transfer(1, {0}, 64);
  for (const ReceiveEvent& event : receive.receivers()[0].events) {
    if (event.kind == ReceiveEventKind::OrdinarySource) source = event.instruction;
    if (event.kind == ReceiveEventKind::Pointer) pointer = event.instruction;
    if (event.kind == ReceiveEventKind::OrdinaryNeutral) neutral = event.instruction;
  }
  // After a switch ending at 90: a pair, two single controls 14 and 15 cycles later, the next
  // pair at 16, and so on. The only room for a switch is the 13 cycles after each pair, and a
  // switch there leaves the next pair one word off its alignment with no cycle to spare.
  constexpr std::uint32_t PERIODS = 1100;
  std::vector<ReceiveEvent> events{{90, instruction, ReceiveEventKind::OutgoingBase}};
  std::uint32_t pair = 100;
  for (std::uint32_t k = 0; k < PERIODS; ++k, pair += 16) {
    events.push_back({pair, neutral, ReceiveEventKind::OrdinaryNeutral});
    events.push_back({pair, pointer, ReceiveEventKind::Pointer});
    events.push_back({pair + 14, source, ReceiveEventKind::OrdinarySource});
    events.push_back({pair + 15, source, ReceiveEventKind::OrdinarySource});
  }
  events.push_back({pair, neutral, ReceiveEventKind::OrdinaryNeutral});
  events.push_back({pair, pointer, ReceiveEventKind::Pointer});
  const auto tile = TileProgramSchedule::from_parts({}, events, pair + 50);
  ASSERT_TRUE(tile && tile->encoded());

  const auto encodes_with_switch = [&](std::uint32_t end) -> Result<void> {
    TileProgramSchedule trial = *tile;
    VX_TRY(trial.insert_base_switch(end, instruction));
    VX_TRY(trial.encoded());
    return {};
  };
  std::size_t refused = 0;
  const auto end = detail::place_base_switch(*tile, [&](std::uint32_t at) {
    auto placed = encodes_with_switch(at);
    if (!placed) ++refused;
    return placed;
  });
  EXPECT_EQ(end, pair + 13);
  EXPECT_GT(refused, 1024u);
  for (std::uint32_t skipped = 103; skipped < pair + 13; ++skipped)
    EXPECT_FALSE(encodes_with_switch(skipped)) << skipped;
}

// The search's bound is where a tile stops changing, not a count of refusals: on a tile that
// never takes the switch it ends, jumping through the long gaps rather than trying every cycle.
TEST(OutgoingBaseSwitch, SearchOnATileThatNeverFitsEnds) {
  std::vector<ReceiveEvent> events;
  for (std::uint32_t cycles = 40; cycles <= 4000; cycles += 40)
    events.push_back({cycles, 0, ReceiveEventKind::OrdinarySource});
  const auto tile = TileProgramSchedule::from_parts({}, events, 4000);
  ASSERT_TRUE(tile);
  std::uint64_t tries = 0;
  const auto never = detail::place_base_switch(*tile, [&](std::uint32_t) -> Result<void> {
    ++tries;
    return fail_schedule("SENDPICP instruction alignment");
  });
  EXPECT_EQ(never.error(), ExchangeError::schedule("SENDPICP alignment not found"));
  EXPECT_LT(tries, 5000u);
  // Any other refusal ends the search at once.
  const auto refused = detail::place_base_switch(
      *tile, [](std::uint32_t) -> Result<void> { return fail_schedule("base switch order"); });
  EXPECT_EQ(refused.error(), ExchangeError::schedule("base switch order"));
}

TEST(ConcurrentValidation, ClonesShareTheBudgetWithoutOvercharging) {
  // Validations on empty tiles cost one unit per listed tile.
  const auto a0 = transfer(0, {2}, 16);
  const auto a1 = transfer(1, {3}, 16);
  const auto b0 = transfer(0, {2, 3}, 16);
  const auto b1 = transfer(1, {2, 3}, 16);
  constexpr std::uint64_t BUDGET = 5001;
  const auto builder = PhaseProgramBuilder(4).with_validation_budget(BUDGET);

  // Alternating two transfers makes every validation a new one that must be charged.
  const auto run = [](PhaseProgramBuilder clone, const PreparedTransfer& x,
                      const PreparedTransfer& y, std::uint64_t& successes,
                      std::optional<ExchangeError>& stop) {
    for (std::uint64_t i = 0;; ++i) {
      const auto offset = clone.earliest_transfer_offset(i % 2 == 0 ? x : y);
      if (!offset) {
        stop = offset.error();
        return;
      }
      ++successes;
    }
  };
  std::uint64_t two_unit = 0;
  std::uint64_t three_unit = 0;
  std::optional<ExchangeError> two_stop;
  std::optional<ExchangeError> three_stop;
  std::thread first(run, builder, std::cref(a0), std::cref(a1), std::ref(two_unit),
                    std::ref(two_stop));
  std::thread second(run, builder, std::cref(b0), std::cref(b1), std::ref(three_unit),
                     std::ref(three_stop));
  first.join();
  second.join();

  EXPECT_EQ(two_stop, ExchangeError::validation_budget_exceeded());
  EXPECT_EQ(three_stop, ExchangeError::validation_budget_exceeded());
  const auto remaining = builder.remaining_validation_budget();
  ASSERT_TRUE(remaining.has_value());
  // Every validation charged its whole work or nothing, and the counter never wrapped.
  EXPECT_EQ(*remaining + 2 * two_unit + 3 * three_unit, BUDGET);
  EXPECT_LT(*remaining, 2u);
  // How the budget splits between the threads depends on scheduling, so only the sum is fixed.
}

/// The prepared transfer, or an empty one after a reported failure.
PreparedTransfer prepared_or_fail(Result<PreparedTransfer> prepared) {
  EXPECT_TRUE(prepared) << to_string(prepared.error());
  return std::move(prepared).value();
}

TEST(PhaseProgramBuilder, PreparedTransferOutlivesItsPlan) {
  const std::vector<std::uint16_t> receivers{2, 3};
  const MulticastPlan kept = multicast(0, receivers, 64);
  PhaseProgramBuilder reference(4);
  place(reference, prepared_or_fail(kept.prepare()));
  const PhasePrograms expected = finished(reference);
  ASSERT_TRUE(expected.programs[3].has_value());

  struct Case {
    std::string_view name;
    PreparedTransfer (*make)(const std::vector<std::uint16_t>&);
  };
  const Case cases[] = {
      {"rows copied, plan gone",
       [](const std::vector<std::uint16_t>& to) {
         const MulticastPlan plan = multicast(0, to, 64);
         return prepared_or_fail(plan.prepare());
       }},
      {"rows moved out, plan gone",
       [](const std::vector<std::uint16_t>& to) {
         MulticastPlan plan = multicast(0, to, 64);
         return prepared_or_fail(std::move(plan).prepare());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PreparedTransfer prepared = c.make(receivers);
    // Nothing but the prepared transfer holds its rows, and they are the planned ones.
    EXPECT_EQ(prepared.shared_rows().use_count(), 1);
    EXPECT_EQ(prepared.rows(), kept);
    PhaseProgramBuilder builder(4);
    place(builder, prepared);
    EXPECT_EQ(finished(builder), expected);
  }
}

/// The incoming-mux selections a program makes, in order.
std::vector<std::uint32_t> mux_selections(std::span<const std::uint32_t> words) {
  std::vector<std::uint32_t> selected;
  const auto note = [&selected](const diagnostic::IncomingControl& control) {
    if (control.stream == diagnostic::IncomingControlStream::Xpic)
      selected.push_back(control.value & 0x1FFFu);
  };
  for (std::size_t i = 0; i < words.size();) {
    const auto decoded = diagnostic::decode_operation(words, i);
    EXPECT_TRUE(decoded) << to_string(decoded.error());
    if (!decoded) break;
    if (const auto* control = decoded->operation.get_if<diagnostic::IncomingControl>())
      note(*control);
    if (const auto* send = decoded->operation.get_if<diagnostic::PlanOperation::Send>())
      for (const auto& control : send->controls) note(control);
    i += decoded->consumed;
  }
  return selected;
}

TEST(PhaseProgramBuilder, PointToPointPlansArePlacedThroughTheTopology) {
  struct Case {
    std::uint16_t source;
    std::uint16_t receiver;
    std::uint32_t count;
    std::uint16_t source_physical;
  };
  // Sources whose physical tile differs from their logical one.
  const Case cases[] = {{1, 1286, 3, 2}, {5, 0, 40, 130}, {1471, 64, 200, 63}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const auto plan = arvel().point_to_point(c.source, c.receiver, c.count);
    ASSERT_TRUE(plan) << to_string(plan.error());
    ASSERT_EQ(arvel().physical(c.source), c.source_physical);
    const PreparedTransfer prepared = prepared_or_fail(arvel().prepare(*plan));
    // The receiver row is finalised for the source's physical tile.
    ASSERT_EQ(prepared.rows().receivers.size(), 1u);
    EXPECT_EQ(prepared.rows().receivers[0],
              finalize_point_receiver(plan->receiver, c.source_physical));
    EXPECT_EQ(prepared.rows().receivers[0],
              arvel().finalize_point_receiver_logical(plan->receiver, c.source));
    EXPECT_EQ(prepared.rows().route(), plan->route());

    PhaseProgramBuilder builder(static_cast<std::uint16_t>(arvel().tile_count()));
    const PhaseTransferTiming timing = place(builder, prepared);
    EXPECT_EQ(timing.payload_end - timing.payload_start, c.count);
    const PhasePrograms programs = finished(builder);
    ASSERT_TRUE(programs.programs[c.source].has_value());
    ASSERT_TRUE(programs.programs[c.receiver].has_value());
    EXPECT_EQ(mux_selections(*programs.programs[c.receiver]),
              (std::vector<std::uint32_t>{c.source_physical, TILE_MUX_EXCHANGE}));
  }
}

TEST(PhaseProgramBuilder, TransferWithoutRouteIsRefused) {
  const auto without_route = ExchangeError::schedule("transfer without route");
  // Hand-built rows never become a prepared transfer, so the builder never sees one; the
  // topology prepares a point-to-point plan only by its own route.
  const auto plan = arvel().point_to_point(0, 2, 64);
  ASSERT_TRUE(plan) << to_string(plan.error());
  EXPECT_EQ(arvel().prepare(Plan(plan->sender, plan->receiver)).error(), without_route);
  const auto multicast_plan = multicast(0, {2}, 64);
  EXPECT_EQ(MulticastPlan(multicast_plan.sender, multicast_plan.receivers).prepare().error(),
            without_route);
}

TEST(PhaseProgramBuilder, PairedRouteReservesThePartnerItself) {
  constexpr std::uint16_t SOURCE = 0;
  const std::uint16_t partner = arvel().paired_logical(SOURCE).value();
  ASSERT_EQ(partner, 1u);
  const std::vector<std::uint16_t> pair{2, 3};
  const auto paired = arvel().paired_multicast(SOURCE, pair, 64);
  ASSERT_TRUE(paired) << to_string(paired.error());
  const PreparedTransfer paired_transfer = prepared_or_fail(paired->prepare());
  const PreparedTransfer ordinary = transfer(SOURCE, pair, 64);
  // The partner's own send, placed first, from 1 to 5.
  const PreparedTransfer partner_send = transfer(partner, {5}, 128);
  const std::array<std::uint16_t, 1> listed{partner};
  struct Case {
    std::string_view name;
    const PreparedTransfer* transfer;
    std::span<const std::uint16_t> reserved;
    bool partner_reserved;
  };
  const Case cases[] = {
      {"paired, partner not listed", &paired_transfer, {}, true},
      {"paired, partner listed too", &paired_transfer, listed, true},
      {"ordinary multicast", &ordinary, {}, false},
  };
  std::vector<PhasePrograms> paired_programs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseProgramBuilder builder(8);
    const PhaseTransferTiming before = place(builder, partner_send);
    const PhaseTransferTiming timing = place(builder, *c.transfer, c.reserved);
    const auto& schedule = builder.tile_schedule(partner)->get();
    if (c.partner_reserved) {
      EXPECT_GE(timing.payload_start, before.payload_end);
      EXPECT_EQ(schedule.reserved_sender_end(), timing.sender_horizon);
      paired_programs.push_back(finished(builder));
    } else {
      EXPECT_EQ(schedule.reserved_sender_end(), 0u);
      finished(builder);
    }
  }
  // Listing the partner as well changes nothing: it is reserved once.
  ASSERT_EQ(paired_programs.size(), 2u);
  EXPECT_EQ(paired_programs[0], paired_programs[1]);
}

TEST(PhaseProgramBuilder, EveryAppendEnforcesReservations) {
  constexpr std::uint16_t SOURCE = 0;
  constexpr std::uint16_t PARTNER = 1;
  const std::vector<std::uint16_t> pair{2, 3};
  const auto paired = arvel().paired_multicast(SOURCE, pair, 64);
  ASSERT_TRUE(paired) << to_string(paired.error());
  const PreparedTransfer paired_transfer = prepared_or_fail(paired->prepare());
  const PreparedTransfer partner_send = transfer(PARTNER, {5}, 128);
  const PreparedTransfer ordinary = transfer(SOURCE, {6}, 64);
  const std::array<std::uint16_t, 1> partner_listed{PARTNER};
  struct Case {
    std::string_view name;
    const PreparedTransfer* first;
    const PreparedTransfer* second;
    std::span<const std::uint16_t> reserved;
    ExchangeError error;
  };
  const Case cases[] = {
      // The paired transfer's own reservation: its partner is still sending.
      {"paired while the partner sends",
       &partner_send,
       &paired_transfer,
       {},
       ExchangeError::schedule("reserved tile busy")},
      // A reservation the caller gives to the append alone is enforced just the same.
      {"caller's reservation still sending", &partner_send, &ordinary, partner_listed,
       ExchangeError::schedule("reserved tile busy")},
      // The partner, reserved by the paired transfer, may not send inside its row.
      {"send from a reserved tile",
       &paired_transfer,
       &partner_send,
       {},
       ExchangeError::schedule("send inside a reservation")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseProgramBuilder builder(8);
    place(builder, *c.first);
    const PhasePrograms before = finished(builder);
    // Offset 0 lies inside the first transfer's sender row.
    const auto appended = builder.append_transfer_at(
        *c.second, TransferPlacement::at(0, {c.reserved.begin(), c.reserved.end()}));
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), c.error);
    EXPECT_EQ(finished(builder), before);
    // The search moves past it, and its offset is accepted.
    const PhaseTransferTiming timing = place(builder, *c.second, c.reserved);
    EXPECT_GT(timing.payload_start, 0u);
  }
}

TEST(PhaseProgramBuilder, TheSearchedPlacementCarriesItsReservationsIntoTheAppend) {
  // Only the search builds a placement from a request; a caller's own goes through `at`.
  static_assert(!std::is_default_constructible_v<TransferPlacement>);
  static_assert(
      !std::is_constructible_v<TransferPlacement, std::uint32_t, std::vector<std::uint16_t>>);
  const PreparedTransfer first = transfer(0, {2}, 64);
  const PreparedTransfer from_reserved = transfer(1, {3}, 16);
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred);
    PhaseProgramBuilder builder(4);
    // The reservation is given to the search alone.
    PlacementRequest request{.reserved_tiles = {1}};
    const auto placement = deferred ? builder.earliest_transfer_offset_deferred(first, request)
                                    : builder.earliest_transfer_offset(first, request);
    ASSERT_TRUE(placement) << to_string(placement.error());
    EXPECT_EQ(to_string(*placement), "TransferPlacement { offset: 0, reserved_tiles: [1] }");
    EXPECT_EQ(*placement, TransferPlacement::at(0, {1}));
    const auto timing = builder.append_transfer_at(first, *placement);
    ASSERT_TRUE(timing) << to_string(timing.error());
    EXPECT_EQ(builder.tile_schedule(1)->get().reserved_sender_end(), timing->sender_horizon);
    EXPECT_EQ(builder.append_transfer_at(from_reserved, TransferPlacement::at(0)).error(),
              ExchangeError::schedule("send inside a reservation"));
  }
}

// One call places, commits and refuses exactly as the validated search followed by the append,
// whatever trial is staged before it.
TEST(PhaseProgramBuilder, PlaceTransferIsTheSearchAndTheAppendInOneCall) {
  const std::vector<std::uint16_t> pair{2, 3};
  const auto paired = arvel().paired_multicast(0, pair, 64);
  ASSERT_TRUE(paired) << to_string(paired.error());
  const PreparedTransfer paired_transfer = prepared_or_fail(paired->prepare());
  const PreparedTransfer to_two = transfer(0, {2}, 64);
  const PreparedTransfer to_two_three = transfer(1, {2, 3}, 32);
  const PreparedTransfer from_two = transfer(2, {0, 5}, 16);
  const PreparedTransfer outside = transfer(0, {6}, 16);
  struct Step {
    const PreparedTransfer* transfer;
    PlacementRequest request;
  };
  const std::vector<Step> steps = {
      {&to_two, {}},
      {&to_two_three, {.reserved_tiles = {4}}},
      {&from_two, {.not_before = 500}},
      {&paired_transfer, {}},
      {&to_two, {.reserved_tiles = {5, 5}}},  // DuplicateTile, after the search succeeds
      {&to_two, {.reserved_tiles = {7}}},     // Tile(7)
      {&outside, {}},                         // Tile(6)
      {&to_two_three, {.not_before = 40}},
  };
  // What is staged before each step: nothing, another transfer's trial, or this one's.
  for (const int staged : {0, 1, 2}) {
    SCOPED_TRACE(staged);
    PhaseProgramBuilder one(6);
    PhaseProgramBuilder two(6);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = steps[i];
      const PreparedTransfer& stage = staged == 1 ? from_two : *step.transfer;
      if (staged != 0)
        for (PhaseProgramBuilder* builder : {&one, &two})
          static_cast<void>(builder->earliest_transfer_offset(stage, {.not_before = 7}));
      const std::string before = to_string(one);
      const auto placed = one.place_transfer(*step.transfer, step.request);
      Result<PlacedTransfer> expected = fail(ExchangeError::duplicate_tile());
      if (const auto at = two.earliest_transfer_offset(*step.transfer, step.request); !at) {
        expected = fail(at.error());
      } else if (auto timing = two.append_transfer_at(*step.transfer, *at); !timing) {
        expected = fail(timing.error());
      } else {
        expected = PlacedTransfer{at->offset(), std::move(*timing)};
      }
      EXPECT_EQ(placed, expected);
      // Unlike the append, a refused call stages nothing: the trial staged before it stays.
      if (placed) {
        EXPECT_FALSE(one.staged().has_value());
      } else {
        EXPECT_EQ(to_string(one), before);
      }
      for (std::uint16_t tile = 0; tile < 6; ++tile)
        EXPECT_EQ(to_string(one.tile_schedule(tile)->get()),
                  to_string(two.tile_schedule(tile)->get()));
    }
    EXPECT_EQ(finished(one), finished(two));
    expect_encodings_match_full(one);
  }
  const auto placed = PhaseProgramBuilder(4).place_transfer(to_two);
  ASSERT_TRUE(placed) << to_string(placed.error());
  EXPECT_TRUE(to_string(*placed).starts_with("PlacedTransfer { offset: 0, timing: "));
}

TEST(PhaseProgramBuilder, RequestsHoldWhatTheyAreBuiltFrom) {
  // A receive takes its row's timing for the call alone, so nothing keeps it past the call, and
  // its count as a type of its own, so the count and the offset cannot be swapped.
  using Earliest = decltype(&TileProgramSchedule::earliest_receiver_offset);
  using Append = decltype(&TileProgramSchedule::append_receiver_at);
  static_assert(!std::is_convertible_v<std::uint32_t, ReceiveWords>);
  static_assert(!std::is_convertible_v<ReceiveWords, std::uint32_t>);
  static_assert(std::is_invocable_v<Earliest, const TileProgramSchedule&, const ReceiveRowTiming&,
                                    ReceiveWords, std::uint32_t>);
  static_assert(!std::is_invocable_v<Earliest, const TileProgramSchedule&, const ReceiveRowTiming&,
                                     std::uint32_t, ReceiveWords>);
  static_assert(!std::is_invocable_v<Append, TileProgramSchedule&, const ReceiveRowTiming&,
                                     std::uint32_t, ReceiveWords>);
  {
    // A timing made in the call serves the whole call.
    const PreparedTransfer receive = transfer(0, {2}, 64);
    TileProgramSchedule schedule;
    const auto window =
        schedule.append_receiver_at(ReceiveRowTiming(receive.receivers()[0]), ReceiveWords{64}, 10);
    ASSERT_TRUE(window) << to_string(window.error());
    TileProgramSchedule reference;
    EXPECT_EQ(window, reference.append_receiver_at(receive.receivers()[0], ReceiveWords{64}, 10));
    EXPECT_EQ(to_string(ReceiveWords{64}), "ReceiveWords(64)");
  }
  // A placement request built from a temporary list of tiles keeps them.
  const PreparedTransfer own = transfer(1, {3}, 128);
  const PreparedTransfer first = transfer(0, {2}, 64);
  PhaseProgramBuilder builder(4);
  const PhaseTransferTiming own_timing = place(builder, own);
  const PlacementRequest request{.reserved_tiles = std::vector<std::uint16_t>{1}};
  const auto placement = builder.earliest_transfer_offset(first, request);
  ASSERT_TRUE(placement) << to_string(placement.error());
  EXPECT_GE(placement->offset(), own_timing.payload_end);
}

TEST(LoopbackPlans, CountsOnTheFirstPayloadWordAreRefusedAtPlanning) {
  const auto refused = ExchangeError::schedule("loopback count unencodable");
  struct Case {
    std::string_view name;
    TransferKind kind;
    std::uint16_t source;
    bool loopback;
    /// The one count among 27 to 30 that has no plan.
    std::optional<std::uint32_t> unencodable;
  };
  // A loopback's own receive control falls on its first payload word when the count equals
  // the cycles from the source's mux selection to its payload: 29 on an even physical tile, 28
  // on an odd one. In a paired loopback only the early (even) tile of the pair has that control.
  const Case cases[] = {
      {"multicast, even physical tile", TransferKind::Multicast, 0, true, 29},
      {"multicast, odd physical tile", TransferKind::Multicast, 1, true, 28},
      {"multicast, even tile far off", TransferKind::Multicast, 100, true, 29},
      {"multicast, odd tile far off", TransferKind::Multicast, 1471, true, 28},
      {"multicast without loopback", TransferKind::Multicast, 0, false, std::nullopt},
      {"paired, early tile of its pair", TransferKind::Paired64, 0, true, 29},
      {"paired, early tile far off", TransferKind::Paired64, 100, true, 29},
      {"paired, late tile of its pair", TransferKind::Paired64, 1, true, std::nullopt},
  };
  const auto tiles = static_cast<std::uint16_t>(arvel().tile_count());
  for (const Case& c : cases) {
    const std::uint16_t partner = arvel().paired_logical(c.source).value();
    const auto other = static_cast<std::uint16_t>(c.source == 0 ? 5 : 0);
    // A paired loopback lists the source's own pair.
    const std::vector<std::uint16_t> receivers = c.kind == TransferKind::Paired64
                                                     ? std::vector{c.source, partner}
                                                 : c.loopback ? std::vector{c.source, other}
                                                              : std::vector{other};
    for (std::uint32_t count = 27; count <= 30; ++count) {
      SCOPED_TRACE(testing::Message() << c.name << ", count " << count);
      const auto plan = c.kind == TransferKind::Paired64
                            ? arvel().paired_multicast(c.source, receivers, count)
                            : arvel().multicast(c.source, receivers, count, 0);
      if (c.unencodable == count) {
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error(), refused);
        continue;
      }
      ASSERT_TRUE(plan) << to_string(plan.error());
      PhaseProgramBuilder builder(tiles);
      place(builder, prepared_or_fail(plan->prepare()));
      const PhasePrograms programs = finished(builder);
      EXPECT_TRUE(programs.programs[c.source].has_value());
    }
  }
}

}  // namespace
}  // namespace vessik_exchange
