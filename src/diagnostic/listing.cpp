// Listing of a whole encoded program: every instruction with its word offset, optional byte
// address and cycle interval, rendered whole or as a window around an address.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>

#include "common/debug_format.hpp"
#include "common/result.hpp"
#include "diagnostic/program_walk.hpp"
#include "vessik_exchange/diagnostics.hpp"

namespace vessik_exchange::diagnostic {
namespace {

/// Bytes the instruction occupies in the program: a SENDPICP covers two words.
[[nodiscard]] std::uint32_t instruction_bytes(const DecodedPlanInstruction& instruction) {
  // `get_if` yields null for anything that is not a send, which then counts as one 4-byte word.
  const auto* send = instruction.operation.get_if<PlanOperation::Send>();
  return send != nullptr && send->encoding == SendEncoding::PicPair ? 8u : 4u;
}

// An instruction without an address, as in a listing built without a base, covers nothing.
// Checking `start <= address` first keeps the subtraction from wrapping. Example: a SENDPICP at
// 0x100 covers 0x100 through 0x107, so for 0x104 the check is 4 < 8, which is true.
[[nodiscard]] bool covers(const DecodedPlanInstruction& instruction, std::uint32_t address) {
  if (!instruction.address) return false;
  const std::uint32_t start = *instruction.address;
  return start <= address && address - start < instruction_bytes(instruction);
}

[[nodiscard]] std::size_t window_centre(std::span<const DecodedPlanInstruction> instructions,
                                        std::uint32_t address) {
  const auto covering = std::ranges::find_if(
      instructions, [&](const DecodedPlanInstruction& i) { return covers(i, address); });
  if (covering != instructions.end())
    return static_cast<std::size_t>(covering - instructions.begin());
  // No instruction holds the address: take the first one at or after it, or the last one.
  const auto after = std::ranges::partition_point(
      instructions,
      [&](const DecodedPlanInstruction& i) { return i.address && *i.address < address; });
  const auto index = static_cast<std::size_t>(after - instructions.begin());
  // Clamps to the last instruction when every address is below the target. With no instructions
  // the centre is 0 and the window below is empty.
  return instructions.empty() ? 0 : std::min(index, instructions.size() - 1);
}

// Clamps instead of wrapping, so a radius near the size_t maximum gives the whole tail rather than
// a tiny window.
[[nodiscard]] std::size_t saturating_add(std::size_t a, std::size_t b) {
  std::size_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::size_t>::max() : sum;
}

}  // namespace

Result<PlanProgramDiagnostic> diagnose_plan_program(std::span<const std::uint32_t> words,
                                                    std::optional<std::uint32_t> base_address) {
  PlanProgramDiagnostic listing;
  // At most one instruction per word.
  listing.instructions.reserve(words.size());
  VX_TRY_ASSIGN(
      listing.event_cycles,
      detail::walk_program(words, base_address, [&](DecodedPlanInstruction&& instruction) {
        listing.instructions.push_back(std::move(instruction));
      }));
  // Counts words, not instructions; the two differ by one for each SENDPICP.
  listing.row_words = static_cast<std::uint32_t>(words.size());
  return listing;
}

std::string PlanProgramDiagnostic::render() const {
  std::ostringstream out;
  for (const auto& instruction : instructions) out << instruction << '\n';
  return out.str();
}

std::string PlanProgramDiagnostic::render_around_address(std::uint32_t address,
                                                         std::size_t radius) const {
  const std::size_t centre = window_centre(instructions, address);
  // Clamped at 0 so the subtraction cannot underflow. Example: centre 2 with radius 5 gives first
  // 0 and last min(8, size).
  const std::size_t first = centre > radius ? centre - radius : 0;
  const std::size_t last =
      std::min(saturating_add(saturating_add(centre, radius), 1), instructions.size());
  std::ostringstream out;
  for (std::size_t index = first; index < last; ++index)
    out << (index == centre ? '>' : ' ') << ' ' << instructions[index] << '\n';
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const DecodedPlanInstruction& instruction) {
  if (instruction.address) {
    char head[16];
    // Pads to at least five hex digits. 16 bytes holds "0x", up to eight digits and the
    // terminator.
    std::snprintf(head, sizeof head, "0x%05x", static_cast<unsigned>(*instruction.address));
    out << head;
  } else {
    // Without a base address, the row is identified by its word offset.
    out << "word+" << instruction.word_offset;
  }
  return out << " cycles=" << instruction.start_cycle << ".." << instruction.end_cycle << ' '
             << instruction.operation;
}

std::ostream& operator<<(std::ostream& out, const PlanProgramDiagnostic& diagnostic) {
  debug::Struct(out, "PlanProgramDiagnostic")
      .field("instructions", diagnostic.instructions)
      .field("event_cycles", diagnostic.event_cycles)
      .field("row_words", diagnostic.row_words)
      .finish();
  return out;
}

std::string to_string(const DecodedPlanInstruction& instruction) {
  return debug::stream_to_string(instruction);
}
std::string to_string(const PlanProgramDiagnostic& diagnostic) {
  return debug::stream_to_string(diagnostic);
}

}  // namespace vessik_exchange::diagnostic
