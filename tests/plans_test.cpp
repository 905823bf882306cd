/*
 * Checks the planners of the arvel topology and the helpers that edit their rows. Timing is
 * checked by summing instruction advances over planned rows, and error order by feeding requests
 * that break several rules at once. Hand-built rows exercise sender control, address patching,
 * offset shifting and event cycle counting, and each failing case is compared with an untouched
 * copy to show that a refusal writes nothing. Plans are then shown to keep the route they were
 * made for: prepare refuses rows that do not follow it, and each successful planner call logs one
 * event.
 */
#include "vessik_exchange/plans.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support.hpp"
#include "vessik_exchange/event_log.hpp"
#include "vessik_exchange/exchange_words.hpp"
#include "vessik_exchange/row_timing.hpp"
#include "vessik_exchange/topology.hpp"

namespace vessik_exchange {
namespace {

// The opening and closing words of the hand-built rows below.
constexpr std::uint32_t SYNC = 0x41800003u;
constexpr std::uint32_t RET = 0x43A00000u;

using testing_support::arvel;

/// Cycle at which word `index` of `row` ends, counting advances from the first word.
std::uint32_t end_cycle(const PlanRow& row, std::size_t index) {
  // Sums instruction_advance over words 0 to index inclusive, so the result is the cycle at which
  // that word finishes; index 1 gives the advance of the first two words.
  std::uint32_t cycle = 0;
  for (std::size_t i = 0; i <= index; ++i) cycle += instruction_advance(row[i]);
  return cycle;
}

// Returns the first index at or after from whose word satisfies pred. With no match it records a
// non-fatal failure and returns 0, so the test goes on with a meaningless index rather than
// stopping.
std::size_t index_of(const PlanRow& row, bool (*pred)(std::uint32_t), std::size_t from = 0) {
  for (std::size_t i = from; i < row.size(); ++i)
    if (pred(row[i])) return i;
  ADD_FAILURE() << "no matching word in " << row_to_string(row);
  return 0;
}

// Counts around the tail switch (51/52), the teardown growth (53) and the offset SEND (64/65).
TEST(MulticastRows, EveryShapeKeepsTheReceiveTiming) {
  const std::array<std::uint16_t, 2> receivers{274, 900};
  for (const std::uint32_t count : {1u, 2u, 51u, 52u, 53u, 54u, 64u, 65u, 128u, 512u, 4148u}) {
    SCOPED_TRACE(count);
    // Two receivers at offset 7; the counts sit either side of the shape changes listed above.
    const auto plan = arvel().multicast(0, receivers, count, 7);
    ASSERT_TRUE(plan.has_value());

    // The sender pushes exactly `count` words in at most two payload sends and lasts >= 6 cycles.
    std::uint32_t payload = 0;
    std::size_t sends = 0;
    for (const std::uint32_t word : plan->sender) {
      if (!is_payload_send(word)) continue;
      payload += instruction_advance(word);
      ++sends;
    }
    EXPECT_EQ(payload, count);
    // More than 64 words need a second payload send: 65 gives two, 64 one.
    EXPECT_EQ(sends, count > 64 ? 2u : 1u);
    EXPECT_GE(plan_event_cycles(plan->sender).value(), 6u);
    // End of the word before the first SEND, that is, the cycle at which the SEND issues.
    const std::uint32_t send_cycle = end_cycle(plan->sender, index_of(plan->sender, is_send) - 1);

    for (std::size_t r = 0; r < receivers.size(); ++r) {
      const PlanRow& row = plan->receivers[r];
      const std::uint32_t receiver = arvel().physical(receivers[r]).value();
      // Two cycles per block of 64 physical tiles: physical tile 130 gives phase 4.
      const std::uint32_t phase = (receiver / 64) * 2;
      // End of the receiver row's second word, the selection cycle.
      const std::uint32_t selected = end_cycle(row, 1);
      // Selection lands mux_time + 1 cycles after the SEND issues.
      EXPECT_EQ(std::int64_t{selected} - send_cycle, std::int64_t{time_to_mux(0, receiver)} + 1);
      // The pointer write ends 52 + phase cycles after the selection, in both tail forms.
      EXPECT_EQ(end_cycle(row, index_of(row, is_delay_pic)), selected + 52 + phase);
      // Searched from word 2, past the words that make the selection.
      const std::size_t teardown = index_of(row, is_neutral_mux_teardown, 2);
      // The teardown follows the last word: `count` cycles after the selection for short
      // transfers, after the pointer write plus the words beyond 52 for long ones.
      const std::uint32_t torn_down = end_cycle(row, teardown);
      // Count 51 tears down at selected + 51. From 52 on, the words beyond 52 are added to the
      // pointer write's end, at least one: counts 52 and 53 both give selected + 52 + phase + 1,
      // count 100 gives selected + 52 + phase + 48.
      if (count <= 51) {
        EXPECT_EQ(torn_down, selected + count);
      } else {
        EXPECT_EQ(torn_down, selected + 52 + phase + std::max(count, 53u) - 52);
      }
    }
  }
}

TEST(MulticastRows, StartCycleLimits) {
  const std::array<std::uint16_t, 1> one{274};
  // Offset 4072 is the latest start for one receiver: the sender's second word is delay(4094), and
  // the 12-bit field from bit 14 of the receiver's second word holds 4095 - 23 = 4072.
  const auto latest = arvel().multicast(0, one, 1, 4072);
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->sender[1], delay(4094));
  EXPECT_EQ(latest->receivers[0][1] >> 14 & 0xFFFu, 4095u - 23u);

