// Checks of the scalar and exchange instruction words.
#include <cstdint>

#include "harness/harness.hpp"
#include "selfcheck/check_support.hpp"
#include "vessik_exchange/exchange_words.hpp"
#include "vessik_exchange/scalar_words.hpp"

namespace vessik_exchange::tests {

// Worked example: 82041 << 3 is 0xA03C8, and a count field of 1 at bit 21 adds 0x200000, giving
// 0x2A03C8 with direction 3 in the low bits. The rest of 0x782A03CB is the fixed send opcode.
VX_CHECK_DEFINE(encodes_supervisor_send_fields) {
  const std::uint32_t first = VX_OK(encode_send(1, 3, 82041));
  VX_CHECK_EQ(first, 0x782A03CBu);
  // Raising the base word by 2 raises the word by 2 << 3 = 0x10, so the base field starts at bit 3
  // and stays clear of the direction bits.
  VX_CHECK_EQ(VX_OK(encode_send(1, 3, 82043)), 0x782A03DBu);
  // The stored field counts words, and send_address reads it back as a byte address at four bytes
  // per word.
  VX_CHECK_EQ(send_address(first), 82041u * 4u);
  VX_CHECK_EQ((first >> 21) & 0x3Fu, 1u);
  VX_CHECK_EQ(first & 7u, 3u);
  VX_CHECK_EQ(instruction_advance(first), 2u);
  const auto rejected = ExchangeError::schedule("send instruction operand");
  // Each operand is one past its field: 64 needs seven bits where six are kept, 8 needs four where
  // three are kept, and 0x40000 is one above the 18-bit base-word limit. All three report the same
  // message.
  VX_CHECK_EQ(VX_ERR(encode_send(64, 3, 0)), rejected);
  VX_CHECK_EQ(VX_ERR(encode_send(1, 8, 0)), rejected);
  VX_CHECK_EQ(VX_ERR(encode_send(1, 3, 0x40000)), rejected);
}

VX_CHECK_DEFINE(scalar_instruction_encoders_preserve_operands_and_reject_overflow) {
  // These are the largest accepted operands: register 15 fills bits 20-23 and 0xFFFFF fills the
  // low 20 bits, which leaves 0x19 as the opcode byte.
  VX_CHECK_EQ(VX_OK(encode_setzi_m(15, 0xFFFFF)), 0x19FFFFFFu);
  VX_CHECK_EQ(VX_ERR(encode_setzi_m(16, 0)), ExchangeError::schedule("setzi operand"));
  VX_CHECK_EQ(VX_ERR(encode_setzi_m(0, 0x100000)), ExchangeError::schedule("setzi operand"));

  VX_CHECK_EQ(VX_OK(encode_put_special_m(166, 8)), 0x438080A6u);
  VX_CHECK_EQ(VX_ERR(encode_put_special_m(0, 16)), ExchangeError::schedule("put source register"));
  // put_special_from_m8 must give the same word as the general encoder with source register 8.
  VX_CHECK_EQ(put_special_from_m8(0xA7), VX_OK(encode_put_special_m(0xA7, 8)));
  VX_CHECK_EQ(put_special_from_m8(0xA7), 0x438080A7u);

  VX_CHECK_EQ(VX_OK(encode_br_m(10)), 0x43A00000u);
  VX_CHECK_EQ(VX_ERR(encode_br_m(16)), ExchangeError::schedule("branch register"));

  // 0x4C100 / 4 = 0x13040 goes in the low bits and register 10 goes in bits 20-23.
  VX_CHECK_EQ(VX_OK(encode_call_m_immediate(10, 0x4C100)), 0x18A13040u);
  // Rejected in turn: a register past 15, a target that is not a multiple of four, and a target at
  // the 0x200000 limit.
  for (const auto& [reg, target] :
       {std::pair<std::uint8_t, std::uint32_t>{16, 0}, {0, 2}, {0, 0x200000}})
    VX_CHECK_EQ(VX_ERR(encode_call_m_immediate(reg, target)),
                ExchangeError::schedule("call operand"));

  // Base 11 lands in bits 20-23, destination 8 in bits 16-19, delta 15 in bits 12-15, and the word
  // offset in the low 12 bits.
  VX_CHECK_EQ(VX_OK(encode_ld32_m_immediate(8, 11, 15, 1)), 0x01B8F001u);
  VX_CHECK_EQ(VX_ERR(encode_ld32_m_immediate(8, 11, 15, 0x1000)),
              ExchangeError::schedule("ld32 operand"));
  VX_CHECK_EQ(VX_OK(encode_st32_m_immediate(2, 11, 15, 0)), 0x4FB2F000u);
  VX_CHECK_EQ(VX_ERR(encode_st32_m_immediate(2, 16, 15, 0)),
              ExchangeError::schedule("st32 operand"));

  // -32 is kept as its low 16 bits, 0xFFE0, under source and destination 11.
  VX_CHECK_EQ(VX_OK(encode_add_m_immediate(11, 11, -32)), 0x22BBFFE0u);
  VX_CHECK_EQ(VX_ERR(encode_add_m_immediate(0, 0, 32768)),
              ExchangeError::schedule("add immediate operand"));
  // Register 16 is also invalid here, yet the immediate message is the one reported.
  VX_CHECK_EQ(VX_ERR(encode_add_m_immediate(16, 0, 40000)),
              ExchangeError::schedule("add immediate operand"));
  VX_CHECK_EQ(VX_ERR(encode_add_m_immediate(16, 0, 0)),
              ExchangeError::schedule("add register operand"));

  VX_CHECK_EQ(VX_OK(encode_and_m_immediate(0, 8, 1)), 0x42800001u);
  VX_CHECK_EQ(VX_ERR(encode_and_m_immediate(0, 8, 0x1000)), ExchangeError::schedule("and operand"));
  // shl and and share opcode 0x42000000 and differ only in the low register field: 0xA for shl and
  // 0 for and.
  VX_CHECK_EQ(VX_OK(encode_shl_m_immediate(10, 7, 2)), 0x427AA002u);
  VX_CHECK_EQ(VX_ERR(encode_shl_m_immediate(0, 0, 0x1000)),
              ExchangeError::schedule("shift-left operand"));
  VX_CHECK_EQ(VX_OK(encode_brz_m_immediate(0, 0x4C100)), 0x13013040u);
  // 0x4C102 is rejected because it is not a multiple of four.
  VX_CHECK_EQ(VX_ERR(encode_brz_m_immediate(0, 0x4C102)), ExchangeError::schedule("brz operand"));
}

}  // namespace vessik_exchange::tests
