/*
 * Checks the timing analysis of plan rows. receive_row_timing turns a receiver row and a start
 * offset into cycle-stamped mux, format and pointer events plus summary fields, and
 * scheduled_sender_timing finds a sender row's payload interval. Both report schedule errors for
 * malformed rows or cycle overflow. receive_row_timing_from_base and ScheduledPayloadTiming::at
 * shift a result analysed at offset zero, and the tests require that to match direct analysis at
 * the shifted offset. MulticastPlan::prepare must run both analyses at offset zero over every row,
 * and the event helpers are checked for which controls may share a cycle and how each type prints.
 */
#include "vessik_exchange/row_timing.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "vessik_exchange/plans.hpp"
#include "vessik_exchange/topology.hpp"

namespace vessik_exchange {
namespace {

using Kind = ReceiveEventKind;
// Top of the 32-bit cycle range; the overflow tests place rows so that their last event lands
// exactly here or one cycle past it.
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// Ordinary receiver row of a 52-word transfer: source, pointer, teardown, closing delay.
constexpr PlanRow ORDINARY_ROW{0x41800003, 0x641c0000, 0x61d80000, 0x64000640, 0x40a00038,
                               0x43a00000, 0,          0,          0};
// Early tile of a 64-item paired receive: source 1, format 54, pointer 56, teardown 65, end 118.
constexpr PlanRow PAIRED_EARLY_ROW{0x41800003, 0x64002000, 0x61A40001, 0x60098000, 0x64022640,
                                   0x61A40000, 0x40A00006, 0x43A00000, 0};
// Late tile of the same pair: no mux controls of its own.
constexpr PlanRow PAIRED_LATE_ROW{0x41800003, 0x61AC0001, 0x60098000, 0x61EC0000, 0x40A00006,
                                  0x43A00000, 0,          0,          0};
// Ordinary source, then a fused send-control pair carrying the teardown and a pointer.
constexpr PlanRow FUSED_PAIR_ROW{0x41800003, 0x641c0000, 0xf54a0109, 0x19015000, 0x43a00000,
                                 0,          0,          0,          0};
// Multicast receiver row with the default receive address 0x50000.
constexpr PlanRow MULTICAST_ROW{0x41800003, 0x64000000, 0x64008640, 0x61814000, 0x40A00007,
                                0x43A00000, 0,          0,          0};

// Asserts that a result failed with a schedule error whose message is exactly text. It accepts any
// result type with has_value() and error(), so receive rows, sender rows, event lists and prepared
// transfers all share it. An ASSERT failure returns only from this helper, so the calling test
// keeps running.
void expect_schedule_error(const auto& result, std::string_view text) {
  ASSERT_FALSE(result.has_value());
  // The template keyword is required because the error's type depends on the auto parameter;
  // streaming the error shows what actually came back.
  EXPECT_TRUE(result.error().template is<ExchangeError::Schedule>()) << result.error();
  EXPECT_EQ(result.error().schedule_message(), text);
}

// The offset moves every cycle field by the same amount, while mode, instruction words and
// pointer_address stay fixed: at offset 1000 the source moves from 113 to 1113 and the horizon
// from 231 to 1231.
TEST(ReceiveRowTiming, AnalysesOrdinaryRowAtAnyOffset) {
  for (const std::uint32_t offset : {0u, 1000u}) {
    // Designated initialisers must name members in declaration order, so this list also follows
    // ReceiveRowTiming's layout; events are listed in cycle order: source, pointer, then teardown.
    const ReceiveRowTiming expected{
        .mode = ReceiveMode::Ordinary,
        .events = {{113 + offset, 0x641c0000, Kind::OrdinarySource},
                   {173 + offset, 0x61d80000, Kind::Pointer},
                   {174 + offset, 0x64000640, Kind::OrdinaryNeutral}},
        .neutral_cycles = 174 + offset,
        .source_cycles = 113 + offset,
        .format_start_cycles = std::nullopt,
        .format_end_cycles = std::nullopt,
        .pointer_cycles = 173 + offset,
        .horizon_cycles = 231 + offset,
        .pointer_address = 0,
    };
    // Streaming the offset names which of the two runs differed.
    EXPECT_EQ(receive_row_timing(ORDINARY_ROW, offset), expected) << "offset " << offset;
  }
}

// The row's fused pair starts at 113, the same cycle as the source, yet both controls it carries
// are stamped 114.
TEST(ReceiveRowTiming, FusedSendControlPairTakesEffectOneCycleAfterItStarts) {
  const auto timing = receive_row_timing(FUSED_PAIR_ROW, 0);
  ASSERT_TRUE(timing.has_value()) << timing.error();
  // The pair splits into two events on one cycle, teardown before pointer; OrdinaryNeutral with
  // Pointer is one of the combinations allowed to share a cycle.
  const std::vector<ReceiveEvent> expected{{113, 0x641c0000, Kind::OrdinarySource},
                                           {114, 0x64000640, Kind::OrdinaryNeutral},
                                           {114, 0x60015000, Kind::Pointer}};
  EXPECT_EQ(timing->events, expected);
  // The address comes from the pointer control inside the pair, not from a separate pointer word.
  EXPECT_EQ(timing->pointer_address, 0x54000u);
  // The horizon ends 43 cycles after the pair starts, later than the controls themselves.
  EXPECT_EQ(timing->horizon_cycles, 113u + 43u);
  EXPECT_EQ(timing->mode, ReceiveMode::Ordinary);
}

TEST(ReceiveRowTiming, AnalysesPairedRows) {
  const auto early = receive_row_timing(PAIRED_EARLY_ROW, 0);
  ASSERT_TRUE(early.has_value()) << early.error();
  const std::vector<ReceiveEvent> early_events{{1, 0x64002000, Kind::PairedSource},
                                               {54, 0x61A40001, Kind::Format},
                                               {56, 0x60098000, Kind::PairedPointer},
                                               {65, 0x64022640, Kind::PairedNeutral},
                                               {118, 0x61A40000, Kind::Format}};
  // Paired rows report the Paired64 mode, and the format events bracket the pointer: start at 54,
  // pointer at 56, end at 118.
  EXPECT_EQ(early->mode, ReceiveMode::Paired64);
  EXPECT_EQ(early->events, early_events);
  EXPECT_EQ(early->source_cycles, 1u);
  EXPECT_EQ(early->neutral_cycles, 65u);
  EXPECT_EQ(early->format_start_cycles, 54u);
  EXPECT_EQ(early->format_end_cycles, 118u);
  EXPECT_EQ(early->pointer_cycles, 56u);
  EXPECT_EQ(early->pointer_address, 0x60000u);
  // The horizon, 125, lies past the last event at 118, so it also counts the closing delay.
  EXPECT_EQ(early->horizon_cycles, 125u);
  EXPECT_EQ(early->paired_format(), 1u);

  // A paired row without a mux source of its own is still accepted.
  const auto late = receive_row_timing(PAIRED_LATE_ROW, 0);
  ASSERT_TRUE(late.has_value()) << late.error();
  EXPECT_EQ(late->mode, ReceiveMode::Paired64);
  // Without mux controls the source and teardown cycles stay empty, yet the format and pointer
  // cycles match the early tile, so both tiles of the pair time their format and pointer alike.
  EXPECT_EQ(late->source_cycles, std::nullopt);
  EXPECT_EQ(late->neutral_cycles, std::nullopt);
  EXPECT_EQ(late->format_start_cycles, 54u);
  EXPECT_EQ(late->pointer_cycles, 56u);
  EXPECT_EQ(late->format_end_cycles, 118u);
  // With no source, the format start is events[0] and the pointer comes second; it is reported as
  // PairedPointer, as in the early tile.
  EXPECT_EQ(late->events[1].kind, Kind::PairedPointer);
}

TEST(ReceiveRowTiming, FusedPairSelectorChoosesFormatOrPointer) {
  // Paired source at 1, fused pair at 1 (controls at 2), format end 1 cycle after the pair.
  constexpr std::uint32_t PAIRED_TEARDOWN = 0x2640u << 18;
  constexpr PlanRow FORMAT_BY_PAIR{0x41800003,           0x64002000, 0xF8000000,
                                   PAIRED_TEARDOWN | 1u, 0x60040000, 0x43A00000};
  const auto format = receive_row_timing(FORMAT_BY_PAIR, 0);
  ASSERT_TRUE(format.has_value()) << format.error();
  EXPECT_EQ(format->mode, ReceiveMode::Paired64);
  // The pair's teardown and format both land at cycle 2, one after the pair starts at 1, and are
  // listed teardown first.
  EXPECT_EQ(format->events[1], (ReceiveEvent{2, 0x64002640, Kind::PairedNeutral}));
  EXPECT_EQ(format->events[2], (ReceiveEvent{2, 0x60040001, Kind::Format}));
  EXPECT_EQ(format->format_start_cycles, 2u);
  EXPECT_EQ(format->format_end_cycles, 3u);

  // Selector clear in a paired row: a pointer, relabelled as the paired one.
  constexpr PlanRow POINTER_BY_PAIR{
      0x41800003, 0x64002000, 0x60040001, 0xF0000000, PAIRED_TEARDOWN | 0x20u,
      0x60040000, 0x43A00000};
  const auto pointer = receive_row_timing(POINTER_BY_PAIR, 0);
  ASSERT_TRUE(pointer.has_value()) << pointer.error();
  EXPECT_EQ(pointer->mode, ReceiveMode::Paired64);
  // The pointer carried by the pair is stamped 3, one cycle after the pair starts, and is
  // relabelled PairedPointer because the row is paired.
  EXPECT_EQ(pointer->events[3], (ReceiveEvent{3, 0x60000020, Kind::PairedPointer}));
  EXPECT_EQ(pointer->pointer_address, 0x80u);
}

// One malformed row and the exact schedule message it must produce.
struct MalformedRow {
  PlanRow row;
  std::string_view text;
};

TEST(ReceiveRowTiming, RejectsMalformedRows) {
  // Cases in order: wrong entry word, a closing delay where the return belongs, a second source, a
  // second teardown, a second pointer, two format starts, two format ends, an unaccepted format
  // value, a format that starts but never ends, a paired source and teardown with no format, an
  // ordinary source without teardown, and a teardown without source.
  const MalformedRow cases[] = {
      {{0x41800002, 0x641c0000, 0x64000640, 0x43a00000}, "receive row entry"},
      {{0x41800003, 0x641c0000, 0x64000640, 0x40a00038}, "receive row return"},
      {{0x41800003, 0x641c0000, 0x64000001, 0x64000640, 0x43a00000}, "multiple receive sources"},
      {{0x41800003, 0x641c0000, 0x64000640, 0x64000640, 0x43a00000}, "multiple receive teardowns"},
      {{0x41800003, 0x641c0000, 0x60000000, 0x60000010, 0x64000640, 0x43a00000},
       "multiple receive pointers"},
      {{0x41800003, 0x60040001, 0x60040002, 0x60040000, 0x43a00000},
       "multiple paired format starts"},
      {{0x41800003, 0x60040001, 0x60040000, 0x60040000, 0x43a00000}, "multiple paired format ends"},
      {{0x41800003, 0x60040003, 0x43a00000}, "paired receive format value"},
      {{0x41800003, 0x64002000, 0x61A40001, 0x60098000, 0x64022640, 0x43A00000},
       "incomplete paired receive format"},
      {{0x41800003, 0x64002000, 0x64022640, 0x43A00000}, "incomplete paired receive format"},
      {{0x41800003, 0x641c0000, 0x61d80000, 0x40a00038, 0x43a00000},
       "incomplete ordinary receive mux"},
      {{0x41800003, 0x61d80000, 0x64000640, 0x43a00000}, "incomplete ordinary receive mux"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the message it expected, so a mismatch in this loop names its case.
    SCOPED_TRACE(c.text);
    expect_schedule_error(receive_row_timing(c.row, 0), c.text);
  }
  // An ordinary row without a pointer is accepted.
  const auto no_pointer =
      receive_row_timing(PlanRow{0x41800003, 0x641c0000, 0x64000640, 0x43a00000}, 0);
  ASSERT_TRUE(no_pointer.has_value()) << no_pointer.error();
  // Both pointer fields stay empty together when the row sets no pointer.
  EXPECT_EQ(no_pointer->pointer_cycles, std::nullopt);
  EXPECT_EQ(no_pointer->pointer_address, std::nullopt);
}

TEST(ReceiveRowTiming, ShiftedBaseEqualsDirectAnalysis) {
  const PlanRow rows[] = {ORDINARY_ROW, PAIRED_EARLY_ROW, PAIRED_LATE_ROW, FUSED_PAIR_ROW,
                          MULTICAST_ROW};
  // The last two offsets put the ordinary row's horizon of 231 cycles, and the paired early row's
  // horizon of 125, exactly at the end of the cycle range, so some shifts just fit and others must
  // overflow.
  const std::uint32_t offsets[] = {0, 1, 113, 4095, 524288, U32_MAX - 231, U32_MAX - 125};
  for (const PlanRow& row : rows) {
    const auto base = receive_row_timing(row, 0);
    ASSERT_TRUE(base.has_value()) << base.error();
    for (const std::uint32_t offset : offsets) {
      const auto direct = receive_row_timing(row, offset);
      const auto shifted = receive_row_timing_from_base(*base, offset);
      // Only success or failure is compared, because the two paths word their overflow
      // differently: direct analysis reports the event horizon, while the shift reports the
      // offset.
      ASSERT_EQ(direct.has_value(), shifted.has_value()) << "offset " << offset;
      if (direct) {
        // Shifting a base analysed at zero must reproduce direct analysis exactly, events
        // included.
        EXPECT_EQ(*shifted, *direct) << "offset " << offset;
      }
    }
  }
}

TEST(ReceiveRowTiming, ReportsCycleOverflow) {
  // The ordinary row ends 231 cycles after its offset.
  const auto last = receive_row_timing(ORDINARY_ROW, U32_MAX - 231);
  ASSERT_TRUE(last.has_value()) << last.error();
  // U32_MAX - 231 + 231 is exactly U32_MAX, the last usable cycle; one more offset cycle
  // overflows.
  EXPECT_EQ(last->horizon_cycles, U32_MAX);
  expect_schedule_error(receive_row_timing(ORDINARY_ROW, U32_MAX - 230),
                        "receive event horizon overflow");
  // The fused pair's controls fall one cycle after the pair starts, before its advance counts.
  constexpr PlanRow PAIR_FIRST{0x41800003, 0xf54a0109, 0x19015000, 0x43a00000};
  // At U32_MAX the controls one cycle after the pair's start already fall past the range; at
  // U32_MAX - 1 they fit, but the pair's own advance still overflows the horizon.
  expect_schedule_error(receive_row_timing(PAIR_FIRST, U32_MAX), "receive event horizon overflow");
  expect_schedule_error(receive_row_timing(PAIR_FIRST, U32_MAX - 1),
                        "receive event horizon overflow");

  const auto base = receive_row_timing(ORDINARY_ROW, 0);
  ASSERT_TRUE(base.has_value());
  // Shifting a base has the same bound but reports it as an offset overflow.
  EXPECT_TRUE(receive_row_timing_from_base(*base, U32_MAX - 231).has_value());
  expect_schedule_error(receive_row_timing_from_base(*base, U32_MAX - 230),
                        "receive offset overflow");
}

// A sender row and the payload interval it must produce at offset zero.
struct SenderCase {
  PlanRow row;
  ScheduledPayloadTiming timing;
};

TEST(ScheduledSenderTiming, FindsPayloadInterval) {
  // Worked check for the second case: 64 words plus one word after a delay of 126 end at 126 + 65
  // = 191. In the third case, the closing delay adds 5 cycles to the payload end at 1, giving a
  // horizon of 6.
  const SenderCase cases[] = {
      // Delay of advance 10, then a three-word SEND.
      {{0x41800003, 0x40A00009, 0x78400001, 0x43A00000}, {10, 13, 13}},
      // 64-word SEND plus a one-word offset SEND after a delay of 126.
      {{0x41800003, 0x40A0007D, 0x7FE00002, 0x70000002, 0x43A00000}, {126, 191, 191}},
      // No leading delay and a closing delay after the payload.
      {{0x41800003, 0x78000002, 0x40A00004, 0x43A00000}, {0, 1, 6}},
      // A SENDPIC before the payload moves time but starts no payload.
      {{0x41800003, 0x70794000, 0x78000002, 0x43A00000}, {4, 5, 5}},
      // A SENDPICP's second word is data, though it reads as a delay of 10 or as the return.
      {{0x41800003, 0xF0000000, 0x40A00009, 0x78400001, 0x43A00000}, {1, 4, 4}},
      {{0x41800003, 0xF0000000, 0x43A00000, 0x78400001, 0x43A00000}, {1, 4, 4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scheduled_sender_timing(c.row, 0), c.timing);
    // At offset 7000 the result must equal the zero-offset timing moved by at(7000); that shift
    // cannot overflow here, so its result is dereferenced.
    EXPECT_EQ(scheduled_sender_timing(c.row, 7000), *c.timing.at(7000));
  }
}

TEST(ScheduledSenderTiming, RejectsMalformedRows) {
  expect_schedule_error(scheduled_sender_timing(PlanRow{0x41800000, 0x78000002, 0x43A00000}, 0),
                        "sender row entry");
  expect_schedule_error(scheduled_sender_timing(PlanRow{0x41800003, 0x78000002}, 0),
                        "sender row return");
  // A SENDPIC moves time but starts no payload, so a row with only that has nothing to place.
  expect_schedule_error(
      scheduled_sender_timing(PlanRow{0x41800003, 0x40A00009, 0x70794000, 0x43A00000}, 0),
      "sender payload");
  // Words after the return are never read.
  expect_schedule_error(
      scheduled_sender_timing(PlanRow{0x41800003, 0x40A00009, 0x43A00000, 0x78000002}, 0),
      "sender payload");
  // Send control 0 moves nothing, so the row has no payload to place.
  expect_schedule_error(scheduled_sender_timing(PlanRow{0x41800003, 0x78400000, 0x43A00000}, 0),
                        "sender send control");
  expect_schedule_error(
      scheduled_sender_timing(PlanRow{0x41800003, 0x7FE00002, 0x70000000, 0x43A00000}, 0),
      "sender send control");
  constexpr PlanRow ROW{0x41800003, 0x78000002, 0x40A00004, 0x43A00000};
  // This row's horizon is 6 cycles, so offset U32_MAX - 6 ends exactly at U32_MAX and U32_MAX - 5
  // overflows.
  EXPECT_EQ(scheduled_sender_timing(ROW, U32_MAX - 6)->horizon, U32_MAX);
  expect_schedule_error(scheduled_sender_timing(ROW, U32_MAX - 5), "sender event horizon overflow");
}

TEST(ScheduledPayloadTiming, ShiftIsChecked) {
  const ScheduledPayloadTiming timing{10, 13, 20};
  EXPECT_EQ(timing.at(5), (ScheduledPayloadTiming{15, 18, 25}));
  // Shifting by U32_MAX - 20 puts the horizon of 20 exactly on U32_MAX; one cycle more overflows,
  // reported with the sender's horizon message.
  EXPECT_EQ(timing.at(U32_MAX - 20), (ScheduledPayloadTiming{U32_MAX - 10, U32_MAX - 7, U32_MAX}));
  expect_schedule_error(timing.at(U32_MAX - 19), "sender event horizon overflow");
}

TEST(MulticastPlan, PrepareAnalysesEveryRowAtOffsetZero) {
  const std::array<std::uint16_t, 2> receivers{274, 1286};
  // The topology builds a multicast plan that carries its route, which prepare needs.
  const MulticastPlan plan = Topology::arvel().multicast(0, receivers, 64, 0).value();
  const auto prepared = plan.prepare();
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  // The prepared transfer holds its own copy of the rows.
  EXPECT_NE(&prepared->rows(), &plan);
  EXPECT_EQ(prepared->rows(), plan);
  // Every row is analysed at offset zero, sender and receivers alike, in receiver order.
  EXPECT_EQ(prepared->sender(), scheduled_sender_timing(plan.sender, 0));
  ASSERT_EQ(prepared->receivers().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(prepared->receivers()[i], receive_row_timing(plan.receivers[i], 0));

  // Rows built by hand have no route, and nothing to place them by.
  expect_schedule_error(MulticastPlan(plan.sender, plan.receivers).prepare(),
                        "transfer without route");
  // The first failing row decides the error: sender first, then receivers in order.
  MulticastPlan broken = plan;
  broken.receivers.push_back({0x41800003, 0x641c0000});
  // Two broken receivers: the earlier one lacks its return and the later one has a bad entry word;
  // the earlier one's error is the one reported.
  broken.receivers.push_back({0x41800000});
  expect_schedule_error(broken.prepare(), "receive row return");
  broken.sender[0] = 0;
  // Once the sender is broken too, its error wins over every receiver's.
  expect_schedule_error(broken.prepare(), "sender row entry");
}

// Two controls placed on one cycle, and whether that pairing is allowed.
struct SharingCase {
  Kind first;
  Kind second;
  bool accepted;
};

TEST(ReceiveEvents, OnlyOrdinaryMuxAndPointerShareACycle) {
  const SharingCase cases[] = {
      {Kind::OrdinarySource, Kind::Pointer, true},
      {Kind::Pointer, Kind::OrdinarySource, true},
      {Kind::OrdinaryNeutral, Kind::Pointer, true},
      {Kind::Pointer, Kind::OrdinaryNeutral, true},
      {Kind::PairedSource, Kind::PairedPointer, false},
      {Kind::Format, Kind::PairedNeutral, false},
      {Kind::OrdinarySource, Kind::OrdinaryNeutral, false},
      {Kind::Pointer, Kind::Pointer, false},
      {Kind::PairedSource, Kind::Pointer, false},
      {Kind::OrdinarySource, Kind::PairedPointer, false},
      {Kind::OrdinaryNeutral, Kind::Format, false},
      {Kind::OutgoingBase, Kind::Pointer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.first) + " with " + to_string(c.second));
    // Both events share cycle 40 and carry no instruction word; only their kinds matter.
    const ReceiveEvent first{40, 0, c.first};
    const ReceiveEvent second{40, 0, c.second};
    EXPECT_EQ(receive_events_can_share_instruction(first, second), c.accepted);
    // A format at 10 and a paired teardown at 41 surround the pair, so only the pair at cycle 40
    // decides validity; mixing ordinary and paired kinds on other cycles is not rejected.
    const std::vector<ReceiveEvent> events{
        {10, 0, Kind::Format}, first, second, {41, 0, Kind::PairedNeutral}};
    const auto valid = validate_receive_events(events);
    if (c.accepted) {
      EXPECT_TRUE(valid.has_value());
    } else {
      expect_schedule_error(valid, "incompatible simultaneous receive controls");
    }
    // On different cycles any two controls are fine.
    EXPECT_FALSE(receive_events_can_share_instruction(first, {41, 0, c.second}));
    const std::vector<ReceiveEvent> apart{first, {41, 0, c.second}};
    EXPECT_TRUE(validate_receive_events(apart).has_value());
  }
  const std::vector<ReceiveEvent> three{
      {5, 0, Kind::OrdinarySource}, {5, 0, Kind::Pointer}, {5, 0, Kind::OrdinaryNeutral}};
  // Source with pointer and pointer with teardown may each share a cycle, but source with teardown
  // may not, so all three on one cycle fail.
  expect_schedule_error(validate_receive_events(three),
                        "incompatible simultaneous receive controls");
  EXPECT_TRUE(validate_receive_events({}).has_value());
  const std::vector<ReceiveEvent> unsorted{
      {5, 0, Kind::OrdinarySource}, {9, 0, Kind::Pointer}, {7, 0, Kind::OrdinaryNeutral}};
  // Event cycles must not decrease; 9 followed by 7 is rejected.
  expect_schedule_error(validate_receive_events(unsorted), "receive event order");
}

TEST(ReceiveEvents, IssueStartLeadsTheControl) {
  // issue_start is the cycle a control must be issued, clamped at zero. A pointer leads by one
  // cycle (20 gives 19), and an outgoing base leads by 13 (20 gives 7, while 10 and 13 give 0).
  EXPECT_EQ((ReceiveEvent{0, 0, Kind::Pointer}.issue_start()), 0u);
  EXPECT_EQ((ReceiveEvent{0, 0, Kind::OutgoingBase}.issue_start()), 0u);
  EXPECT_EQ((ReceiveEvent{10, 0, Kind::OutgoingBase}.issue_start()), 0u);
  EXPECT_EQ((ReceiveEvent{13, 0, Kind::OutgoingBase}.issue_start()), 0u);
  EXPECT_EQ((ReceiveEvent{20, 0, Kind::OutgoingBase}.issue_start()), 7u);
  EXPECT_EQ((ReceiveEvent{20, 0, Kind::Pointer}.issue_start()), 19u);
  EXPECT_EQ((ReceiveEvent{1, 0, Kind::Format}.issue_start()), 0u);
}

TEST(ReceiveEvents, KindClassesAndTextForms) {
  // PairedNeutral is in the xpic class only, paired pointer and format are in the pic class, and
  // OutgoingBase is in neither.
  EXPECT_TRUE(is_xpic(Kind::PairedNeutral));
  EXPECT_FALSE(is_pic(Kind::PairedNeutral));
  EXPECT_TRUE(is_pic(Kind::PairedPointer));
  EXPECT_TRUE(is_pic(Kind::Format));
  EXPECT_FALSE(is_xpic(Kind::OutgoingBase) || is_pic(Kind::OutgoingBase));

  EXPECT_EQ(to_string(ReceiveEvent{113, 1679556608, Kind::OrdinarySource}),
            "ReceiveEvent { cycles: 113, instruction: 1679556608, kind: OrdinarySource }");
  EXPECT_EQ(to_string(ReceiveMode::Paired64), "Paired64");
  EXPECT_EQ(to_string(Kind::OutgoingBase), "OutgoingBase");
  // A value no enumerator names renders as a number instead of stopping the program.
  EXPECT_EQ(to_string(static_cast<Kind>(9)), "ReceiveEventKind(9)");
  EXPECT_EQ(to_string(static_cast<ReceiveMode>(2)), "ReceiveMode(2)");
  EXPECT_EQ(to_string(ScheduledPayloadTiming{10, 13, 20}),
            "ScheduledPayloadTiming { payload_start: 10, payload_end: 13, horizon: 20 }");
  const auto timing =
      receive_row_timing(PlanRow{0x41800003, 0x641c0000, 0x64000640, 0x43a00000}, 0);
  ASSERT_TRUE(timing.has_value());
  std::ostringstream out;
  // Optional fields print as Some(value) or None; with no closing delay the horizon equals the
  // teardown cycle, 114.
  out << *timing;
  EXPECT_EQ(out.str(),
            "ReceiveRowTiming { mode: Ordinary, events: [ReceiveEvent { cycles: 113, instruction: "
            "1679556608, kind: OrdinarySource }, ReceiveEvent { cycles: 114, instruction: "
            "1677723200, kind: OrdinaryNeutral }], neutral_cycles: Some(114), source_cycles: "
            "Some(113), format_start_cycles: None, format_end_cycles: None, pointer_cycles: None, "
            "horizon_cycles: 114, pointer_address: None }");
}

TEST(MulticastPlan, PreparedTransferPrintsItsPlan) {
  const std::array<std::uint16_t, 1> receivers{2};
  const auto prepared = Topology::arvel().multicast(0, receivers, 1, 0).value().prepare();
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  const std::string expected =
      "PreparedTransfer { rows: MulticastPlan { sender: [1098907651, 1084227614, 2013265921, "
      "1134559232, 0, 0, 0, 0, 0], receivers: [[1098907651, 1677721600, 1677723200, 1637957632, "
      "1084227589, 1134559232, 0, 0, 0]], route: Some(TransferRoute { kind: Multicast, source: 0, "
      "receivers: [2], count: 1, reserved: [] }) }, sender: ScheduledPayloadTiming { "
      "payload_start: 31, payload_end: 32, horizon: 32 }, receivers: [ReceiveRowTiming { mode: "
      "Ordinary, events: [ReceiveEvent { cycles: 1, instruction: 1677721600, kind: "
      "OrdinarySource }, ReceiveEvent { cycles: 2, instruction: 1677723200, kind: "
      "OrdinaryNeutral }, ReceiveEvent { cycles: 55, instruction: 1637957632, kind: Pointer }], "
      "neutral_cycles: Some(2), source_cycles: Some(1), format_start_cycles: None, "
      "format_end_cycles: None, pointer_cycles: Some(55), horizon_cycles: 61, pointer_address: "
      "Some(327680) }] }";
  // to_string and operator<< must render a prepared transfer identically, including the rows, the
  // route and every analysed timing.
  EXPECT_EQ(to_string(*prepared), expected);
  std::ostringstream out;
  out << *prepared;
  EXPECT_EQ(out.str(), expected);
}

}  // namespace
}  // namespace vessik_exchange