  const auto start = ExchangeError::schedule("multicast start cycle");
  EXPECT_EQ(arvel().multicast(0, one, 1, 4073).error(), start);
  EXPECT_EQ(arvel().multicast(0, one, 1, UINT32_MAX).error(), start);

  // Tile 100 needs its mux 49 cycles after the SEND, tile 900 34 cycles before it.
  const std::array<std::uint16_t, 2> spread{900, 100};
  // 4012 is the last offset this spread accepts; at 4013 the error is the receive cycle, not the
  // start cycle.
  EXPECT_TRUE(arvel().multicast(736, spread, 1, 4012).has_value());
  EXPECT_EQ(arvel().multicast(736, spread, 1, 4013).error(),
            ExchangeError::schedule("multicast receive cycle"));
}

// Checks run in a fixed order: count first, even for a tile sending to itself; then a repeated
// tile, even when both ends are out of range as with 2000 to 2000; then the sender's range before
// the receiver's. Counts 1 and 4148 are the accepted extremes.
TEST(PlanErrors, PointToPointReportsInOrder) {
  struct Case {
    std::uint16_t sender;
    std::uint16_t receiver;
    std::uint32_t count;
    ExchangeError error;
  };
  const Case cases[] = {
      {0, 1, 0, ExchangeError::count(0)},
      {0, 1, 4149, ExchangeError::count(4149)},
      {5, 5, 0, ExchangeError::count(0)},
      {5, 5, 1, ExchangeError::duplicate_tile()},
      {2000, 2000, 1, ExchangeError::duplicate_tile()},
      {2000, 3000, 1, ExchangeError::tile(2000)},
      {0, 3000, 1, ExchangeError::tile(3000)},
  };
  for (const auto& c : cases) {
    const auto plan = arvel().point_to_point(c.sender, c.receiver, c.count);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.error) << c.sender << " -> " << c.receiver << " x" << c.count;
  }
  EXPECT_TRUE(arvel().point_to_point(0, 1, 1).has_value());
  EXPECT_TRUE(arvel().point_to_point(0, 1, 4148).has_value());
}

// The multicast order is count, then sender tile, then receiver set, then start cycle: an empty
// set, the source alone, repeated receivers and one out of range are all receiver set errors, and
// repeated receivers at offset 5000 still report the set before the start cycle.
TEST(PlanErrors, MulticastReportsInOrder) {
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    std::uint32_t offset;
    ExchangeError error;
  };
  const Case cases[] = {
      {2000, {}, 0, 0, ExchangeError::count(0)},
      {0, {1}, 4149, 0, ExchangeError::count(4149)},
      {2000, {}, 1, 0, ExchangeError::tile(2000)},
      {2000, {1}, 1, 0, ExchangeError::tile(2000)},
      {0, {}, 1, 0, ExchangeError::receiver_set()},
      {0, {0}, 64, 0, ExchangeError::receiver_set()},
      {0, {1, 1}, 1, 0, ExchangeError::receiver_set()},
      {0, {0, 0, 274}, 64, 0, ExchangeError::receiver_set()},
      {0, {2000}, 1, 0, ExchangeError::receiver_set()},
      {0, {274, 1472}, 1, 0, ExchangeError::receiver_set()},
      {0, {1, 1}, 1, 5000, ExchangeError::receiver_set()},
      {0, {274}, 1, 5000, ExchangeError::schedule("multicast start cycle")},
  };
  for (const auto& c : cases) {
    const auto plan = arvel().multicast(c.sender, c.receivers, c.count, c.offset);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.error) << testing::PrintToString(c.receivers);
  }
}

