// Unsigned numbers as people write them on a command line or in a file: decimal or 0x hex.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace vessik_exchange::tool {

/// `text` as a whole decimal or `0x`/`0X` hex number no larger than `maximum`; no sign, no
/// spaces, no trailing characters.
[[nodiscard]] inline std::optional<std::uint64_t> parse_unsigned(
    std::string_view text, std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max()) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  // from_chars accepts a leading minus sign for unsigned types on some libraries.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size() || value > maximum)
    return std::nullopt;
  return value;
}

/// `0x` followed by the value in lower-case hex, at least `digits` digits.
[[nodiscard]] inline std::string hex(std::uint64_t value, int digits = 1) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, 16).ptr;
  const auto length = static_cast<int>(end - buffer);
  std::string text = "0x";
  if (length < digits) text.append(static_cast<std::size_t>(digits - length), '0');
  text.append(buffer, end);
  return text;
}

}  // namespace vessik_exchange::tool
