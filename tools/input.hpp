// Reading the tool's inputs: whole files (or standard input) within a size limit, and program
// words written as text or stored as little-endian binary.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vessik_exchange::tool {

/// The bytes of the file at `path`, or of standard input for `-`. Refuses anything above
/// `MAX_INPUT_BYTES` (phase_file.hpp) without reading it all.
[[nodiscard]] std::expected<std::string, std::string> read_input(const std::string& path);

/// Program words written as text: `0x` hex or decimal numbers separated by white space or
/// commas; `#` starts a comment that runs to the end of its line.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, std::string> parse_words(
    std::string_view text);

/// Program words stored as little-endian 32-bit words.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, std::string> binary_words(
    std::string_view bytes);

}  // namespace vessik_exchange::tool
