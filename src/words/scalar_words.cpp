/*
 * Encodes scalar instructions into 32-bit words. Each encoder checks its register numbers with
 * fits_register and its immediate or address against the width of its field. If any operand is out
 * of range it returns a schedule failure naming the instruction; otherwise it ORs a fixed opcode
 * with the shifted fields. Load, store, and and shift-left share the three_registers layout, while
 * call and brz store a byte address divided by four.
 */
#include "vessik_exchange/scalar_words.hpp"

#include "common/result.hpp"

namespace vessik_exchange {
namespace {

// Registers occupy 4-bit fields, so only 0 to 15 fit.
constexpr bool fits_register(std::uint8_t r) {
  return r < 16;
}

// Register order in the operand list differs from the field order: the base or source register
// goes to bits 20-23 and the destination (or stored) register to bits 16-19.
constexpr std::uint32_t three_registers(std::uint32_t opcode, std::uint8_t high, std::uint8_t mid,
                                        std::uint8_t low, std::uint32_t immediate) {
  // Nothing is checked here: callers must keep each register below 16 and the immediate below
  // 0x1000, or it would overwrite the neighbouring field. For example, (0x01000000, 11, 8, 15, 1)
  // gives 0x01B8F001.
  return opcode | std::uint32_t{high} << 20 | std::uint32_t{mid} << 16 | std::uint32_t{low} << 12 |
         immediate;
}

}  // namespace

// Only the register range is checked here; br_m places it.
Result<std::uint32_t> encode_br_m(std::uint8_t reg) {
  if (!fits_register(reg)) return fail_schedule("branch register");
  return br_m(reg);
}

Result<std::uint32_t> encode_call_m_immediate(std::uint8_t return_register,
                                              std::uint32_t target_address) {
  // A 4-aligned target below 0x200000 divides to at most 0x7FFFF, which fits in bits 0-18 below
  // the register field. For example, 0x4C100 becomes 0x13040.
  if (!fits_register(return_register) || target_address % 4 != 0 || target_address >= 0x200000u)
    return fail_schedule("call operand");
  return 0x18000000u | std::uint32_t{return_register} << 20 | target_address / 4;
}

Result<std::uint32_t> encode_setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  // The immediate takes 20 bits, so 0xFFFFF is the largest accepted.
  if (!fits_register(reg) || immediate >= 0x100000u) return fail_schedule("setzi operand");
  return setzi_m(reg, immediate);
}

Result<std::uint32_t> encode_put_special_m(std::uint8_t special, std::uint8_t reg) {
  if (!fits_register(reg)) return fail_schedule("put source register");
  // special goes in the low byte unchecked, since a uint8_t cannot exceed 255. For example, (166,
  // 8) gives 0x43008000 | 0x800000 | 0xA6 = 0x438080A6.
  return 0x43008000u | std::uint32_t{reg} << 20 | std::uint32_t{special};
}

Result<std::uint32_t> encode_ld32_m_immediate(std::uint8_t destination, std::uint8_t base,
                                              std::uint8_t delta, std::uint16_t word_offset) {
  if (!fits_register(destination) || !fits_register(base) || !fits_register(delta) ||
      word_offset >= 0x1000u)
    return fail_schedule("ld32 operand");
  // The base register takes the high field, the destination the middle one, and delta the low one.
  return three_registers(0x01000000u, base, destination, delta, word_offset);
}

Result<std::uint32_t> encode_st32_m_immediate(std::uint8_t source, std::uint8_t base,
                                              std::uint8_t delta, std::uint16_t word_offset) {
  if (!fits_register(source) || !fits_register(base) || !fits_register(delta) ||
      word_offset >= 0x1000u)
    return fail_schedule("st32 operand");
  // Same layout as ld32, with the stored register in the middle field.
  return three_registers(0x4F000000u, base, source, delta, word_offset);
}

Result<std::uint32_t> encode_add_m_immediate(std::uint8_t destination, std::uint8_t source,
                                             std::int32_t immediate) {
  // The immediate is checked first, so it is reported even when a register is also bad.
  if (immediate < -32768 || immediate > 32767) return fail_schedule("add immediate operand");
  if (!fits_register(destination) || !fits_register(source))
    return fail_schedule("add register operand");
  // The immediate is kept in two's complement in its low 16 bits, so -32 becomes 0xFFE0. This is
  // why add does not use three_registers: a 16-bit immediate covers the low register field.
  const auto bits = static_cast<std::uint32_t>(immediate) & 0xFFFFu;
  return 0x22000000u | std::uint32_t{source} << 20 | std::uint32_t{destination} << 16 | bits;
}

Result<std::uint32_t> encode_and_m_immediate(std::uint8_t destination, std::uint8_t source,
                                             std::uint16_t immediate) {
  if (!fits_register(destination) || !fits_register(source) || immediate >= 0x1000u)
    return fail_schedule("and operand");
  // A low register field of 0 is what tells and apart from shl under the same opcode.
  return three_registers(0x42000000u, source, destination, 0, immediate);
}

Result<std::uint32_t> encode_shl_m_immediate(std::uint8_t destination, std::uint8_t source,
                                             std::uint16_t immediate) {
  if (!fits_register(destination) || !fits_register(source) || immediate >= 0x1000u)
    return fail_schedule("shift-left operand");
  // Here the low register field is 0xA, so (10, 7, 2) gives 0x427AA002.
  return three_registers(0x42000000u, source, destination, 0xA, immediate);
}

Result<std::uint32_t> encode_brz_m_immediate(std::uint8_t reg, std::uint32_t target_address) {
  if (!fits_register(reg) || target_address % 4 != 0 || target_address >= 0x200000u)
    return fail_schedule("brz operand");
  // The target is checked and stored as for call, divided by four below the register field.
  return 0x13000000u | std::uint32_t{reg} << 20 | target_address / 4;
}

}  // namespace vessik_exchange
