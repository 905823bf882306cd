#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "schedule/tile_schedule_edits.hpp"
#include "support.hpp"
#include "vessik_exchange/vessik_exchange.hpp"

namespace vessik_exchange {
namespace {

using testing_support::arvel;

MulticastPlan multicast(std::uint16_t sender, std::uint16_t receiver, std::uint32_t count) {
  const std::uint16_t receivers[] = {receiver};
  auto plan = arvel().multicast(sender, receivers, count, 0);
  EXPECT_TRUE(plan) << to_string(plan.error());
  return *plan;
}

std::uint32_t base_write() {
  const auto word = encode_put_special_m(0xA7, 1);
  EXPECT_TRUE(word);
  return *word;
}

template <typename T>
Chunked<T> chunked(const std::vector<T>& values) {
  Chunked<T> sequence;
  sequence.extend(values);
  return sequence;
}

ReceiveEvent xpic(std::uint32_t cycles, std::uint32_t value) {
  return {cycles, delay_xpic(0, 0, value),
          value == TILE_MUX_EXCHANGE ? ReceiveEventKind::OrdinaryNeutral
                                     : ReceiveEventKind::OrdinarySource};
}
ReceiveEvent pointer(std::uint32_t cycles, std::uint32_t word_address) {
  return {cycles, delay_pic(0, 0, word_address), ReceiveEventKind::Pointer};
}
ReceiveEvent outgoing_base(std::uint32_t cycles) {
  return {cycles, base_write(), ReceiveEventKind::OutgoingBase};
}

// A 64-word send from tile 0 to tile 2 and its timing at offset 0.
struct SenderFixture {
  PlanRow row = multicast(0, 2, 64).sender;
  ScheduledPayloadTiming base = *scheduled_sender_timing(row, 0);
};

/// Fills `tile` with `count` sends 300 cycles apart from cycle 1000 on and, after every
/// `receive_every`-th, a receive requested `receive_delay` cycles after the send, and proves it
/// in one trial.
void fill_and_prove(TileProgramSchedule& tile, const SenderFixture& sender,
                    const ReceiveRowTiming& receive, std::uint32_t count,
                    std::uint32_t receive_every, std::uint32_t receive_delay) {
  for (std::uint32_t i = 0; i < count; ++i) {
    ASSERT_TRUE(tile.append_sender_at(sender.row, sender.base, 1000 + 300 * i));
    if (i % receive_every != 0) continue;
    const auto offset =
        tile.earliest_receiver_offset(receive, ReceiveWords{64}, 1000 + receive_delay + 300 * i);
    ASSERT_TRUE(offset);
    ASSERT_TRUE(tile.append_receiver_at(receive, ReceiveWords{64}, *offset));
  }
  detail::TileScheduleEdits::Trial trial;
  detail::TileScheduleEdits::begin_trial(tile, trial);
  ASSERT_TRUE(detail::TileScheduleEdits::prove(tile, trial));
  detail::TileScheduleEdits::commit(trial);
}

TEST(TileProgramSchedule, SenderOrderDoesNotChangeTheProgramAndOverlapsChangeNothing) {
  const SenderFixture sender;
  TileProgramSchedule shuffled;
  TileProgramSchedule ordered;
  for (const std::uint32_t offset : {3000u, 1000u, 2000u})
    ASSERT_TRUE(shuffled.append_sender_at(sender.row, sender.base, offset));
  for (const std::uint32_t offset : {1000u, 2000u, 3000u})
    ASSERT_TRUE(ordered.append_sender_at(sender.row, sender.base, offset));
  const auto words = shuffled.finish();
  ASSERT_TRUE(words) << to_string(words.error());
  EXPECT_EQ(*words, *ordered.finish());

  const auto cached = *shuffled.encoded();
  for (const std::uint32_t offset : {1999u, 2000u, 2001u}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(shuffled.append_sender_at(sender.row, sender.base, offset).error(),
              ExchangeError::schedule("overlapping outgoing messages"));
    EXPECT_EQ(*shuffled.encoded(), cached);
    EXPECT_EQ(*shuffled.finish(), *words);
  }
}

TEST(TileProgramSchedule, OnlyReceiveControlsBlockASendStart) {
  const SenderFixture sender;
  const std::uint32_t start = sender.base.payload_start + 1000;

  // A base switch ending on the payload start leaves the send where it was asked for.
  TileProgramSchedule switched;
  ASSERT_TRUE(switched.insert_base_switch(start, base_write()));
  EXPECT_FALSE(switched.receive_control_at_send_start(start));
  EXPECT_EQ(*switched.earliest_sender_offset(sender.base, 1000), 1000u);
  ASSERT_TRUE(switched.append_sender_at(sender.row, sender.base, 1000));
  EXPECT_TRUE(switched.finish());

  // A pointer setup on the payload start or the cycle after it blocks; one cycle either side
  // of those does not.
  const PlanRow row = multicast(4, 0, 64).receivers[0];
  const ReceiveRowTiming receive = *receive_row_timing(row, 0);
  const struct {
    std::int32_t pointer_after_start;
    bool blocks;
  } cases[] = {{-1, false}, {0, true}, {1, true}, {2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer_after_start);
    TileProgramSchedule schedule;
    const auto offset =
        static_cast<std::uint32_t>(static_cast<std::int64_t>(start) + c.pointer_after_start -
                                   static_cast<std::int64_t>(*receive.pointer_cycles));
    ASSERT_TRUE(schedule.append_receiver_at(receive, ReceiveWords{64}, offset));
    EXPECT_EQ(schedule.receive_control_at_send_start(start), c.blocks);
    const auto earliest = schedule.earliest_sender_offset(sender.base, 1000);
    ASSERT_TRUE(earliest);
    const auto appended = schedule.append_sender_at(sender.row, sender.base, 1000);
    if (c.blocks) {
      EXPECT_GT(*earliest, 1000u);
      EXPECT_EQ(appended.error(), ExchangeError::schedule("unencodable initial send control"));
    } else {
      EXPECT_EQ(*earliest, 1000u);
      EXPECT_TRUE(appended);
    }
  }
}

TEST(TileProgramSchedule, ReceiveControlsMoveOutOfBaseSwitchWindows) {
  const PlanRow row = multicast(0, 2, 64).receivers[0];
  const ReceiveRowTiming receive = *receive_row_timing(row, 0);
  const std::uint32_t source = *receive.source_cycles;
  constexpr std::uint32_t SWITCH_END = 2000;
  // Offsets putting the source setup `lead` cycles before the switch end.
  for (std::uint32_t lead = 0; lead <= 14; ++lead) {
    SCOPED_TRACE(lead);
    TileProgramSchedule schedule;
    ASSERT_TRUE(schedule.insert_base_switch(SWITCH_END, base_write()));
    const std::uint32_t requested = SWITCH_END - lead - source;
    const auto offset = schedule.earliest_receiver_offset(receive, ReceiveWords{64}, requested);
    ASSERT_TRUE(offset);
    // Inside (end - 13, end] the source moves to the cycle after the switch.
    EXPECT_EQ(*offset, lead < 13 ? requested + lead + 1 : requested);
  }
  // No switch, no sends: a first receive stays where it was asked for.
  TileProgramSchedule empty;
  EXPECT_EQ(*empty.earliest_receiver_offset(receive, ReceiveWords{64}, 1234), 1234u);
}

TEST(TileProgramSchedule, EncodingIsSharedUntilAnEdit) {
  const SenderFixture sender;
  TileProgramSchedule schedule;
  ASSERT_TRUE(schedule.append_sender_at(sender.row, sender.base, 100));
  const auto first = schedule.encoded();
  ASSERT_TRUE(first);
  EXPECT_EQ(*schedule.encoded(), *first);

  TileProgramSchedule clone = schedule;
  EXPECT_EQ(*clone.encoded(), *first);
  ASSERT_TRUE(clone.append_sender_at(sender.row, sender.base, 500));
  const auto edited = clone.encoded();
  ASSERT_TRUE(edited);
  EXPECT_NE(*edited, *first);
  EXPECT_GT((*edited)->resumed_words(), 0u);
  const auto full =
      build_scheduled_program(clone.senders(), clone.receive_events(), clone.event_cycles(), {});
  ASSERT_TRUE(full);
  EXPECT_EQ((*edited)->words(), full->words());
  // The original keeps its own encoding.
  EXPECT_EQ(*schedule.encoded(), *first);
}

TEST(TileProgramSchedule, EmptyScheduleEncodesItsHorizonOnly) {
  TileProgramSchedule schedule;
  EXPECT_EQ(schedule.event_cycles(), 0u);
  EXPECT_EQ(*schedule.finish(), std::vector<std::uint32_t>{RET_WORD});
  detail::TileScheduleEdits::reserve_senders_until(schedule, 100);
  EXPECT_EQ(schedule.event_cycles(), 100u);
  EXPECT_EQ(*schedule.finish(), (std::vector<std::uint32_t>{delay(99), RET_WORD}));

  // A horizon past one delay's reach takes two delays.
  const auto long_wait = build_scheduled_program({}, {}, MAX_DELAY_ADVANCE + 1);
  ASSERT_TRUE(long_wait);
  EXPECT_EQ(long_wait->words(),
            (std::vector<std::uint32_t>{delay(MAX_DELAY_ADVANCE - 1), delay(0), RET_WORD}));
  EXPECT_EQ(long_wait->resumed_words(), 0u);
}

// Only the encoder builds encodings: a hand-made one could claim checkpoints past its words.
static_assert(
    !std::is_constructible_v<EncodedSchedule, Chunked<Checkpoint>, Chunked<std::uint32_t>,
                             std::size_t, Chunked<ScheduledSenderRow>, Chunked<ReceiveEvent>>);

TEST(IncrementalEncoder, RefusesSendersOrEventsOutOfOrder) {
  const SenderFixture sender;
  const ScheduledSenderRow row{sender.row, 100, 100 + 64};
  const ScheduledSenderRow overlapping{sender.row, 150, 150 + 64};
  const std::vector<ReceiveEvent> sorted{xpic(400, 7), pointer(401, 0x14000),
                                         xpic(500, TILE_MUX_EXCHANGE)};
  std::vector<ReceiveEvent> unsorted = sorted;
  unsorted.push_back(pointer(450, 0x14100));
  const auto prefix = build_scheduled_program(chunked(std::vector{row}), chunked(sorted), 600);
  ASSERT_TRUE(prefix) << to_string(prefix.error());

  const struct {
    const char* name;
    std::vector<ScheduledSenderRow> senders;
    std::vector<ReceiveEvent> events;
    StaticText error;
  } cases[] = {
      {"overlapping senders", {row, overlapping}, sorted, "overlapping outgoing messages"},
      {"senders out of order", {overlapping, row}, sorted, "overlapping outgoing messages"},
      {"events out of order", {row}, unsorted, "receive event order"},
  };
  for (const auto& c : cases) {
    // Resuming from an encoding that agrees with the start must not skip the check.
    for (const EncodedSchedule* resume_from :
         {static_cast<const EncodedSchedule*>(nullptr), &*prefix}) {
      const auto encoded =
          build_scheduled_program(chunked(c.senders), chunked(c.events), 600, resume_from);
      ASSERT_FALSE(encoded) << c.name;
      EXPECT_EQ(encoded.error(), ExchangeError::schedule(c.error)) << c.name;
    }
  }
}

TEST(IncrementalEncoder, ResumedEncodingEqualsFullEncoding) {
  std::mt19937_64 rng(0x726573756D65);
  const auto draw = [&rng](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
  };
  std::size_t resumed = 0;
  for (int round = 0; round < 40; ++round) {
    TileProgramSchedule schedule;
    auto previous = build_scheduled_program({}, {}, 0);
    ASSERT_TRUE(previous);
    for (int edit = 0; edit < 24; ++edit) {
      const auto other = static_cast<std::uint16_t>(draw(1, 300));
      const std::uint32_t count = draw(1, 200);
      const std::uint32_t requested = draw(0, 6000);
      if (draw(0, 1) == 0) {
        const PlanRow row = multicast(0, other, count).sender;
        const ScheduledPayloadTiming timing = *scheduled_sender_timing(row, 0);
        const auto offset = schedule.earliest_sender_offset(timing, requested);
        ASSERT_TRUE(offset);
        ASSERT_TRUE(schedule.append_sender_at(row, timing, *offset));
      } else {
        const PlanRow row = multicast(other, 0, count).receivers[0];
        const ReceiveRowTiming receive = *receive_row_timing(row, 0);
        const auto offset =
            schedule.earliest_receiver_offset(receive, ReceiveWords{count}, requested);
        ASSERT_TRUE(offset);
        ASSERT_TRUE(schedule.append_receiver_at(receive, ReceiveWords{count}, *offset));
      }
      const auto senders = chunked(schedule.senders().to_vec());
      const auto events = chunked(schedule.receive_events().to_vec());
      const auto full = build_scheduled_program(senders, events, schedule.event_cycles());
      // Fresh copies share no chunk with the previous encoding: the encoder compares elements
      // to find how far the two schedules agree.
      const auto incremental =
          build_scheduled_program(senders, events, schedule.event_cycles(), &*previous);
      ASSERT_EQ(incremental.has_value(), full.has_value());
      if (!full) {
        EXPECT_EQ(incremental.error(), full.error());
        continue;
      }
      EXPECT_EQ(incremental->words(), full->words());
      if (incremental->resumed_words() > 0) ++resumed;
      previous = full;
    }
  }
  EXPECT_GT(resumed, 0u);
}

TEST(IncrementalEncoder, CarrierCheckpointIsDroppedWhenItsBoundaryMoves) {
  // A neutral-and-pointer pair outside any send is carried by a SENDPICP that runs up to the
  // next control's issue, at most 64 cycles.
  const std::vector<ReceiveEvent> before{xpic(100, TILE_MUX_EXCHANGE), pointer(100, 0x14000),
                                         outgoing_base(200)};
  const auto first = build_scheduled_program({}, chunked(before), 200);
  ASSERT_TRUE(first) << to_string(first.error());
  const auto checkpoints = first->checkpoints().to_vec();
  ASSERT_TRUE(std::any_of(checkpoints.begin(), checkpoints.end(),
                          [](const Checkpoint& c) { return c.lookahead == 187u; }));

  // A base write inserted after the carrier's end but before its boundary shortens it.
  const std::vector<ReceiveEvent> after{before[0], before[1], outgoing_base(170), before[2]};
  const auto events = chunked(after);
  const auto full = build_scheduled_program({}, events, 200);
  ASSERT_TRUE(full) << to_string(full.error());
  const auto resumed = build_scheduled_program({}, events, 200, &*first);
  ASSERT_TRUE(resumed) << to_string(resumed.error());
  EXPECT_EQ(resumed->words(), full->words());
  EXPECT_NE(resumed->words(), first->words());
}

TEST(IncrementalEncoder, SameCycleGroupIsValidatedAcrossTheChangedSuffix) {
  const std::vector<ReceiveEvent> before{xpic(50, 3), xpic(100, TILE_MUX_EXCHANGE),
                                         pointer(100, 0x14000)};
  const auto first = build_scheduled_program({}, chunked(before), 300);
  ASSERT_TRUE(first) << to_string(first.error());
  // A third control on cycle 100. The unchanged prefix ends inside that cycle, and the new
  // source alone would pass: the whole cycle must be validated again.
  std::vector<ReceiveEvent> after = before;
  after.push_back(xpic(100, 5));
  const auto error = build_scheduled_program({}, chunked(after), 300, &*first);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), ExchangeError::schedule("incompatible simultaneous receive controls"));
}

