/*
 * Tests for the emitter that turns a scheduled multicast into exchange words. Receive events
 * become timed delays, send controls or paired carriers, and a sender row becomes SEND words with
 * controls woven in. Every emitting call takes a word sink and a running cycle counter, and moves
 * the counter to a target cycle or fails with a named `Schedule` error. Most checks compare exact
 * words and confirm that the words' advances add up to the cycle reached. A typed suite runs one
 * case against both a plain vector and a chunked sink.
 */
#include "vessik_exchange/emission.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "encoding/emitter.hpp"
#include "vessik_exchange/exchange_words.hpp"

namespace vessik_exchange {
namespace {

using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t NEUTRAL = 0x64000640;  // XPIC delay tearing the mux down
constexpr std::uint32_t POINTER = 0x60015000;  // PIC delay setting the pointer to 0x15000

// A neutral XPIC event and a PIC pointer event on the same cycle. The emitter must carry these two
// together in one paired send.
std::array<ReceiveEvent, 2> pair_at(std::uint32_t cycles) {
  return {ReceiveEvent{cycles, NEUTRAL, ReceiveEventKind::OrdinaryNeutral},
          ReceiveEvent{cycles, POINTER, ReceiveEventKind::Pointer}};
}

// An ordinary source control naming a tile, issued with a zero-length XPIC delay.
ReceiveEvent source_at(std::uint32_t cycles, std::uint32_t tile = 37) {
  return {cycles, delay_xpic(0, 0, tile), ReceiveEventKind::OrdinarySource};
}

// The event kind alone marks this word as an outgoing base write.
ReceiveEvent base_write_at(std::uint32_t cycles) {
  return {cycles, 0x438080A7, ReceiveEventKind::OutgoingBase};
}

// SYNC, SEND of `first` words from word address 0x100 towards direction 1, offset SENDs for
// the rest, RET.
PlanRow sender_row(std::uint32_t words) {
  PlanRow row{SYNC_ENTRY};
  // For 200 words, the first SEND takes 64. The remaining 136 fit one offset SEND of count field
  // 135, and then RET follows.
  const std::uint32_t first = std::min(words, 64u);
  row[1] = 0x78000000u | (first - 1) << 21 | 0x100u << 3 | 1u;
  std::size_t at = 2;
  for (std::uint32_t rest = words - first; rest > 0;) {
    const std::uint32_t chunk = std::min(rest, 4096u);
    row[at++] = send_off(chunk - 1, 1, 0);
    rest -= chunk;
  }
  row[at] = RET_WORD;
  return row;
}

// Shortens the expected errors. They compare equal by text, so any storage for the same message
// matches.
ExchangeError schedule(StaticText text) {
  return ExchangeError::schedule(text);
}

/// The text of a `Schedule` error; empty for any other error.
std::string_view schedule_text(const ExchangeError& error) {
  return error.schedule_message();
}

// Sums each word's cycle advance. Tests use it to prove that the emitted words fill exactly the
// cycles claimed.
std::uint32_t total_advance(const std::vector<std::uint32_t>& words) {
  std::uint32_t cycles = 0;
  for (const std::uint32_t w : words) cycles += instruction_advance(w);
  return cycles;
}

// Runs each typed test once per sink type, so the emitter must behave the same on a vector and on
// `Chunked`.
template <typename Sink>
class EmissionSink : public ::testing::Test {};
using Sinks = ::testing::Types<std::vector<std::uint32_t>, Chunked<std::uint32_t>>;
TYPED_TEST_SUITE(EmissionSink, Sinks);

// `sender_payload` returns the row's single initial SEND word and the total words sent up to RET.
TEST(SenderPayload, ReadsTheInstructionsUpToTheReturn) {
  const struct {
    const char* name;
    PlanRow row;
    std::uint32_t initial;
    std::uint32_t words;
  } cases[] = {
      {"SEND and offset SEND", {SYNC_ENTRY, 0x7FE00002, 0x70000002, RET_WORD}, 0x7FE00002, 65},
      {"words after the return", {SYNC_ENTRY, 0x78400001, RET_WORD, 0x70000002}, 0x78400001, 3},
      {"SENDPICP data that reads as a SEND",
       {SYNC_ENTRY, 0xF0000000, 0x78400001, 0x78400002, RET_WORD},
       0x78400002,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto payload = sender_payload(c.row);
    ASSERT_TRUE(payload.has_value()) << payload.error();
    EXPECT_EQ(*payload, std::pair(c.initial, c.words));
  }
  // A second initial SEND is an error rather than being added to the total. A row with no SEND at
  // all fails with the plain "sender payload" text.
  EXPECT_EQ(sender_payload({SYNC_ENTRY, 0x78400001, 0x78400001, RET_WORD}).error(),
            schedule("multiple initial sends"));
  EXPECT_EQ(sender_payload({SYNC_ENTRY, delay(3), RET_WORD, 0x78400001}).error(),
            schedule("sender payload"));
}

// Events on the sender's start cycle go out before its payload; a long lead-in is split into a
// plain delay and the control delay stretched to its maximum.
TYPED_TEST(EmissionSink, ControlAtSenderStartIsIssuedBeforeThePayload) {
  // The sender starts at 5354 and ends at 5382 with one 28-word SEND; its count field is 27.
  const ScheduledSenderRow sender{
      {SYNC_ENTRY, 0x40a0001c, 0x7b6b8003, RET_WORD, 0, 0, 0, 0, 0}, 5354, 5382};
  const std::array events{ReceiveEvent{5354, 0x6406c640, ReceiveEventKind::OrdinaryNeutral}};
  TypeParam words;
  std::uint32_t cycles = 0;
  std::vector<std::tuple<std::size_t, std::size_t, std::uint32_t, std::optional<std::uint32_t>>>
      records;
  // The sender's start cycle is the horizon, so the event is written before any payload word.
  ASSERT_TRUE(append_receive_events_record(
      words, cycles, std::span(events), sender.start_cycles, true,
      [&](std::size_t index, std::size_t len, std::uint32_t at, std::optional<std::uint32_t> next) {
        records.emplace_back(index, len, at, next);
      }));
  ASSERT_TRUE(append_sender_message(words, cycles, sender, {}));
  row_words_push(words, RET_WORD);

  std::vector<std::uint32_t> plain;
  for (const std::uint32_t w : words) plain.push_back(w);
  // The plain delay (field 0x4E9) advances 1258 cycles. That leaves 4096 for the control delay to
  // reach 5354, and the 28-word send brings the total to 5382.
  EXPECT_EQ(plain, (Words{0x40a004e9, 0x67ffc640, 0x7b6b8003, RET_WORD}));
  EXPECT_EQ(cycles, 5382u);
  EXPECT_EQ(total_advance(plain), 5382u);
  ASSERT_EQ(records.size(), 1u);
  // The recorded values are as follows: one event handled, the sink two words long and the cycle
  // 5354 reached. No later control follows.
  EXPECT_EQ(records[0], std::tuple(1u, 2u, 5354u, std::nullopt));
}

TEST(EncodeSendControl, SelectorsAndOperandsFollowTheEventKind) {
  struct Case {
    ReceiveEvent event;
    std::uint32_t word;
  };
  const Case cases[] = {
      {source_at(9), 0x70700025},  // ordinary XPIC: selector 0
      {{9, delay_xpic(5, 1, 37), ReceiveEventKind::PairedSource}, 0x70740025},
      {{9, delay_pic(0, 0, 0x14000), ReceiveEventKind::Pointer}, 0x70794000},
      {{9, delay_pic(0, 1, 2), ReceiveEventKind::Format}, 0x707C0002},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_send_control(3, c.event), c.word);
  // 63 is the largest count field. 64 is refused, and so is any base write, since a base write
  // cannot ride inside a send.
  EXPECT_EQ(encode_send_control(63, source_at(9)), 0x77F00025u);
  EXPECT_EQ(encode_send_control(64, base_write_at(20)).error(), schedule("SENDPIC count"));
  EXPECT_EQ(encode_send_control(0, base_write_at(20)).error(), schedule("base switch inside send"));
}

TEST(EncodeSendControlPair, RejectsOperandsAndMismatchedEvents) {
  // Each case breaks one requirement of a pair: exactly two events, an 18-bit source, a 3-bit
  // control and a count field of at most 63. The pair also needs one PIC and one XPIC control on
  // the same cycle.
  const auto events = pair_at(189);
  const std::array three{events[0], events[1], events[1]};
  const std::array two_xpic{events[0], source_at(189)};
  const std::array two_pic{events[1], events[1]};
  const std::array apart{events[0], ReceiveEvent{190, POINTER, ReceiveEventKind::Pointer}};
  struct Case {
    std::uint32_t count_minus_one, source, control;
    std::span<const ReceiveEvent> events;
    std::string_view text;
  };
  const Case cases[] = {
      {42, 81953, 1, three, "SENDPICP operand"},
      {64, 81953, 1, events, "SENDPICP operand"},
      {42, 0x40000, 1, events, "SENDPICP operand"},
      {42, 81953, 8, events, "SENDPICP operand"},
      {42, 81953, 1, two_xpic, "SENDPICP PIC control"},
      {42, 81953, 1, two_pic, "SENDPICP XPIC control"},
      {42, 81953, 1, apart, "SENDPICP event time"},
  };
  for (const auto& c : cases) {
    const auto result = encode_send_control_pair(c.count_minus_one, c.source, c.control, c.events);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(schedule_text(result.error()), c.text);
  }
  // All fields at their maxima still encode.
  EXPECT_TRUE(encode_send_control_pair(63, 0x3FFFF, 7, events));
}

TEST(PlainDelay, SplitsAtTheLongestDelayAndHonoursParity) {
  // MAX_DELAY_ADVANCE is one plain delay's longest advance. One cycle more forces a second delay
  // word.
  constexpr std::uint32_t LONG = MAX_DELAY_ADVANCE + 1;
  Words words;
  std::uint32_t cycles = 0;
  ASSERT_TRUE(append_plain_delay(words, cycles, LONG));
  // delay(0x7FFFF) advances the maximum and delay(0) adds the last cycle.
  EXPECT_EQ(words, (Words{delay(0x7FFFF), delay(0)}));
  EXPECT_EQ(cycles, LONG);
  // The counter already equals the target, so nothing is appended and no error occurs.
  ASSERT_TRUE(append_plain_delay(words, cycles, LONG));  // zero distance: nothing
  EXPECT_EQ(words.size(), 2u);

  struct Case {
    std::size_t prefix;  // words already in the sink
    std::uint32_t distance;
    std::size_t parity;
    bool fits;
    Words delays;
  };
  // Parity is the sink's final word count modulo 2. Reaching it may take an extra delay word, and
  // each word costs at least one cycle. For example, 10 cycles at even parity becomes delay(8) +
  // delay(0), which is 9 + 1. A distance of 1 cannot hold two words, and 0 cannot hold one, so
  // those two cases fail.
  const Case cases[] = {
      {0, LONG, 0, true, {delay(0x7FFFF), delay(0)}},
      {0, LONG, 1, true, {delay(0x7FFFE), delay(0), delay(0)}},
      {1, LONG, 0, true, {delay(0x7FFFE), delay(0), delay(0)}},
      {0, 10, 1, true, {delay(9)}},
      {0, 10, 0, true, {delay(8), delay(0)}},
      {0, 2, 0, true, {delay(0), delay(0)}},
      {0, 0, 0, true, {}},
      {0, 1, 0, false, {}},  // two delays needed, one cycle available
      {0, 0, 1, false, {}},
  };
  for (const auto& c : cases) {
    // The prefix words count toward parity. That is why one word already present changes the split
    // the same way as asking for odd parity.
    Words sink(c.prefix, 0);
    std::uint32_t at = 1000;
    const auto result = append_plain_delay_aligned(sink, at, 1000 + c.distance, c.parity);
    if (!c.fits) {
      ASSERT_FALSE(result) << c.distance << " " << c.parity;
      EXPECT_EQ(result.error(), schedule("SENDPICP instruction alignment"));
      continue;
    }
    ASSERT_TRUE(result) << c.distance << " " << c.parity;
    EXPECT_EQ(Words(sink.begin() + static_cast<std::ptrdiff_t>(c.prefix), sink.end()), c.delays);
    EXPECT_EQ(at, 1000 + c.distance);
    EXPECT_EQ(sink.size() % 2, c.parity);
  }

  Words even;
  std::uint32_t late = 10;
  // A target before the current cycle fails in both forms. The sink is left empty.
  EXPECT_EQ(append_plain_delay(even, late, 9).error(), schedule("plan delay order"));
  EXPECT_EQ(append_plain_delay_aligned(even, late, 9, 0).error(), schedule("plan delay order"));
  EXPECT_TRUE(even.empty());
}

TEST(ReceiveEvents, PairsBecomeTimedCarriersOnEvenPositions) {
  // The pair sits at cycle 100, a source at 200, and the horizon is 250.
  const auto pair = pair_at(100);
  const std::array events{pair[0], pair[1], source_at(200)};
  const std::uint32_t carrier = 0xF7E00000;  // SENDPICP of 64 words, address 0, no direction
  struct Case {
    bool align;
    Words expected;
    std::size_t pair_end;
  };
  const Case cases[] = {
      {true, {delay(97), delay(0), carrier, 0x19015000, delay_xpic(36, 0, 37), delay(49)}, 4},
      {false, {delay(98), carrier, 0x19015000, delay_xpic(36, 0, 37), delay(49)}, 3},
  };
  for (const auto& c : cases) {
    Words words;
    std::uint32_t cycles = 0;
    std::vector<std::tuple<std::size_t, std::size_t, std::uint32_t, std::optional<std::uint32_t>>>
        records;
    ASSERT_TRUE(append_receive_events_record(
        words, cycles, events, 250, c.align,
        [&](std::size_t i, std::size_t len, std::uint32_t at, std::optional<std::uint32_t> next) {
          records.emplace_back(i, len, at, next);
        }));
    EXPECT_EQ(words, c.expected);
    EXPECT_EQ(cycles, 250u);
    // The carrier runs until the next control must be issued, at most 64 cycles.
    EXPECT_EQ(
        records,
        (std::vector<
            std::tuple<std::size_t, std::size_t, std::uint32_t, std::optional<std::uint32_t>>>{
            {2, c.pair_end, 163, 199}, {3, c.pair_end + 1, 200, std::nullopt}}));
  }
}

TEST(ReceiveEvents, BaseWritesAndLongGapsBeforeControls) {
  // The base write ends at 50: delay(36) takes 37 cycles plus the write's 13. The 250 cycles to
  // 300 exceed the PIC delay's 128, so delay(121) covers the other 122.
  const std::array events{base_write_at(50),
                          ReceiveEvent{300, delay_pic(0, 0, 0x14000), ReceiveEventKind::Pointer}};
  Words words;
  std::uint32_t cycles = 0;
  ASSERT_TRUE(append_receive_events(words, cycles, events, 300, true));
  // The base write ends on its cycle; the PIC delay holds at most 128 cycles.
  EXPECT_EQ(words, (Words{delay(36), 0x438080A7, delay(121), delay_pic(127, 0, 0x14000)}));
  EXPECT_EQ(total_advance(words), 300u);
}

TEST(ReceiveEvents, FailuresNameTheBrokenTiming) {
  const auto pair = pair_at(10);
  struct Case {
    std::vector<ReceiveEvent> events;
    std::uint32_t start;
    std::string_view text;
  };
  // Each case breaks one timing rule, and the message names it. In the first, a control sits on
  // the start cycle with no room to issue it. In the second, a source lands on the current cycle.
  // In the third, an event precedes the counter. In the fourth, a timed kind arrives with a plain
  // delay. The base writes test carriers that end too late or leave nothing between them.
  const Case cases[] = {
      {{pair_at(0)[0], pair_at(0)[1]}, 0, "receive control at phase entry"},
      {{source_at(5)}, 5, "receive control issue interval"},
      {{source_at(4)}, 5, "receive event order"},
      {{{8, delay(3), ReceiveEventKind::Pointer}}, 0, "receive timed event"},
      {{pair[0], pair[1], base_write_at(20)}, 0, "receive control order"},
      {{pair[0], pair[1], base_write_at(22)}, 0, "empty SENDPICP interval"},
      {{base_write_at(20), source_at(20)}, 0, "base write overlaps receive control"},
      {{}, 400, "plan delay order"},  // horizon before the current cycle
  };
  for (const auto& c : cases) {
    Words words;
    std::uint32_t cycles = c.start;
    const auto result = append_receive_events(words, cycles, c.events, 300, false);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(schedule_text(result.error()), c.text);
  }
}

TEST(SenderMessage, PlainSendsSplitToPutThePairOnAnEvenPosition) {
  // The sender runs 200 words from cycle 0 and the pair is due at cycle 31.
  const ScheduledSenderRow sender{sender_row(200), 0, 200};
  const auto pair = pair_at(31);
  Words words;
  std::uint32_t cycles = 0;
  ASSERT_TRUE(append_sender_message(words, cycles, sender, pair));
  const std::uint32_t initial = sender.row[1];
  const auto carrier = encode_send_control_pair(63, 0x100 + 30, 1, pair);
  ASSERT_TRUE(carrier);
  // The first SEND shrinks to 1 word, so with the 29-word offset SEND the carrier lands on even
  // word 2. The carrier continues at address 0x100 + 30 for 64 words, and 106 more follow: 1 + 29
  // + 64 + 106 = 200.
  EXPECT_EQ(words, (Words{*resize_send(initial, 1), send_off(28, 1, 0), carrier->first,
                          carrier->second, send_off(105, 1, 0)}));
  EXPECT_EQ(cycles, 200u);
  EXPECT_EQ(total_advance(words), 200u);

  // With nothing longer than one word to split, the pair cannot be aligned.
  Words tight;
  cycles = 0;
  const auto early = pair_at(2);
  // A pair due at cycle 2 leaves the first SEND only one word. No split can move the carrier to an
  // even word.
  EXPECT_EQ(append_sender_message(tight, cycles, sender, early).error(),
            schedule("SENDPICP instruction alignment"));
}

TEST(SenderMessage, ControlBeforeAPairLeavesRoomToRealign) {
  // One word already in the sink: the SENDPIC would end on an odd position and leave no
  // payload to fix the pair's parity, so it gives up one word.
  const ScheduledSenderRow sender{sender_row(100), 0, 100};
  const auto pair = pair_at(21);
  const std::array controls{source_at(11), pair[0], pair[1]};
  Words words{SYNC_ENTRY};
  std::uint32_t cycles = 0;
  ASSERT_TRUE(append_sender_message(words, cycles, sender, controls));
  ASSERT_EQ(words.size(), 7u);
  EXPECT_EQ(words[2], *encode_send_control(8, controls[0]));
  EXPECT_EQ(words[3], send_off(0, 1, 0));
  EXPECT_TRUE(is_send_control_pair(words[4]));
  EXPECT_EQ(total_advance(words), 100u);
}

TEST(SenderMessage, FailuresNameTheBrokenTiming) {
  // This sender carries 28 words from cycle 100 to 128. Each case below breaks one rule.
  const ScheduledSenderRow sender{sender_row(28), 100, 128};
  struct Case {
    ScheduledSenderRow sender;
    std::vector<ReceiveEvent> controls;
    std::uint32_t start;
    std::string_view text;
  };
  PlanRow two_sends = sender.row;
  // Copying the initial SEND into word 2 gives the row two initial sends.
  two_sends[2] = two_sends[1];
  two_sends[3] = RET_WORD;
  const PlanRow no_send{SYNC_ENTRY, delay(3), RET_WORD};
  const Case cases[] = {
      {sender, {source_at(101)}, 0, "unencodable initial send control"},
      {{sender.row, 0, 28}, {source_at(0)}, 0, "send control at phase entry"},
      {sender, {source_at(50)}, 0, "send control order"},
      {sender, {source_at(129)}, 0, "send control beyond payload"},
      {sender, {source_at(111), base_write_at(23 + 100)}, 0, "empty receive-control continuation"},
      {{sender.row, 100, 129}, {}, 0, "sender payload horizon"},
      {{two_sends, 100, 156}, {}, 0, "multiple initial sends"},
      {{no_send, 100, 104}, {}, 0, "sender payload"},
      {sender, {}, 101, "plan delay order"},
      {sender, {pair_at(111)[0], pair_at(111)[0]}, 0, "SENDPICP PIC control"},
  };
  for (const auto& c : cases) {
    Words words;
    std::uint32_t cycles = c.start;
    const auto result = append_sender_message(words, cycles, c.sender, c.controls);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(schedule_text(result.error()), c.text);
  }
}

// A request for more words than remain fails before anything is written.
TEST(SenderWords, RejectsCountsBeyondThePayload) {
  Words words;
  std::uint32_t cycles = 0, remaining = 5, sent = 0;
  bool started = false;
  EXPECT_EQ(
      emit_sender_words(words, cycles, 0x78000001, 1, remaining, sent, started, 6, std::nullopt)
          .error(),
      schedule("sender payload overflow"));
  ASSERT_TRUE(
      emit_sender_words(words, cycles, 0x78000001, 1, remaining, sent, started, 5, std::nullopt));
  // Emitting all 5 remaining words writes one SEND with count field 4. It also advances cycles and
  // sent by 5 and marks the sender as started.
  EXPECT_EQ(words, (Words{0x78800001}));
  EXPECT_EQ(std::tuple(cycles, remaining, sent, started), std::tuple(5u, 0u, 5u, true));
}

TEST(ScheduledSenderRow, TextForm) {
  // The row prints all nine words, including any after RET.
  const ScheduledSenderRow sender{{1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, 20};
  EXPECT_EQ(to_string(sender),
            "ScheduledSenderRow { row: [1, 2, 3, 4, 5, 6, 7, 8, 9], start_cycles: 10, "
            "end_cycles: 20 }");
}

}  // namespace
}  // namespace vessik_exchange
