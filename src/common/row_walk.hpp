// Walking a row instruction by instruction: a SENDPICP takes two words, and its second word is
// data, whatever it looks like (a RET, a delay or a SEND).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vessik_exchange/exchange_words.hpp"

namespace vessik_exchange::rows {

/// Index of the row's return: the first RET word that starts an instruction.
[[nodiscard]] constexpr std::optional<std::size_t> return_index(
    std::span<const std::uint32_t> row) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i] == RET_WORD) return i;
    if (is_send_control_pair(row[i])) ++i;
  }
  return std::nullopt;
}

}  // namespace vessik_exchange::rows
