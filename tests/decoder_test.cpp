/*
 * Unit tests for the exchange-word decoder. Each test hands `decode_operation` a vector of words
 * and an offset. The decoder returns the operation it read, the cycles that operation takes and
 * how many words it consumed, or a `Schedule` error. The tests check those results against
 * hand-built words, against the library's own encoders, and against the text that `to_string`
 * renders. Local helpers build the two send-with-control forms bit by bit, so the tests can place
 * selectors and values directly.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vessik_exchange/diagnostics.hpp"
#include "vessik_exchange/exchange_words.hpp"
#include "vessik_exchange/scalar_words.hpp"

namespace vessik_exchange::diagnostic {
namespace {

using Words = std::vector<std::uint32_t>;

// Builds a PIC control with a raw value, so expected operations can be written without an encoder.
IncomingControl pic(std::uint32_t value) {
  return {IncomingControlStream::Pic, value};
}
IncomingControl xpic(std::uint32_t value) {
  return {IncomingControlStream::Xpic, value};
}

// SENDPIC: one control, selector 0/1 for XPIC and 2/3 for PIC.
std::uint32_t send_control_word(std::uint32_t count, std::uint32_t selector, std::uint32_t value) {
  // `count` is the real word count, stored minus one from bit 21. The selector sits from bit 18
  // and the value is kept to 18 bits. For example, (1, 1, 0x640) gives 0x70100000 | 1<<18 | 0x640
  // = 0x70140640.
  return 0x70100000u | (count - 1) << 21 | selector << 18 | (value & 0x3FFFFu);
}

// SENDPICP: the PIC selector travels in bit 27 of the first word.
Words send_control_pair(std::uint32_t count, std::uint32_t word_address, std::uint32_t send_control,
                        std::uint32_t xpic_value, std::uint32_t pic_value) {
  // Bit 18 of the PIC value cannot fit in the second word's low 18 bits, so it moves to bit 27 of
  // the first word. The second word carries the XPIC value above bit 18 and the PIC value's low 18
  // bits. With pic_value 0x40001, bit 27 is set and the second word ends in 0x00001.
  return {0xF0000000u | ((pic_value >> 18) & 1u) << 27 | (count - 1) << 21 | word_address << 3 |
              send_control,
          xpic_value << 18 | (pic_value & 0x3FFFFu)};
}

// One expected decode: the words fed in, the exact `to_string` text, the cycles the operation
// takes and the number of words read.
struct DecodeCase {
  Words words;
  const char* rendering;
  std::uint32_t cycles;
  std::size_t consumed;
};

TEST(DecodeOperation, DecodesEveryFormAndRendersIt) {
  // The first case traces as follows. From 0xF54A0109, bits 21..26 hold 42, giving 43 words. Bits
  // 3..20 hold 81953 and the low bits hold send control 1. The second word 0x19015000 splits into
  // XPIC 0x640 (1600) above bit 18 and PIC 0x15000 (86016) below.
  const DecodeCase cases[] = {
      // The second word would read as a set-immediate on its own.
      {{0xF54A0109u, 0x19015000u},
       "Send { encoding: PicPair, words: 43, raw_operand: 81953, send_control: Some(1), controls: "
       "[IncomingControl { stream: Xpic, value: 1600 }, IncomingControl { stream: Pic, value: "
       "86016 }] }",
       43,
       2},
      {{0x782A03CBu},
       "Send { encoding: Explicit, words: 2, raw_operand: 82041, send_control: Some(3), controls: "
       "[] }",
       2,
       1},
      {{0x70A04322u},
       "Send { encoding: Offset, words: 70, raw_operand: 100, send_control: Some(2), controls: [] "
       "}",
       70,
       1},
      {{0x70700640u},
       "Send { encoding: Pic, words: 4, raw_operand: 1600, send_control: None, controls: "
       "[IncomingControl { stream: Xpic, value: 1600 }] }",
       4,
       1},
      {{0x70FC0001u},
       "Send { encoding: Pic, words: 8, raw_operand: 1, send_control: None, controls: "
       "[IncomingControl { stream: Pic, value: 262145 }] }",
       8,
       1},
      // XPIC selector 1 with value bits 13..17 set: those bits stay out of the control value.
      {{0x7037E005u},
       "Send { encoding: Pic, words: 2, raw_operand: 253957, send_control: None, controls: "
       "[IncomingControl { stream: Xpic, value: 8197 }] }",
       2,
       1},
      {{0x433080A7u}, "WriteBase { incoming: false, register: 3 }", 13, 1},
      {{0x435080A4u}, "WriteBase { incoming: true, register: 5 }", 13, 1},
      {{0x19FFFFFFu}, "SetImmediate { register: 15, value: 1048575 }", 1, 1},
      {{0x40A00002u}, "Delay", 3, 1},
      {{0x43A00000u}, "Return", 0, 1},
      {{0x41800005u}, "Sync(5)", 0, 1},
      {{0x12345678u}, "Unknown(305419896)", 0, 1},
      // Put to a special register other than the two bases is not a base write.
      {{0x438080A6u}, "Unknown(1132495014)", 0, 1},
      {{0x60C40001u}, "IncomingControl(IncomingControl { stream: Pic, value: 262145 })", 25, 1},
      {{0x64026640u}, "IncomingControl(IncomingControl { stream: Xpic, value: 9792 })", 10, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rendering);
    // Every case decodes from offset 0, so `consumed` also says whether the decoder took the
    // second word of a pair.
    const auto decoded = decode_operation(c.words, 0);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(to_string(decoded->operation), c.rendering);
    EXPECT_EQ(decoded->cycles, c.cycles);
    EXPECT_EQ(decoded->consumed, c.consumed);
  }
}

// A pair's first word with no second word after it is refused, whether it stands alone or ends a
// longer vector.
TEST(DecodeOperation, TruncatedPairFailsOnlyAtTheEnd) {
  const auto truncated = ExchangeError::schedule("truncated SENDPICP payload");
  const Words alone{0xF54A0109u};
  EXPECT_EQ(decode_operation(alone, 0).error(), truncated);
  const Words tail{0x40A00002u, 0xF54A0109u};
  EXPECT_EQ(decode_operation(tail, 1).error(), truncated);
  // Offsets past the end are refused, not read.
  const auto past_end = ExchangeError::schedule("decode offset past the end");
  EXPECT_EQ(decode_operation(tail, 2).error(), past_end);
  // An empty vector counts as past the end, not as truncated.
  EXPECT_EQ(decode_operation(Words{}, 0).error(), past_end);
  // Decoding at an offset reads the pair that starts there, not the words before it.
  const Words inside{0x43A00000u, 0xF54A0109u, 0x19015000u, 0x43A00000u};
  // Offset 1 starts at the pair's first word. The `Return` words on either side must neither be
  // read nor counted.
  const auto decoded = decode_operation(inside, 1);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->consumed, 2u);
  EXPECT_EQ(decoded->cycles, 43u);
}

// Every encoder's output must decode back to the operation and cycle count the encoder was given.
TEST(DecodeOperation, RoundTripsEveryEncodedForm) {
  struct RoundTrip {
    Words words;
    PlanOperation operation;
    std::uint32_t cycles;
  };
  std::vector<RoundTrip> cases;
  // A plain delay with field f takes f + 1 cycles, so field 0 still takes one cycle.
  for (const std::uint32_t field : {0u, 1u, 1257u, 0x7FFFFu})
    cases.push_back({{delay(field)}, PlanOperation::Delay{}, field + 1});
  // For a PIC delay, the selector becomes bit 18 of the control value; for an XPIC delay, it
  // becomes bit 13. Either way the delay takes a + 1 cycles.
  for (const std::uint32_t a : {0u, 48u, 0x7Fu})
    for (const std::uint32_t selector : {0u, 1u})
      for (const std::uint32_t value : {0u, 0x14000u, 0x3FFFFu})
        cases.push_back({{delay_pic(a, selector, value)}, pic(selector << 18 | value), a + 1});
  for (const std::uint32_t a : {0u, 112u, 0xFFFu})
    for (const std::uint32_t selector : {0u, 1u})
      for (const std::uint32_t value : {0u, TILE_MUX_EXCHANGE, 0x1FFFu})
        cases.push_back({{delay_xpic(a, selector, value)}, xpic(selector << 13 | value), a + 1});
  // An explicit send of count + 1 words takes one cycle per word. The direction is kept as the
  // send control.
  for (const std::uint32_t count : {0u, 27u, 63u})
    for (const std::uint32_t direction : {0u, 3u, 7u})
      for (const std::uint32_t address : {0u, 82041u, 0x3FFFFu}) {
        const auto word = encode_send(count, direction, address);
        ASSERT_TRUE(word.has_value());
        cases.push_back({{*word},
                         PlanOperation::Send{SendEncoding::Explicit,
                                             count + 1,
                                             address,
                                             static_cast<std::uint8_t>(direction),
                                             {}},
                         count + 1});
      }
  // Offset sends run up to 4096 words, well past the 64 an explicit send can carry.
  for (const std::uint32_t count : {0u, 63u, 64u, 4083u, 4095u})
    for (const std::uint32_t offset : {0u, 100u, 0x7FFu})
      cases.push_back({{send_off(count, 2, offset)},
                       PlanOperation::Send{SendEncoding::Offset, count + 1, offset, 2, {}},
                       count + 1});
  // `send_control_word` takes the real count, so here words and cycles equal `count` with no plus
  // one.
  for (const std::uint32_t count : {1u, 64u}) {
    // XPIC selector 1 decodes as bit 13 set on the value: 0x640 becomes 0x2640.
    cases.push_back(
        {{send_control_word(count, 1, 0x640u)},
         PlanOperation::Send{SendEncoding::Pic, count, 0x640u, std::nullopt, {xpic(0x2640u)}},
         count});
    cases.push_back(
        {{send_control_word(count, 2, 0x15000u)},
         PlanOperation::Send{SendEncoding::Pic, count, 0x15000u, std::nullopt, {pic(0x15000u)}},
         count});
    cases.push_back(
        {{send_control_word(count, 3, 0x15000u)},
         PlanOperation::Send{SendEncoding::Pic, count, 0x15000u, std::nullopt, {pic(0x55000u)}},
         count});
    // 0x40001 has bit 18 set, which exercises the bit-27 path of the pair's first word.
    for (const std::uint32_t pic_value : {0x15000u, 0x40001u})
      cases.push_back(
          {send_control_pair(count, 0x3FFFFu, 5, 0x2640u, pic_value),
           PlanOperation::Send{
               SendEncoding::PicPair, count, 0x3FFFFu, 5, {xpic(0x2640u), pic(pic_value)}},
           count});
  }
  // Setting an immediate takes one cycle whatever the register or value.
  for (const std::uint8_t reg : std::array<std::uint8_t, 3>{0, 9, 15})
    for (const std::uint32_t immediate : {0u, 0x17000u, 0xFFFFFu})
      cases.push_back({{setzi_m(reg, immediate)}, PlanOperation::SetImmediate{reg, immediate}, 1});
  // Special registers 0xA4 and 0xA7 are the incoming and outgoing bases. Either write takes 13
  // cycles.
  for (const std::uint8_t reg : std::array<std::uint8_t, 3>{0, 8, 15}) {
    const auto incoming = encode_put_special_m(0xA4, reg);
    const auto outgoing = encode_put_special_m(0xA7, reg);
    ASSERT_TRUE(incoming.has_value() && outgoing.has_value());
    cases.push_back({{*incoming}, PlanOperation::WriteBase{true, reg}, 13});
    cases.push_back({{*outgoing}, PlanOperation::WriteBase{false, reg}, 13});
  }
  for (const std::uint8_t operand : std::array<std::uint8_t, 3>{0, 3, 255})
    cases.push_back({{0x41800000u | operand}, PlanOperation::Sync{operand}, 0});
  cases.push_back({{br_m(10)}, PlanOperation::Return{}, 0});

  // `consumed` must equal the whole case, so each round trip uses one word, or two for a pair.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "word 0x" << c.words.front());
    const auto decoded = decode_operation(c.words, 0);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->operation, c.operation);
    EXPECT_EQ(decoded->cycles, c.cycles);
    EXPECT_EQ(decoded->consumed, c.words.size());
    // Exchange words take as long as their advance says.
    if (!decoded->operation.is<PlanOperation::SetImmediate>()) {
      // Set-immediate is skipped here because its 1 cycle need not match `instruction_advance`.
      EXPECT_EQ(decoded->cycles, instruction_advance(c.words.front()));
    }
  }
}

// The key is (stream, value) with PIC as 0 and XPIC as 1. Any PIC control therefore sorts before
// any XPIC control, whatever the values.
TEST(DecodeOperation, ControlKeyOrdersPicBeforeXpicThenByValue) {
  EXPECT_EQ(control_key(pic(0x40001u)), std::make_pair(std::uint8_t{0}, 0x40001u));
  EXPECT_EQ(control_key(xpic(1600)), std::make_pair(std::uint8_t{1}, 1600u));
  EXPECT_LT(control_key(pic(0x7FFFFu)), control_key(xpic(0)));
}

TEST(DecodeOperation, TextForms) {
  EXPECT_EQ(to_string(IncomingControlStream::Xpic), "Xpic");
  EXPECT_EQ(to_string(SendEncoding::PicPair), "PicPair");
  // A value no enumerator names renders as a number instead of stopping the program.
  EXPECT_EQ(to_string(static_cast<IncomingControlStream>(2)), "IncomingControlStream(2)");
  EXPECT_EQ(to_string(static_cast<SendEncoding>(200)), "SendEncoding(200)");
  EXPECT_EQ(to_string(pic(5)), "IncomingControl { stream: Pic, value: 5 }");
  // `to_string` of a whole decode nests the operation's text inside the cycle and word counts.
  const Words words{0x40A00002u};
  EXPECT_EQ(to_string(*decode_operation(words, 0)),
            "DecodedOperation { operation: Delay, cycles: 3, consumed: 1 }");
}

}  // namespace
}  // namespace vessik_exchange::diagnostic