// Control 7 replaces the 3 at the end of the third and fourth words and leaves the rest, the idle
// pair included, unchanged; for a pair that moves payload the control goes into its first word
// while its second stays as it was.
TEST(SenderControl, SwitchesEveryPayloadSend) {
  PlanRow row{SYNC, 0x40A0001E, 0x7FE00003, 0x77EF8003, 0xF0EA00A0, 0x19015000, RET, 0, 0};
  ASSERT_TRUE(set_sender_control(row, 7).has_value());
  // The SENDPICP with no direction moves no payload and keeps its control.
  EXPECT_EQ(row,
            (PlanRow{SYNC, 0x40A0001E, 0x7FE00007, 0x77EF8007, 0xF0EA00A0, 0x19015000, RET, 0, 0}));
  PlanRow pair{SYNC, 0xF0EA00A1, 0x19015000, RET, 0, 0, 0, 0, 0};
  ASSERT_TRUE(set_sender_control(pair, 6).has_value());
  EXPECT_EQ(pair[1], 0xF0EA00A6u);
  EXPECT_EQ(pair[2], 0x19015000u);
}

// Controls 0 and 8 are refused with "send control", and a row with no payload send with "sender
// payload"; each failing row is compared with its original to show nothing was written.
TEST(SenderControl, FailuresLeaveTheRowUnchanged) {
  const PlanRow sender{SYNC, 0x78400001, RET, 0, 0, 0, 0, 0, 0};
  for (const std::uint8_t control : {std::uint8_t{0}, std::uint8_t{8}}) {
    PlanRow row = sender;
    EXPECT_EQ(set_sender_control(row, control).error(), ExchangeError::schedule("send control"));
    EXPECT_EQ(row, sender);
  }
  const PlanRow receiver{SYNC, 0x64000000, 0xF0EA00A0, 0x19015000, RET, 0, 0, 0, 0};
  PlanRow row = receiver;
  EXPECT_EQ(set_sender_control(row, 5).error(), ExchangeError::schedule("sender payload"));
  EXPECT_EQ(row, receiver);
}

TEST(PlanEventCycles, CountsPairsOnceAndRejectsOverflow) {
  // SENDPICP of 43 words: its control word adds nothing.
  const std::vector<std::uint32_t> pair{SYNC, 0x40A00004, 0xF54A0109, 0x19015000, RET};
  // The SENDPICP counts its 43 cycles once, on top of 5 for the rest of the row.
  EXPECT_EQ(plan_event_cycles(pair).value(), 5u + 43u);
  const std::vector<std::uint32_t> patchable{1, SYNC, 0x641C0000, RET};
  EXPECT_EQ(plan_event_cycles(patchable).value(), 113u);
  // An empty row counts zero cycles.
  EXPECT_EQ(plan_event_cycles(std::vector<std::uint32_t>{}).value(), 0u);

  // 8191 of the longest delay, each 0x80000 cycles, total 8191 × 524288 = 4294443008, which still
  // fits in 32 bits; an 8192nd would make 2^32 and is refused as overflow.
  const std::vector<std::uint32_t> longest(8191, delay(0x7FFFF));
  EXPECT_EQ(plan_event_cycles(longest).value(), 8191u * 0x80000u);
  std::vector<std::uint32_t> too_long = longest;
  too_long.push_back(delay(0x7FFFF));
  EXPECT_EQ(plan_event_cycles(too_long).error(),
            ExchangeError::schedule("plan event horizon overflow"));
}

