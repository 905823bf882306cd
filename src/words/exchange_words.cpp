/*
 * Packs and edits fields of exchange instruction words. encode_send builds a send word from its
 * operands, and resize_send rewrites only the word count of an existing send.
 * set_instruction_advance stores an advance, minus one, into the field of whichever delay form the
 * word is. Each returns a schedule failure instead of a word when an operand does not fit its
 * field or the word is of the wrong kind.
 */
#include "vessik_exchange/exchange_words.hpp"

#include "common/result.hpp"

namespace vessik_exchange {

Result<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                  std::uint32_t base_word) {
  // Field widths are 6 bits for count_minus_one (bits 21-26), 18 for the base word (bits 3-20) and
  // 3 for direction (bits 0-2). Bounds are checked before shifting, so no operand spills into
  // another field.
  if (count_minus_one > 63 || direction > 7 || base_word > 0x3FFFFu)
    return fail_schedule("send instruction operand");
  return SEND_OPCODE | count_minus_one << 21 | base_word << 3 | direction;
}

Result<std::uint32_t> resize_send(std::uint32_t instruction, std::uint32_t words) {
  // words counts from 1 while the field stores words - 1, so 64 becomes 0x3F. Only the count bits
  // are cleared, so the base word and direction survive.
  if (!is_send(instruction) || words < 1 || words > 64) return fail_schedule("initial send size");
  return (instruction & ~(0x3Fu << 21)) | (words - 1) << 21;
}

Result<void> set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance) {
  if (advance == 0) return fail_schedule("zero event advance");
  // This runs after the zero check, so advance - 1 cannot wrap. An advance of 1 stores 0, and
  // 0x80000 on a plain delay stores 0x7FFFF, the largest that fits.
  const std::uint32_t field = advance - 1;
  // The delay forms are tested in this order, and the first match is written. On every failing
  // path instruction is left untouched.
  if (is_delay(instruction)) {
    if (field > 0x7FFFFu) return fail_schedule("delay advance overflow");
    instruction = (instruction & ~0x7FFFFu) | field;
    return {};
  }
  if (is_delay_pic(instruction)) {
    if (field > 0x7Fu) return fail_schedule("PIC delay advance overflow");
    instruction = (instruction & ~(0x7Fu << 19)) | field << 19;
    return {};
  }
  if (is_delay_xpic(instruction)) {
    if (field > 0xFFFu) return fail_schedule("XPIC delay advance overflow");
    instruction = (instruction & ~(0xFFFu << 14)) | field << 14;
    return {};
  }
  if (is_send(instruction) || is_send_off(instruction) || is_send_control(instruction))
    return fail_schedule("scheduled offset truncates a send");
  return fail_schedule("first scheduled event is not a delay");
}

}  // namespace vessik_exchange
