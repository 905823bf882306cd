/*
 * Tests the validation of encoded tile programs against their schedules. Each parameterised case
 * builds a schedule from sender rows, receive events and an event horizon, then hands it
 * hand-written words and expects either a clean result or one schedule message.
 * validate_tile_program and detail::check_tile_program must agree on every case, and the failing
 * cases fix which check wins when several could fail. Two further tests use a schedule from a real
 * PhaseProgramBuilder to check the tail check from each checkpoint, and use a capturing event sink
 * to check the diagnostic event a control mismatch emits.
 */
#include "vessik_exchange/validation.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "diagnostic/tile_check.hpp"
#include "encoding/emitter.hpp"
#include "support.hpp"
#include "vessik_exchange/diagnostics.hpp"
#include "vessik_exchange/event_log.hpp"
#include "vessik_exchange/exchange_words.hpp"
#include "vessik_exchange/phase_builder.hpp"
#include "vessik_exchange/tile_schedule.hpp"

namespace vessik_exchange::diagnostic {
namespace {

using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t OUTGOING_BASE_WRITE = 0x433080A7;  // register 3 to the outgoing base
constexpr std::uint32_t INCOMING_BASE_WRITE = 0x433080A4;  // register 3 to the incoming base
constexpr std::uint32_t POINTER_VALUE = 0x15000;

// Program words, each lasting the given number of cycles.
constexpr std::uint32_t wait(std::uint32_t cycles) {
  // The helpers below take lengths in cycles and pass the encoded field, which counts one less, so
  // wait(7) encodes delay(6). A length of 0 would wrap to the largest field value, so callers pass
  // at least 1.
  return delay(cycles - 1);
}
constexpr std::uint32_t xpic_delay(std::uint32_t cycles, std::uint32_t value) {
  // The value's bits from 13 up become the selector argument, so xpic_delay(10, 0x2640) passes 9,
  // 1 and 0x2640; the matching case schedules selector 1 with 0x640.
  return delay_xpic(cycles - 1, value >> 13, value);
}
constexpr std::uint32_t pic_delay(std::uint32_t cycles, std::uint32_t value) {
  // The same split as xpic_delay but at bit 18, so pic_delay(10, 1u << 18 | POINTER_VALUE) passes
  // selector 1.
  return delay_pic(cycles - 1, value >> 18, value);
}
constexpr std::uint32_t send(std::uint32_t words, std::uint32_t direction) {
  // The word count goes in as words minus one from bit 21 up and the direction in the lowest bits.
  // In the cases a send lasts as many cycles as it has words: wait(10) then send(4, 1) ends at 14,
  // matching sender(10, 14).
  return SEND_OPCODE | (words - 1) << 21 | 0x100u << 3 | direction;
}
constexpr std::uint32_t send_more(std::uint32_t words, std::uint32_t direction) {
  // Continues a send with the same counting, so send(4, 1) then send_more(4, 1) from cycle 10
  // covers a row up to 18 with no gap.
  return send_off(words - 1, direction, 0);
}
// SENDPIC carrying an XPIC control (value of at most 14 bits).
constexpr std::uint32_t send_with_xpic(std::uint32_t words, std::uint32_t value) {
  // Bit 13 of the value moves up to bit 18 and its low 13 bits stay in place, so a value needing
  // more than 14 bits would lose its top bits.
  return 0x70100000u | (words - 1) << 21 | (value >> 13) << 18 | (value & 0x1FFFu);
}
// SENDPICP carrying a mux teardown and the pointer, both taking effect one cycle in.
Words send_with_pair(std::uint32_t words, std::uint32_t send_control) {
  // Two words: the send itself, then a word with TILE_MUX_EXCHANGE from bit 18 up and the pointer
  // below it. Cases placed at cycle 10 expect the pointer and neutral events at 11, and cutting
  // off the second word gives a truncated payload.
  return {0xF0000000u | (words - 1) << 21 | 0x100u << 3 | send_control,
          TILE_MUX_EXCHANGE << 18 | POINTER_VALUE};
}

// A scheduled receive event whose instruction is a zero-length XPIC delay carrying
// TILE_MUX_EXCHANGE.
ReceiveEvent neutral(std::uint32_t cycles) {
  return {cycles, delay_xpic(0, 0, TILE_MUX_EXCHANGE), ReceiveEventKind::OrdinaryNeutral};
}
// The PIC counterpart of neutral, carrying POINTER_VALUE.
ReceiveEvent pointer(std::uint32_t cycles) {
  return {cycles, delay_pic(0, 0, POINTER_VALUE), ReceiveEventKind::Pointer};
}
ReceiveEvent outgoing_base(std::uint32_t cycles, std::uint32_t word) {
  return {cycles, word, ReceiveEventKind::OutgoingBase};
}
// Only start and end are set; the PlanRow stays default, since these cases only compare send
// intervals.
ScheduledSenderRow sender(std::uint32_t start, std::uint32_t end) {
  return {PlanRow{}, start, end};
}

// Joins word lists in order, for programs built from single words and the two-word pair.
Words concat(std::initializer_list<Words> parts) {
  Words all;
  for (const Words& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct Case {
  std::string_view name;
  std::vector<ScheduledSenderRow> senders;
  std::vector<ReceiveEvent> events;
  // The event horizon handed to the schedule. The program's total cycles must equal it, or the
  // case fails with a horizon mismatch.
  std::uint32_t horizon;
  Words words;
  std::string_view error;  // empty when the program validates
};

// gtest prints this for a failing parameter, so a failure names the case instead of dumping its
// fields.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// Turns each non-alphanumeric character into an underscore, since gtest only accepts such names;
// "program one cycle longer" becomes "program_one_cycle_longer".
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name(info.param.name);
  for (char& ch : name)
    if (std::isalnum(static_cast<unsigned char>(ch)) == 0) ch = '_';
  return name;
}

class TileProgramValidation : public ::testing::TestWithParam<Case> {};

TEST_P(TileProgramValidation, ReportsTheFirstFailingCheck) {
  const Case& c = GetParam();
  const auto schedule = TileProgramSchedule::from_parts(c.senders, c.events, c.horizon);
  // A schedule that from_parts refuses is a broken case, not a validation result, so the test
  // stops here.
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  const auto result = validate_tile_program(0, *schedule, c.words);
  // Finishing checks without a listing; it must agree with the listing's check.
  const auto checked = detail::check_tile_program(0, *schedule, c.words);
  // The error is compared only when both fail; a failure in just one of them is already caught by
  // the line above.
  EXPECT_EQ(checked.has_value(), result.has_value());
  if (!checked && !result) {
    EXPECT_EQ(checked.error(), result.error());
  }
  if (c.error.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error();
    // A valid program must report the horizon as its event cycles and count all its words,
    // returning too the program the plain listing gives.
    EXPECT_EQ(result->event_cycles, c.horizon);
    EXPECT_EQ(result->row_words, c.words.size());
    EXPECT_EQ(*result, diagnose_plan_program(c.words, std::nullopt).value());
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().schedule_message(), c.error) << result.error();
  }
}

// Programs that must validate. Their cycles add up to the horizon: in the base-write case wait(7)
// plus the write plus wait(5) spans 25, so the write itself lasts 13 cycles ending at 20.
INSTANTIATE_TEST_SUITE_P(
    Matching, TileProgramValidation,
    ::testing::Values(
        Case{"empty program and schedule", {}, {}, 0, {}, {}},
        // Delay advances differ from the scheduled instructions; only the carried bits count,
        // selector bits included.
        Case{"timed delays end on their events",
             {},
             {ReceiveEvent{10, delay_xpic(4095, 0, 0x123), ReceiveEventKind::OrdinarySource},
              ReceiveEvent{20, delay_xpic(7, 1, 0x640), ReceiveEventKind::PairedNeutral},
              ReceiveEvent{30, delay_pic(0, 1, POINTER_VALUE), ReceiveEventKind::Format}},
             30,
             {wait(7), xpic_delay(3, 0x123), xpic_delay(10, 0x2640),
              pic_delay(10, 1u << 18 | POINTER_VALUE), RET_WORD},
             {}},
        Case{"pair carrier one cycle after its start",
             {},
             {pointer(11), neutral(11)},
             14,
             concat({{wait(10)}, send_with_pair(4, 0), {RET_WORD}}),
             {}},
        Case{"pair carrier with the events in the other order",
             {},
             {neutral(11), pointer(11)},
             14,
             concat({{wait(10)}, send_with_pair(4, 0)}),
             {}},
        Case{"incoming base write is ignored", {}, {}, 20, {wait(7), INCOMING_BASE_WRITE}, {}},
        Case{"outgoing base write at its end cycle",
             {},
             {outgoing_base(20, OUTGOING_BASE_WRITE)},
             25,
             {wait(7), OUTGOING_BASE_WRITE, wait(5)},
             {}},
        Case{"row carried by back-to-back sends",
             {sender(10, 18)},
             {},
             18,
             {wait(10), send(4, 1), send_more(4, 1), RET_WORD},
             {}},
        Case{"row continued by a send with a fused control",
             {sender(10, 16)},
             {neutral(13)},
             16,
             {wait(10), send(2, 1), send_with_xpic(4, TILE_MUX_EXCHANGE)},
             {}},
        Case{"sends with send control 0 move nothing off the tile",
             {},
             {},
             18,
             {wait(10), send(4, 0), send_more(4, 0)},
             {}}),
    case_name);

// Programs each failing one check. Some are paired to fix the order of the checks: the same
// unknown word fails on the horizon at 4 but reaches the unknown-word check at 5, and a sender row
// with a wrong control reports the control first.
INSTANTIATE_TEST_SUITE_P(
    Failing, TileProgramValidation,
    ::testing::Values(Case{"truncated pair",
                           {},
                           {},
                           14,
                           {wait(10), send_with_pair(4, 0)[0]},
                           "truncated SENDPICP payload"},
                      Case{"program one cycle longer",
                           {},
                           {neutral(10)},
                           10,
                           {wait(7), xpic_delay(3, TILE_MUX_EXCHANGE), wait(1)},
                           "encoded tile horizon mismatch"},
                      Case{"program one cycle shorter",
                           {},
                           {neutral(10)},
                           11,
                           {wait(7), xpic_delay(3, TILE_MUX_EXCHANGE)},
                           "encoded tile horizon mismatch"},
                      Case{"horizon is checked before unknown words",
                           {},
                           {},
                           4,
                           {0x12345678, wait(5)},
                           "encoded tile horizon mismatch"},
                      Case{"unknown word",
                           {},
                           {},
                           5,
                           {0x12345678, wait(5)},
                           "unknown encoded exchange instruction"},
                      Case{"outgoing base write one cycle late",
                           {},
                           {outgoing_base(20, OUTGOING_BASE_WRITE)},
                           21,
                           {wait(8), OUTGOING_BASE_WRITE},
                           "encoded outgoing base mismatch"},
                      Case{"outgoing base write from another register",
                           {},
                           {outgoing_base(20, OUTGOING_BASE_WRITE)},
                           20,
                           {wait(7), 0x434080A7},
                           "encoded outgoing base mismatch"},
                      Case{"scheduled outgoing base write missing",
                           {},
                           {outgoing_base(20, OUTGOING_BASE_WRITE)},
                           20,
                           {wait(20)},
                           "encoded outgoing base mismatch"},
                      Case{"incoming base write in place of the outgoing one",
                           {},
                           {outgoing_base(20, OUTGOING_BASE_WRITE)},
                           20,
                           {wait(7), INCOMING_BASE_WRITE},
                           "encoded outgoing base mismatch"},
                      Case{"unscheduled outgoing base write",
                           {},
                           {},
                           20,
                           {wait(7), OUTGOING_BASE_WRITE},
                           "encoded outgoing base mismatch"},
                      Case{"control one cycle late",
                           {},
                           {neutral(10)},
                           11,
                           {wait(8), xpic_delay(3, TILE_MUX_EXCHANGE)},
                           "encoded incoming-control mismatch"},
                      Case{"control value differs",
                           {},
                           {ReceiveEvent{10, delay_xpic(0, 0, 0x123),
                                         ReceiveEventKind::OrdinarySource}},
                           10,
                           {wait(7), xpic_delay(3, 0x124)},
                           "encoded incoming-control mismatch"},
                      Case{"control on the other stream",
                           {},
                           {ReceiveEvent{10, delay_pic(0, 0, 0x640), ReceiveEventKind::Pointer}},
                           10,
                           {wait(7), xpic_delay(3, 0x640)},
                           "encoded incoming-control mismatch"},
                      Case{"pair carrier scheduled on its start cycle",
                           {},
                           {pointer(10), neutral(10)},
                           14,
                           concat({{wait(10)}, send_with_pair(4, 0)}),
                           "encoded incoming-control mismatch"},
                      Case{"controls are compared before sender rows",
                           {sender(10, 14)},
                           {},
                           14,
                           {wait(7), xpic_delay(3, TILE_MUX_EXCHANGE), wait(4)},
                           "encoded incoming-control mismatch"},
                      Case{"row without a send",
                           {sender(10, 14)},
                           {},
                           14,
                           {wait(14)},
                           "encoded sender interval mismatch"},
                      Case{"row send starting one cycle late",
                           {sender(10, 14)},
                           {},
                           14,
                           {wait(11), send(3, 1)},
                           "encoded sender interval mismatch"},
                      Case{"row send ending one cycle early",
                           {sender(10, 14)},
                           {},
                           14,
                           {wait(10), send(3, 1), wait(1)},
                           "encoded sender interval mismatch"},
                      Case{"row send running past the row",
                           {sender(10, 14)},
                           {},
                           15,
                           {wait(10), send(5, 1)},
                           "encoded sender interval mismatch"},
                      Case{"row chain with a one-cycle gap",
                           {sender(10, 19)},
                           {},
                           19,
                           {wait(10), send(4, 1), wait(1), send_more(4, 1)},
                           "encoded sender interval mismatch"},
                      Case{"send outside every row",
                           {},
                           {},
                           14,
                           {wait(10), send(4, 1)},
                           "unexpected encoded outgoing interval"},
                      Case{"send after a covered row",
                           {sender(10, 14)},
                           {},
                           20,
                           {wait(10), send(4, 1), wait(2), send_more(4, 1)},
                           "unexpected encoded outgoing interval"},
                      Case{"SENDPIC outside every row",
                           {},
                           {neutral(11)},
                           14,
                           {wait(10), send_with_xpic(4, TILE_MUX_EXCHANGE)},
                           "unexpected encoded outgoing interval"},
                      Case{"pair carrier with a direction outside every row",
                           {},
                           {pointer(11), neutral(11)},
                           14,
                           concat({{wait(10)}, send_with_pair(4, 1)}),
                           "unexpected encoded outgoing interval"}),
    case_name);

// Text that one XPIC incoming control takes in the diagnostic fields: entry(50, 5) gives (50,
// IncomingControl { stream: Xpic, value: 5 }).
std::string entry(std::uint32_t cycles, std::uint32_t value) {
  return "(" + std::to_string(cycles) +
         ", IncomingControl { stream: Xpic, value: " + std::to_string(value) + " })";
}

// Builders for the expected fields, matched against the sink's fields by name and value.
EventField number(const char* name, std::uint64_t value) {
  return {name, value};
}
EventField text(const char* name, std::string value) {
  return {name, std::move(value)};
}

TEST(TileProgramValidation, TailCheckCoversEveryWordFromItsCheckpointOn) {
  // Tile 2 receives two transfers and sends one. From every checkpoint of its encoding, the
  // check of the words from there on passes; with those words replaced by plain delays of the
  // same length it fails whenever they carried anything, and a full check agrees.
  PhaseProgramBuilder builder(5);
  // Tile 2 receives from tiles 0 and 1 and sends to tile 4. Each transfer is placed at the
  // earliest offset the builder finds and appended there, so the tile's schedule holds sender rows
  // and receive events.
  for (const auto& [source, receiver, count] :
       {std::tuple{0, 2, 64u}, std::tuple{2, 4, 32u}, std::tuple{1, 2, 48u}}) {
    const std::uint16_t receivers[] = {static_cast<std::uint16_t>(receiver)};
    const auto plan =
        testing_support::arvel().multicast(static_cast<std::uint16_t>(source), receivers, count, 0);
    ASSERT_TRUE(plan);
    const auto transfer = plan->prepare();
    ASSERT_TRUE(transfer);
    const auto placement = builder.earliest_transfer_offset(*transfer);
    ASSERT_TRUE(placement) << placement.error();
    ASSERT_TRUE(builder.append_transfer_at(*transfer, *placement));
  }
  // The schedule belongs to the builder, so it must outlive every use of schedule and words below.
  const TileProgramSchedule& schedule = builder.tile_schedule(2)->get();
  const auto encoding = schedule.encoded();
  ASSERT_TRUE(encoding);
  const Words words = (*encoding)->words();
  const auto checkpoints = (*encoding)->checkpoints().to_vec();
  // At least three checkpoints, so the loop tests the start, some middle point and the end.
  ASSERT_GE(checkpoints.size(), 3u);
  for (const Checkpoint& from : checkpoints) {
    SCOPED_TRACE(to_string(from));
    EXPECT_TRUE(detail::check_tile_program(2, schedule, words, from));
    // Keep the words before the checkpoint, then fill from its cycle to the event horizon with
    // plain delays and a return. The program keeps its length but carries nothing after the
    // checkpoint.
    Words emptied(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(from.words));
    std::uint32_t cycles = from.cycles;
    ASSERT_TRUE(append_plain_delay(emptied, cycles, schedule.event_cycles()));
    emptied.push_back(RET_WORD);
    // True when a sender row or receive event lies at or after the checkpoint. Only then does the
    // emptied tail drop something the schedule needs; at the last checkpoint both tail and full
    // check must still pass.
    const bool carried =
        from.senders < schedule.senders().len() || from.events < schedule.receive_events().len();
    EXPECT_EQ(detail::check_tile_program(2, schedule, emptied, from).has_value(), !carried);
    EXPECT_EQ(detail::check_tile_program(2, schedule, emptied).has_value(), !carried);
  }
}

TEST(TileProgramValidation, ControlMismatchIsReportedWithAWindowAroundIt) {
  // Six XPIC controls every ten cycles; the fifth is scheduled one cycle later, and a seventh
  // only in the schedule makes the actual list a prefix of the expected one.
  Words words;
  // shifted moves the fifth control from cycle 50 to 51; extended adds a seventh at 70 that the
  // words never carry.
  std::vector<ReceiveEvent> shifted;
  std::vector<ReceiveEvent> extended;
  for (std::uint32_t k = 1; k <= 6; ++k) {
    words.push_back(xpic_delay(10, k));
    const ReceiveEvent event{10 * k, delay_xpic(0, 0, k), ReceiveEventKind::OrdinarySource};
    shifted.push_back(k == 5 ? ReceiveEvent{51, event.instruction, event.kind} : event);
    extended.push_back(event);
  }
  extended.push_back({70, delay_xpic(0, 0, 7), ReceiveEventKind::OrdinarySource});

  struct Expectation {
    std::vector<ReceiveEvent> events;
    std::uint32_t horizon;
    Words words;
    std::vector<EventField> fields;
  };
  // The last three controls the words carry, which appear in both windows.
  const std::string tail = entry(40, 4) + ", " + entry(50, 5) + ", " + entry(60, 6);
  Words longer = words;
  // One more ten-cycle wait makes the words span 70 cycles, so the extended schedule fails at the
  // controls and not on its horizon.
  longer.push_back(wait(10));
  // first_mismatch is a zero-based index: 4 is the fifth control, and 6 is one past the six actual
  // controls, so actual is None. In both expectations each window starts three entries before the
  // mismatch and reaches the end of its list.
  const Expectation expectations[] = {
      {shifted,
       60,
       words,
       {number("tile", 7), number("first_mismatch", 4), number("actual_len", 6),
        number("expected_len", 6), text("actual", "Some(" + entry(50, 5) + ")"),
        text("expected", "Some(" + entry(51, 5) + ")"),
        text("actual_window", "[" + entry(20, 2) + ", " + entry(30, 3) + ", " + tail + "]"),
        text("expected_window", "[" + entry(20, 2) + ", " + entry(30, 3) + ", " + entry(40, 4) +
                                    ", " + entry(51, 5) + ", " + entry(60, 6) + "]")}},
      {extended,
       70,
       longer,
       {number("tile", 7), number("first_mismatch", 6), number("actual_len", 6),
        number("expected_len", 7), text("actual", "None"),
        text("expected", "Some(" + entry(70, 7) + ")"), text("actual_window", "[" + tail + "]"),
        text("expected_window", "[" + tail + ", " + entry(70, 7) + "]")}},
  };
  for (const auto& expectation : expectations) {
    const auto schedule =
        TileProgramSchedule::from_parts({}, expectation.events, expectation.horizon);
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    // The sink is created before validation so that it captures the event validation emits;
    // exactly one is expected.
    testing_support::CapturingEventSink sink;
    const auto result = validate_tile_program(7, *schedule, expectation.words);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ExchangeError::schedule("encoded incoming-control mismatch"));
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "vessik_exchange::diagnostic");
    EXPECT_EQ(events[0].message, "encoded incoming controls differ from the phase schedule");
    EXPECT_EQ(events[0].fields, expectation.fields);
  }
}

}  // namespace
}  // namespace vessik_exchange::diagnostic