// Counts from 1 to 4148 are valid; primitive_sender_row checks its count the same way, then its
// other operands, each with its own error.
TEST(PrimitiveRows, RejectOperandsTheSendCannotHold) {
  EXPECT_TRUE(validate_count(1).has_value());
  EXPECT_TRUE(validate_count(4148).has_value());
  EXPECT_EQ(validate_count(0).error(), ExchangeError::count(0));
  EXPECT_EQ(validate_count(4149).error(), ExchangeError::count(4149));
  EXPECT_EQ(primitive_sender_row(1, 8, -1).error(),
            ExchangeError::schedule("send instruction operand"));
  // Operands a caller passes through from elsewhere are refused as errors, not stops.
  EXPECT_EQ(primitive_sender_row(0, 1, -1).error(), ExchangeError::count(0));
  EXPECT_EQ(primitive_sender_row(4149, 1, -1).error(), ExchangeError::count(4149));
  EXPECT_EQ(primitive_sender_row(4, 1, -2).error(), ExchangeError::schedule("sender delay"));
  EXPECT_EQ(primitive_sender_row(4, 0, 0).error(), ExchangeError::schedule("send direction"));
  EXPECT_EQ(primitive_sender_row(4, 1, 0x80000).error(), ExchangeError::schedule("sender delay"));
  // Closing delay only while 4 - delay - count >= 0.
  EXPECT_EQ(primitive_sender_row(4, 2, 0).value(),
            (PlanRow{SYNC, delay(0), 0x78600002, delay(0), RET, 0, 0, 0, 0}));
  EXPECT_EQ(primitive_sender_row(4, 2, 1).value(),
            (PlanRow{SYNC, delay(1), 0x78600002, RET, 0, 0, 0, 0, 0}));
}