TEST(IncrementalEncoder, EarlierEncodingOfAnEditedScheduleGivesTheFullEncoding) {
  // Tile 0 sends to tile 2 and now and then receives from tile 4, with gaps before and between
  // its sends; over a hundred of each, so both sequences span several chunks.
  const SenderFixture sender;
  const ReceiveRowTiming receive = *receive_row_timing(multicast(4, 0, 64).receivers[0], 0);
  TileProgramSchedule base;
  for (std::uint32_t i = 0; i < 400; ++i) {
    const auto send_offset = base.earliest_sender_offset(sender.base, 1000 + 200 * i);
    ASSERT_TRUE(send_offset);
    ASSERT_TRUE(base.append_sender_at(sender.row, sender.base, *send_offset));
    if (i % 3 != 0) continue;
    const auto receive_offset =
        base.earliest_receiver_offset(receive, ReceiveWords{64}, *send_offset);
    ASSERT_TRUE(receive_offset);
    ASSERT_TRUE(base.append_receiver_at(receive, ReceiveWords{64}, *receive_offset));
  }
  ASSERT_GT(base.senders().chunk_count(), 2u);
  ASSERT_GT(base.receive_events().chunk_count(), 2u);
  const auto earlier = base.encoded();
  ASSERT_TRUE(earlier) << to_string(earlier.error());

  struct Edited {
    Chunked<ScheduledSenderRow> senders;
    Chunked<ReceiveEvent> events;
    std::uint32_t horizon;
  };
  const auto with_send_at = [&](std::uint32_t requested) {
    TileProgramSchedule edited = base;
    const auto offset = edited.earliest_sender_offset(sender.base, requested);
    EXPECT_TRUE(offset);
    EXPECT_TRUE(edited.append_sender_at(sender.row, sender.base, offset.value_or(0)));
    return Edited{edited.senders(), edited.receive_events(), edited.event_cycles()};
  };
  const auto with_receive_at = [&](std::uint32_t requested) {
    TileProgramSchedule edited = base;
    const auto offset = edited.earliest_receiver_offset(receive, ReceiveWords{64}, requested);
    EXPECT_TRUE(offset);
    EXPECT_TRUE(edited.append_receiver_at(receive, ReceiveWords{64}, offset.value_or(0)));
    return Edited{edited.senders(), edited.receive_events(), edited.event_cycles()};
  };
  const auto without_send = [&](std::size_t index) {
    Chunked<ScheduledSenderRow> senders = base.senders();
    senders.remove(index);
    return Edited{senders, base.receive_events(), base.event_cycles()};
  };
  const auto without_event = [&](std::size_t index) {
    Chunked<ReceiveEvent> events = base.receive_events();
    events.remove(index);
    return Edited{base.senders(), events, base.event_cycles()};
  };
  struct Case {
    std::string_view name;
    Edited edited;
    /// Share of the words the encoder takes over from the earlier encoding, in percent.
    std::size_t min_resumed;
    std::size_t max_resumed;
  };
  const std::size_t events = base.receive_events().len();
  const Case cases[] = {
      {"late send", with_send_at(base.event_cycles()), 90, 100},
      {"late receive", with_receive_at(base.event_cycles()), 90, 100},
      {"early send", with_send_at(0), 0, 1},
      {"send removed halfway", without_send(200), 25, 75},
      {"first send removed", without_send(0), 0, 1},
      {"receive control removed halfway", without_event(events / 2), 25, 75},
      {"first receive control removed", without_event(0), 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto full = build_scheduled_program(c.edited.senders, c.edited.events, c.edited.horizon);
    ASSERT_TRUE(full) << to_string(full.error());
    const auto resumed = build_scheduled_program(c.edited.senders, c.edited.events,
                                                 c.edited.horizon, earlier->get());
    ASSERT_TRUE(resumed) << to_string(resumed.error());
    EXPECT_EQ(resumed->words(), full->words());
    const std::size_t total = full->word_sequence().len();
    EXPECT_GE(resumed->resumed_words() * 100, c.min_resumed * total) << resumed->resumed_words();
    EXPECT_LE(resumed->resumed_words() * 100, c.max_resumed * total) << resumed->resumed_words();
    EXPECT_NE(resumed->words(), (*earlier)->words());
  }
}

// A proof re-emits from the checkpoint before a trial's first change only until the new words
// rejoin the old ones, then keeps the old tail (its checkpoints shifted); whatever it kept, the
// words and checkpoints must be a full encoding's, and undoing must give back the old ones.
TEST(ProvenTrial, SplicedEncodingIsTheFullOneAndUndoRestoresTheOld) {
  using Edits = detail::TileScheduleEdits;
  const SenderFixture sender;
  const ReceiveRowTiming receive = *receive_row_timing(multicast(4, 0, 64).receivers[0], 0);
  TileProgramSchedule base;
  ASSERT_NO_FATAL_FAILURE(fill_and_prove(base, sender, receive, 60, 3, 0));
  const auto encoding_of = [](const TileProgramSchedule& tile) {
    // A copy, so that the tile under test keeps no cached encoding.
    const TileProgramSchedule copy = tile;
    const auto encoded = copy.encoded();
    EXPECT_TRUE(encoded) << to_string(encoded.error());
    return std::pair{encoded ? (*encoded)->words() : std::vector<std::uint32_t>{},
                     encoded ? (*encoded)->checkpoints().to_vec() : std::vector<Checkpoint>{}};
  };
  const auto old_encoding = encoding_of(base);
  const std::uint32_t middle = 1000 + 300 * 30 + 120;

  // A send or a receive requested at a cycle, each proven in turn.
  struct Edit {
    bool send;
    std::uint32_t at;
  };
  struct Case {
    std::string_view name;
    std::vector<Edit> edits;
    // The proof keeps the old tail: it replaces under a quarter of the words.
    bool joins;
  };
  const std::uint32_t end = base.event_cycles();
  const Case cases[] = {
      {"send in the middle", {{true, middle}}, true},
      {"receive in the middle", {{false, middle}}, true},
      {"send and receive in the middle", {{true, middle}, {false, middle + 300}}, false},
      {"send at the end", {{true, end - 64}}, false},
      {"receive past the end, raising the horizon", {{false, end + 500}}, false},
      {"first send", {{true, 200}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileProgramSchedule tile = base;
    Edits::Trial trial;
    Edits::begin_trial(tile, trial);
    for (const Edit& edit : c.edits) {
      if (edit.send) {
        const auto offset = tile.earliest_sender_offset(sender.base, edit.at);
        ASSERT_TRUE(offset);
        ASSERT_TRUE(Edits::trial_append_sender(tile, trial, sender.row, sender.base, *offset));
      } else {
        const auto offset = tile.earliest_receiver_offset(receive, ReceiveWords{64}, edit.at);
        ASSERT_TRUE(offset);
        ASSERT_TRUE(Edits::trial_append_receiver(tile, trial, receive, ReceiveWords{64}, *offset));
      }
      const auto proof = Edits::prove(tile, trial);
      ASSERT_TRUE(proof) << to_string(proof.error());
    }
    // A full encoding shares the tile's chunks, which the stash below writes in place: only its
    // words and checkpoints are kept.
    const auto new_encoding = [&] {
      const auto full =
          build_scheduled_program(tile.senders(), tile.receive_events(), tile.event_cycles());
      EXPECT_TRUE(full) << to_string(full.error());
      return full ? std::pair{full->words(), full->checkpoints().to_vec()}
                  : decltype(old_encoding){};
    }();
    ASSERT_NE(new_encoding.first, old_encoding.first);
    EXPECT_EQ(tile.finish(), new_encoding.first);
    EXPECT_EQ(encoding_of(tile), new_encoding);
    if (c.joins) {
      EXPECT_LT(trial.replaced_words() * 4, old_encoding.first.size()) << trial.replaced_words();
    }

    // Stashed and put back, then undone: the record goes both ways.
    Edits::stash(tile, trial);
    EXPECT_EQ(encoding_of(tile), old_encoding);
    Edits::reapply(tile, trial);
    EXPECT_EQ(encoding_of(tile), new_encoding);
    Edits::undo(tile, trial);
    EXPECT_EQ(encoding_of(tile), old_encoding);
    EXPECT_EQ(tile.finish(), old_encoding.first);
  }
}

// A proof leaves the words it emits unchecked, as a later proof may replace them; a later one
// checks what it keeps of them once they make a batch, and the builder's finish the rest. A word
// a defect of the encoder spoiled (here overwritten with no instruction) is therefore found
// before any program is handed out, wherever it lies, and an undone trial leaves it to be found
// still.
TEST(ProvenTrial, KeptWordsAreCheckedByTheNextProofAndTheRestByTheFinish) {
  using Edits = detail::TileScheduleEdits;
  const SenderFixture sender;
  const ReceiveRowTiming receive = *receive_row_timing(multicast(4, 0, 64).receivers[0], 0);
  TileProgramSchedule base;
  ASSERT_NO_FATAL_FAILURE(fill_and_prove(base, sender, receive, 12, 1, 100));
  ASSERT_TRUE(Edits::check_unchecked(base));
  Edits::Trial trial;
  const std::vector<std::uint32_t> words = *base.finish();
  constexpr std::uint32_t SPOILED = 0xFFFFFFFFu;

  // A receive past the end: the proof resumes at the last checkpoint, keeping the words before.
  const auto receive_at_end = [&](TileProgramSchedule& tile) -> Result<void> {
    Edits::begin_trial(tile, trial);
    const auto offset =
        tile.earliest_receiver_offset(receive, ReceiveWords{64}, tile.event_cycles() + 500);
    if (!offset) return std::unexpected(offset.error());
    const auto appended =
        Edits::trial_append_receiver(tile, trial, receive, ReceiveWords{64}, *offset);
    return appended ? Edits::prove(tile, trial) : appended;
  };

  {
    SCOPED_TRACE("a spoiled word the proof keeps fails the proof; the undo keeps it unchecked");
    TileProgramSchedule tile = base;
    Edits::overwrite_word(tile, 1, SPOILED);
    EXPECT_FALSE(Edits::check_unchecked(tile));
    EXPECT_FALSE(receive_at_end(tile));
    Edits::undo(tile, trial);
    EXPECT_FALSE(Edits::check_unchecked(tile));
  }
  {
    SCOPED_TRACE("a spoiled word the proof replaces is never seen");
    TileProgramSchedule tile = base;
    Edits::overwrite_word(tile, words.size() - 1, SPOILED);
    EXPECT_FALSE(Edits::check_unchecked(tile));
    ASSERT_TRUE(receive_at_end(tile));
    Edits::commit(trial);
    EXPECT_TRUE(Edits::check_unchecked(tile));
    const auto full =
        build_scheduled_program(tile.senders(), tile.receive_events(), tile.event_cycles());
    ASSERT_TRUE(full);
    EXPECT_EQ(tile.finish(), full->words());
  }
  {
    SCOPED_TRACE("what a proof emits waits, and a stash and reapply keep that");
    TileProgramSchedule tile = base;
    ASSERT_TRUE(receive_at_end(tile));
    Edits::stash(tile, trial);
    EXPECT_TRUE(Edits::check_unchecked(tile));
    Edits::reapply(tile, trial);
    Edits::commit(trial);
    // The first word the proof emitted (the one the last block's proof replaced) waits.
    const std::size_t first_emitted = words.size() - 1;
    const std::uint32_t emitted = tile.finish()->at(first_emitted);
    Edits::overwrite_word(tile, first_emitted, SPOILED);
    EXPECT_FALSE(Edits::check_unchecked(tile));
    Edits::overwrite_word(tile, first_emitted, emitted);
    // The next proof keeps it among too few unchecked words to check them yet: they still wait.
    // (Spoiled only afterwards: the builds that encode every proven tile anew to compare would
    // stop at a word spoiled before.)
    ASSERT_TRUE(receive_at_end(tile));
    Edits::commit(trial);
    Edits::overwrite_word(tile, first_emitted, SPOILED);
    EXPECT_FALSE(Edits::check_unchecked(tile));
  }
}

// Clones of one encoded schedule, edited, encoded and dropped on two threads at once; the
// shared chunks and encodings are released from both sides.
TEST(ConcurrentTileSchedule, ClonesEncodeAndDropOnTwoThreads) {
  const SenderFixture sender;
  const PlanRow receive_row = multicast(4, 0, 64).receivers[0];
  const ReceiveRowTiming receive = *receive_row_timing(receive_row, 0);
  TileProgramSchedule shared;
  for (std::uint32_t i = 0; i < 40; ++i)
    ASSERT_TRUE(shared.append_sender_at(sender.row, sender.base, 200 * i));
  for (std::uint32_t i = 0; i < 8; ++i) {
    const auto offset = shared.earliest_receiver_offset(receive, ReceiveWords{64}, 0);
    ASSERT_TRUE(offset);
    ASSERT_TRUE(shared.append_receiver_at(receive, ReceiveWords{64}, *offset));
  }
  const auto encoding = shared.encoded();
  ASSERT_TRUE(encoding) << to_string(encoding.error());
  const std::vector<std::uint32_t> words = (*encoding)->words();

  std::array<std::size_t, 2> good{};
  const auto work = [&](std::size_t thread) {
    for (std::uint32_t round = 0; round < 30; ++round) {
      TileProgramSchedule clone = shared;
      if (clone.encoded().value() == *encoding && clone.finish().value() == words) ++good[thread];
      const auto offset = clone.earliest_sender_offset(sender.base, 8000 + 100 * round);
      if (!offset || !clone.append_sender_at(sender.row, sender.base, *offset)) continue;
      // The edited clone resumes from the shared encoding and must still give the full words.
      const auto edited = clone.encoded();
      const auto full =
          build_scheduled_program(clone.senders(), clone.receive_events(), clone.event_cycles());
      if (edited && full && (*edited)->words() == full->words()) ++good[thread];
    }
  };
  std::thread other(work, 1);
  work(0);
  other.join();
  EXPECT_EQ(good[0], 60u);
  EXPECT_EQ(good[1], 60u);
  EXPECT_EQ(*shared.encoded(), *encoding);
}

// Two threads encode the same stale schedule: both get the one stored encoding.
TEST(ConcurrentTileSchedule, StaleScheduleStoresOneEncoding) {
  const SenderFixture sender;
  for (int round = 0; round < 20; ++round) {
    TileProgramSchedule schedule;
    for (std::uint32_t i = 0; i < 30; ++i)
      ASSERT_TRUE(schedule.append_sender_at(sender.row, sender.base, 100 * i));
    const TileProgramSchedule& view = schedule;
    std::shared_ptr<const EncodedSchedule> mine;
    std::shared_ptr<const EncodedSchedule> theirs;
    std::thread other([&] { theirs = view.encoded().value(); });
    mine = view.encoded().value();
    other.join();
    EXPECT_EQ(mine, theirs);
    EXPECT_EQ(*schedule.encoded(), mine);
  }
}

}  // namespace
}  // namespace vessik_exchange

namespace vessik_exchange {
namespace {

// A send with its payload on cycles 100 to 164, a receive control on cycle 300, horizon 400.
Result<TileProgramSchedule> send_and_receive() {
  const ScheduledSenderRow send{multicast(0, 2, 64).sender, 100, 164};
  const std::array sends{send};
  const std::array events{xpic(300, 5)};
  return TileProgramSchedule::from_parts(sends, events, 400);
}

TEST(TileProgramSchedule, BaseSwitchesOutsideTheRulesAreRefusedAndChangeNothing) {
  const auto incoming_write = encode_put_special_m(0xA4, 1);
  ASSERT_TRUE(incoming_write);
  const struct {
    std::uint32_t end;
    std::uint32_t instruction;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {400, 0, "base switch instruction"},
      {5, 0, "base switch instruction"},
      {400, *incoming_write, "base switch instruction"},
      {12, base_write(), "base switch before phase entry"},
      {170, base_write(), "base switch overlaps outgoing message"},
      {300, base_write(), "base switch overlaps receive control"},
      {310, base_write(), "base switch overlaps receive control"},
      // The write may start where the send ends, or on a control's cycle.
      {177, base_write(), ""},
      {313, base_write(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    auto schedule = send_and_receive();
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    const auto encoding = schedule->encoded();
    ASSERT_TRUE(encoding.has_value()) << encoding.error();
    const std::string before = to_string(*schedule);
    const auto inserted = schedule->insert_base_switch(c.end, c.instruction);
    if (c.error.empty()) {
      ASSERT_TRUE(inserted.has_value()) << inserted.error();
      EXPECT_EQ(schedule->base_switches().back(), c.end);
      EXPECT_TRUE(schedule->finish().has_value());
      continue;
    }
    ASSERT_FALSE(inserted.has_value());
    EXPECT_EQ(inserted.error().schedule_message(), c.error);
    EXPECT_EQ(to_string(*schedule), before);
    EXPECT_EQ(*schedule->encoded(), *encoding);
  }

  // A second switch starts its write no earlier than the first one ends.
  auto schedule = send_and_receive();
  ASSERT_TRUE(schedule.has_value());
  ASSERT_TRUE(schedule->insert_base_switch(177, base_write()));
  EXPECT_EQ(schedule->insert_base_switch(189, base_write()).error(),
            ExchangeError::schedule("base switch order"));
  EXPECT_TRUE(schedule->insert_base_switch(190, base_write()));
  EXPECT_TRUE(schedule->finish().has_value());
}

TEST(TileProgramSchedule, PartsOutsideTheRulesAreRefused) {
  const PlanRow row = multicast(0, 2, 64).sender;
  const struct {
    const char* name;
    std::vector<ScheduledSenderRow> senders;
    std::vector<ReceiveEvent> events;
    std::string_view error;
  } cases[] = {
      {"senders out of order", {{row, 200, 264}, {row, 100, 164}}, {}, "sender parts"},
      {"overlapping senders", {{row, 100, 164}, {row, 163, 227}}, {}, "sender parts"},
      {"empty payload", {{row, 100, 100}}, {}, "sender parts"},
      {"send past the horizon", {{row, 380, 444}}, {}, "sender parts"},
      {"events out of order",
       {},
       {xpic(300, 5), xpic(200, TILE_MUX_EXCHANGE)},
       "receive event parts"},
      {"event past the horizon", {}, {xpic(401, 5)}, "receive event parts"},
      {"base write before a full write", {}, {outgoing_base(12)}, "base switch parts"},
      {"two switches on one cycle",
       {},
       {outgoing_base(200), outgoing_base(200)},
       "base switch parts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto schedule = TileProgramSchedule::from_parts(c.senders, c.events, 400);
    ASSERT_FALSE(schedule.has_value());
    EXPECT_EQ(schedule.error().schedule_message(), c.error);
  }
  EXPECT_TRUE(send_and_receive().has_value());
}

}  // namespace
}  // namespace vessik_exchange
