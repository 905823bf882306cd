// Walking an encoded program instruction by instruction, with each instruction's cycle interval:
// the listing keeps what it is given, the validation only looks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "common/result.hpp"
#include "diagnostic/instruction_decode.hpp"
#include "vessik_exchange/detail/assert.hpp"
#include "vessik_exchange/diagnostics.hpp"

namespace vessik_exchange::diagnostic::detail {

/// Decodes `words[first, last)` in program order, word `first` starting at cycle `first_cycle`,
/// and hands each instruction to `visit(instruction, word_offset, start_cycle, end_cycle)`.
/// Returns the end cycle of the last instruction.
template <class Visit>
[[nodiscard]] Result<std::uint32_t> walk_instructions(std::span<const std::uint32_t> words,
                                                      Visit&& visit, std::size_t first,
                                                      std::size_t last, std::uint32_t first_cycle) {
  constexpr std::uint64_t U32_LIMIT = std::numeric_limits<std::uint32_t>::max();
  // Word offsets are 32-bit; a longer program cannot be walked.
  VX_ASSERT(words.size() <= U32_LIMIT && last <= words.size());
  std::uint32_t clock = first_cycle;
  std::size_t offset = first;
  DecodedInstruction decoded;
  while (offset < last) {
    VX_TRY(decode_instruction_into(words, offset, decoded));
    const std::uint64_t end = std::uint64_t{clock} + decoded.cycles;
    if (end > U32_LIMIT) return fail_schedule("diagnostic event horizon overflow");
    VX_TRY(visit(decoded, offset, clock, static_cast<std::uint32_t>(end)));
    clock = static_cast<std::uint32_t>(end);
    offset += decoded.consumed;
  }
  return clock;
}

/// Decodes `words` in program order from word `first` on, which starts at cycle `first_cycle`,
/// and hands each instruction to `visit`, addressed from `base_address` when one is given.
/// Returns the end cycle of the last instruction.
template <class Visit>
[[nodiscard]] Result<std::uint32_t> walk_program(std::span<const std::uint32_t> words,
                                                 std::optional<std::uint32_t> base_address,
                                                 Visit&& visit, std::size_t first = 0,
                                                 std::uint32_t first_cycle = 0) {
  constexpr std::uint64_t U32_LIMIT = std::numeric_limits<std::uint32_t>::max();
  return walk_instructions(
      words,
      [&](const DecodedInstruction& decoded, std::size_t offset, std::uint32_t start,
          std::uint32_t end) -> Result<void> {
        std::optional<std::uint32_t> address;
        if (base_address) {
          const std::uint64_t byte = std::uint64_t{*base_address} + 4 * std::uint64_t{offset};
          if (byte > U32_LIMIT) return fail_schedule("diagnostic row address overflow");
          address = static_cast<std::uint32_t>(byte);
        }
        DecodedPlanInstruction instruction;
        instruction.word_offset = static_cast<std::uint32_t>(offset);
        instruction.address = address;
        instruction.start_cycle = start;
        instruction.end_cycle = end;
        instruction.operation = to_plan_operation(decoded);
        visit(std::move(instruction));
        return {};
      },
      first, words.size(), first_cycle);
}

}  // namespace vessik_exchange::diagnostic::detail