// Each refused case breaks one field at its first out-of-range value: count 0 or 4149, phase 77,
// word address 0x40000.
TEST(PrimitiveRows, ReceiverTailRefusesWhatItsFieldsCannotHold) {
  const struct {
    std::uint32_t count;
    std::uint32_t phase;
    std::uint32_t address;
    ExchangeError error;
  } refused[] = {
      {0, 0, 0x14000, ExchangeError::count(0)},
      {4149, 0, 0x14000, ExchangeError::count(4149)},
      {64, 77, 0x14000, ExchangeError::schedule("receiver phase")},
      {64, 0, 0x40000, ExchangeError::schedule("receive word address")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(::testing::Message() << c.count << ", " << c.phase << ", " << c.address);
    EXPECT_EQ(ordinary_receiver_tail(c.count, c.phase, c.address).error(), c.error);
  }
  // The largest operands still fit: both tail shapes, the widest phase, the last address.
  for (const std::uint32_t count : {1u, 51u, 52u, 4148u}) {
    // Counts 51 and 52 straddle the change of tail shape, and phase 76 and address 0x3FFFF are the
    // largest accepted; word 3 is RET in every shape.
    const auto tail = ordinary_receiver_tail(count, 76, 0x3FFFF);
    ASSERT_TRUE(tail.has_value()) << count;
    EXPECT_EQ((*tail)[3], RET);
  }
}

// As the check below reads it, word 1 holds an 18-bit field from bit 3, scaled by 4 when bit 2 is
// clear and by 8 when set: the narrow row reaches 0x3FFFF × 4 = 0xFFFFC and the wide one 0x3FFFF ×
// 8 = 0x1FFFF8. One step beyond, or an address that is not a multiple of the scale (0x50002,
// 0x50004), is refused.
TEST(SenderPatching, RejectsAddressesTheFieldCannotHold) {
  const PlanRow narrow{SYNC, 0x78400001, RET, 0, 0, 0, 0, 0, 0};
  const PlanRow wide{SYNC, 0x78400005, RET, 0, 0, 0, 0, 0, 0};
  struct Case {
    const PlanRow* row;
    std::uint32_t address;
    bool accepted;
  };
  const Case cases[] = {
      {&narrow, 0xFFFFC, true}, {&narrow, 0x100000, false}, {&narrow, 0x50002, false},
      {&wide, 0x1FFFF8, true},  {&wide, 0x200000, false},   {&wide, 0x50004, false},
  };
  for (const auto& c : cases) {
    PlanRow row = *c.row;
    const auto patched = patch_sender_address(row, c.address);
    EXPECT_EQ(patched.has_value(), c.accepted) << std::hex << c.address;
    if (c.accepted) {
      EXPECT_EQ(((row[1] >> 3) & 0x3FFFFu) << ((row[1] & 4u) != 0 ? 3 : 2), c.address);
    } else {
      EXPECT_EQ(patched.error(), ExchangeError::address(c.address));
      // A refused address leaves the row as it was.
      EXPECT_EQ(row, *c.row);
    }
  }

  // A row without a send has no payload address, so the address is refused.
  PlanRow receiver{SYNC, 0x61994000, RET, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(patch_sender_address(receiver, 0x50000).error(), ExchangeError::address(0x50000));
  // A SENDPICP without a direction has no payload address to patch.
  std::uint32_t idle_pair = 0xF0EA00A0;
  EXPECT_EQ(patch_sender_instruction(idle_pair, 0x50000).error(), ExchangeError::address(0x50000));
  EXPECT_EQ(idle_pair, 0xF0EA00A0u);
}

// Only the first word that carries a receive address takes the new one; later address words keep
// theirs, and words with selector 1 are passed over.
TEST(ReceiverPatching, PatchesTheFirstReceiveAddressOnly) {
  struct Case {
    PlanRow before;
    PlanRow after;
  };
  const Case cases[] = {
      // The pair's control word takes the address; the later PIC delay keeps its own.
      {{SYNC, 0xF0EA00A1, 0x19015000, 0x61994000, RET, 0, 0, 0, 0},
       {SYNC, 0xF0EA00A1, 0x19014C20, 0x61994000, RET, 0, 0, 0, 0}},
      // A pair carrying a format control (selector 1) is skipped with its control word.
      {{SYNC, 0xF8EA00A1, 0x19015000, 0x61994000, RET, 0, 0, 0, 0},
       {SYNC, 0xF8EA00A1, 0x19015000, 0x61994C20, RET, 0, 0, 0, 0}},
      // Format PIC delays (selector 1) are not addresses.
      {{SYNC, 0x61AC0001, 0x60098000, RET, 0, 0, 0, 0, 0},
       {SYNC, 0x61AC0001, 0x60094C20, RET, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    PlanRow row = c.before;
    ASSERT_TRUE(patch_receiver_address(row, 0x53080).has_value()) << row_to_string(c.before);
    EXPECT_EQ(row, c.after);
  }
}

// Each failure is compared with the original row to show the patch wrote nothing before refusing.
TEST(ReceiverPatching, FailuresLeaveTheRowUnchanged) {
  struct Case {
    PlanRow row;
    std::uint32_t address;
    ExchangeError error;
  };
  // A SENDPICP first word sits in the last slot, so its second word is missing.
  const PlanRow truncated{SYNC,       0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000,
                          0x40A00000, 0x40A00000, RET,        0xF0EA00A1};
  const Case cases[] = {
      {truncated, 0x53080, ExchangeError::schedule("truncated SENDPICP payload")},
      // The address is checked before the row is scanned.
      {truncated, 0x53082, ExchangeError::address(0x53082)},
      {{SYNC, 0x61AC0001, 0x64000640, RET, 0, 0, 0, 0, 0},
       0x53080,
       ExchangeError::address(0x53080)},
      {{SYNC, 0x61994000, RET, 0, 0, 0, 0, 0, 0}, 0x100000, ExchangeError::address(0x100000)},
  };
  for (const auto& c : cases) {
    PlanRow row = c.row;
    EXPECT_EQ(patch_receiver_address(row, c.address).error(), c.error);
    EXPECT_EQ(row, c.row);
  }
}

// Groups start at each outgoing SEND and hold it with the SENDPICP words that follow it before the
// next SEND; each entry's first number is the word index, 0 and 1 then 3 and 6 here.
TEST(SenderAddressGroups, SplitAtEachSendAndRejectMisplacedPairs) {
  const std::vector<std::uint32_t> two_sends{0x782A0003, 0xF0EA00A3, 0x19015000,
                                             0x782A0403, 0xF0000000, 0x19000000,
                                             0xF0EA04A3, 0x19015000, RET};
  const std::vector<SenderAddressGroup> expected{{{0, 0}, {1, 80}}, {{3, 0}, {6, 80}}};
  EXPECT_EQ(sender_address_instruction_groups(two_sends).value(), expected);

  // A pair that moves no payload needs no source.
  const std::vector<std::uint32_t> idle_first{0xF0EA00A0, 0x19015000, 0x782A0003, RET};
  // The idle pair before the SEND is left out, so the only group starts at index 2.
  EXPECT_EQ(sender_address_instruction_groups(idle_first).value(),
            (std::vector<SenderAddressGroup>{{{2, 0}}}));

  // Two payload-moving pairs in the wrong place, each refused with its own schedule error.
  const std::vector<std::uint32_t> pair_first{0xF0EA00A3, 0x19015000, 0x782A0003, RET};
  EXPECT_EQ(sender_address_instruction_groups(pair_first).error(),
            ExchangeError::schedule("SENDPICP precedes initial outgoing SEND"));
  const std::vector<std::uint32_t> pair_below{0x782A0403, 0xF0EA00A3, 0x19015000, RET};
  EXPECT_EQ(sender_address_instruction_groups(pair_below).error(),
            ExchangeError::schedule("SENDPICP precedes outgoing source"));
}

// offset_plan inserts delay words right after the SYNC and moves the rest down into the zero words
// after RET: 0x80000 cycles and 1 cycle each take one word, and 4 × 0x80000 takes four, filling
// the four zeros in front of the kept trailing words.
TEST(OffsetPlan, ErrorsAndBoundaries) {
  const PlanRow sender{SYNC, 0x78400001, RET, 0, 0, 0, 0, 0, 0};
  PlanRow exact = sender;
  ASSERT_TRUE(offset_plan(exact, 0x80000).has_value());
  EXPECT_EQ(exact, (PlanRow{SYNC, 0x40A7FFFF, 0x78400001, RET, 0, 0, 0, 0, 0}));
  PlanRow single = sender;
  ASSERT_TRUE(offset_plan(single, 1).has_value());
  EXPECT_EQ(single, (PlanRow{SYNC, 0x40A00000, 0x78400001, RET, 0, 0, 0, 0, 0}));
  PlanRow trailing{SYNC, 0x78400001, RET, 0, 0, 0, 0, 0xF0000000, 0x15000};
  ASSERT_TRUE(offset_plan(trailing, 4 * 0x80000).has_value());
  EXPECT_EQ(trailing, (PlanRow{SYNC, 0x40A7FFFF, 0x40A7FFFF, 0x40A7FFFF, 0x40A7FFFF, 0x78400001,
                               RET, 0xF0000000, 0x15000}));

  struct Case {
    PlanRow row;
    std::uint32_t cycles;
    ExchangeError error;
  };
  const PlanRow full{SYNC, 1, 2, 3, 4, 5, 6, 7, RET};
  // The range error gives the shift asked for and the largest the row can take, 0x80000 per zero
  // word after RET: none for full, and six for sender, so 6 × 0x80000 = 3145728 against
  // UINT32_MAX.
  const Case cases[] = {
      {{1, SYNC, 0x641C0000, RET, 0, 0, 0, 0, 0}, 1, ExchangeError::schedule("plan offset entry")},
      {{SYNC, 0x78400001, 0, 0, 0, 0, 0, 0, 0}, 1, ExchangeError::schedule("plan offset return")},
      {full, 1, ExchangeError::plan_offset_range(1, 0)},
      // Only zero words after the return make room: the rest are kept, here the second word
      // of a SENDPICP that a shift would have cut from its first.
      {{SYNC, 0x78400001, RET, 0, 0, 0, 0, 0xF0000000, 0x15000},
       5 * 0x80000,
       ExchangeError::plan_offset_range(5 * 0x80000, 4 * 0x80000)},
      {sender, UINT32_MAX, ExchangeError::plan_offset_range(UINT32_MAX, 6u * 0x80000u)},
  };
  for (const auto& c : cases) {
    PlanRow row = c.row;
    // A refused shift leaves the row intact.
    EXPECT_EQ(offset_plan(row, c.cycles).error(), c.error);
    EXPECT_EQ(row, c.row);
    // No shift is always accepted, whatever the row holds.
    EXPECT_TRUE(offset_plan(row, 0).has_value());
    EXPECT_EQ(row, c.row);
  }
}

// Rows print in decimal, padded to nine words, followed by the route the planner attached.
TEST(PlanText, RendersRowsInDecimal) {
  const auto plan = arvel().point_to_point(0, 1286, 3).value();
  EXPECT_EQ(to_string(plan),
            "Plan { sender: [1098907651, 1084227718, 2017460225, 1134559232, 0, 0, 0, 0, 0], "
            "receiver: [1, 1098907651, 1679556608, 1677755968, 1635778560, 1084227591, "
            "1134559232, 0, 0], route: Some(TransferRoute { kind: PointToPoint, source: 0, "
            "receivers: [1286], count: 3, reserved: [] }) }");
  const std::array<std::uint16_t, 1> one{100};
  const auto multicast = arvel().multicast(736, one, 1, 0).value();
  std::ostringstream out;
  out << multicast;
  // Streaming and to_string give the same text.
  EXPECT_EQ(out.str(), to_string(multicast));
  EXPECT_EQ(out.str().rfind("MulticastPlan { sender: [1098907651, 2013265922, ", 0), 0u);
  EXPECT_NE(out.str().find(", receivers: [[1098907651, "), std::string::npos);
  const std::string_view route_text =
      "]], route: Some(TransferRoute { kind: Multicast, source: 736, receivers: [100], count: 1, "
      "reserved: [] }) }";
  EXPECT_TRUE(out.str().ends_with(route_text)) << out.str();
  // Rows built by hand have no route.
  EXPECT_EQ(to_string(MulticastPlan({1, 2}, {})),
            "MulticastPlan { sender: [1, 2, 0, 0, 0, 0, 0, 0, 0], receivers: [], route: None }");
  EXPECT_EQ(row_to_string(std::vector<std::uint32_t>{1, 2}), "[1, 2]");
}

/// `plan` with the rows of `other` in place of its own.
MulticastPlan with_rows_of(MulticastPlan plan, const MulticastPlan& other) {
  // Keeps plan's route but takes the other plan's rows, giving rows that may not follow that
  // route.
  plan.sender = other.sender;
  plan.receivers = other.receivers;
  return plan;
}

// prepare checks that the rows are those the route describes, allowing address patches and a delay
// applied to every row alike.
TEST(MulticastPlan, PrepareRefusesRowsThatDoNotFollowTheRoute) {
  const Topology topology = arvel();
  const auto multicast = [&](std::uint16_t source, std::vector<std::uint16_t> receivers,
                             std::uint32_t count) {
    return topology.multicast(source, receivers, count, 0).value();
  };
  const auto paired = [&](std::uint16_t source, std::vector<std::uint16_t> receivers) {
    return topology.paired_multicast(source, receivers, 5).value();
  };
  const MulticastPlan plan = multicast(0, {274, 5}, 64);
  const MulticastPlan pair_plan = paired(669, {521, 520, 248, 249});
  // Rows delayed together keep their relative timing; only a receive delayed alone is late.
  MulticastPlan shifted = plan;
  // Delaying the sender and every receiver by the same 7 cycles keeps their relative timing.
  ASSERT_TRUE(offset_plan(shifted.sender, 7));
  for (PlanRow& row : shifted.receivers) ASSERT_TRUE(offset_plan(row, 7));
  MulticastPlan late = plan;
  // One receiver alone delayed by a cycle; the same is done to the third receiver of the paired
  // plan.
  ASSERT_TRUE(offset_plan(late.receivers[1], 1));
  MulticastPlan pair_late = pair_plan;
  ASSERT_TRUE(offset_plan(pair_late.receivers[2], 1));
  MulticastPlan patched = plan;
  ASSERT_TRUE(patch_receiver_address(patched.receivers[0], 0x60000));
  MulticastPlan pair_swapped = pair_plan;
  // The first two paired receive rows swapped.
  std::swap(pair_swapped.receivers[0], pair_swapped.receivers[1]);

  struct Case {
    std::string_view name;
    MulticastPlan plan;
    bool accepted;
  };
  const Case cases[] = {
      {"as planned", plan, true},
      {"addresses patched", patched, true},
      {"all rows delayed alike", shifted, true},
      {"paired as planned", pair_plan, true},
      {"rows of other receivers", with_rows_of(plan, multicast(0, {6, 7}, 64)), false},
      {"rows in another order", with_rows_of(plan, multicast(0, {5, 274}, 64)), false},
      {"rows of another source", with_rows_of(plan, multicast(1, {274, 5}, 64)), false},
      {"one receiver row too few", with_rows_of(plan, multicast(0, {274}, 64)), false},
      {"one receiver row too many", with_rows_of(plan, multicast(0, {274, 5, 6}, 64)), false},
      {"one word more", with_rows_of(plan, multicast(0, {274, 5}, 65)), false},
      {"one receive delayed", late, false},
      {"ordinary rows on a paired route",
       with_rows_of(pair_plan, multicast(669, {521, 520, 248, 249}, 5)), false},
      {"paired rows of another source", with_rows_of(pair_plan, paired(668, {521, 520, 248, 249})),
       false},
      {"paired rows of a pair swapped", pair_swapped, false},
      {"one paired receive delayed", pair_late, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ways of preparing, copying the rows and moving them, check the route.
    for (auto prepared : {c.plan.prepare(), MulticastPlan(c.plan).prepare()}) {
      if (c.accepted) {
        ASSERT_TRUE(prepared) << prepared.error();
        // An accepted plan gives its rows back unchanged.
        EXPECT_EQ(prepared->rows(), c.plan);
      } else {
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error(), ExchangeError::schedule("route does not match rows"));
      }
    }
  }

  // A point-to-point plan, prepared by its topology, is checked the same way.
  auto point = topology.point_to_point(0, 1286, 3).value();
  ASSERT_TRUE(topology.prepare(point));
  // The sender row of source 5 under a route from source 0.
  point.sender = topology.point_to_point(5, 1286, 3).value().sender;
  const auto mismatched = topology.prepare(point);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error(), ExchangeError::schedule("route does not match rows"));
  // A Plan built from rows alone has no route, and prepare refuses it.
  EXPECT_EQ(topology.prepare(Plan(point.sender, point.receiver)).error(),
            ExchangeError::schedule("transfer without route"));
}

// Routes and prepared transfers come only from the planners and `prepare`.
static_assert(!std::is_default_constructible_v<TransferRoute>);
// PreparedTransfer cannot be built from a plan pointer and timings directly, and neither plan type
// is an aggregate, so rows and route can only be put together through their constructors.
static_assert(!std::is_default_constructible_v<PreparedTransfer>);
static_assert(!std::is_constructible_v<PreparedTransfer, std::shared_ptr<const MulticastPlan>,
                                       ScheduledPayloadTiming, std::vector<ReceiveRowTiming>>);
static_assert(!std::is_aggregate_v<MulticastPlan> && !std::is_aggregate_v<Plan>);

// Each successful planner call logs one event under target vessik_exchange with its request
// fields, and the two failing calls log nothing, so exactly two events are captured.
TEST(PlanEvents, BuildersReportTheirRequest) {
  testing_support::CapturingEventSink sink;
  ASSERT_TRUE(arvel().point_to_point(0, 1286, 3).has_value());
  const std::array<std::uint16_t, 2> receivers{274, 1286};
  ASSERT_TRUE(arvel().multicast(0, receivers, 64, 5).has_value());
  // Failed requests report nothing.
  EXPECT_FALSE(arvel().point_to_point(0, 0, 3).has_value());
  EXPECT_FALSE(arvel().multicast(0, std::span<const std::uint16_t>{}, 64, 0).has_value());

  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "vessik_exchange");
  EXPECT_EQ(events[0].message, "assembled point-to-point exchange");
  EXPECT_EQ(events[0].fields, (std::vector<EventField>{{"sender_logical", std::uint64_t{0}},
                                                       {"receiver_logical", std::uint64_t{1286}},
                                                       {"count", std::uint64_t{3}}}));
  EXPECT_EQ(events[1].target, "vessik_exchange");
  EXPECT_EQ(events[1].message, "assembled multicast exchange");
  // The multicast receivers are logged as one text list, and the offset as schedule_offset.
  EXPECT_EQ(events[1].fields,
            (std::vector<EventField>{{"sender_logical", std::uint64_t{0}},
                                     {"receiver_logical", std::string("[274, 1286]")},
                                     {"count", std::uint64_t{64}},
                                     {"schedule_offset", std::uint64_t{5}}}));
}

}  // namespace
}  // namespace vessik_exchange
