#include "input.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <system_error>

#include "numbers.hpp"
#include "phase_file.hpp"

namespace vessik_exchange::tool {
namespace {

std::string too_large(const std::string& path) {
  return path + ": larger than the " + std::to_string(MAX_INPUT_BYTES >> 20) +
         " MiB the tool reads";
}

/// Reads at most one byte past the limit, so that an endless stream is refused, not swallowed.
std::expected<std::string, std::string> read_bounded(std::istream& in, const std::string& path) {
  std::string data;
  char buffer[1 << 16];
  while (in) {
    in.read(buffer, sizeof buffer);
    data.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (data.size() > MAX_INPUT_BYTES) return std::unexpected(too_large(path));
  }
  if (in.bad()) return std::unexpected(path + ": read error");
  return data;
}

bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '\f' || c == '\v';
}

}  // namespace

std::expected<std::string, std::string> read_input(const std::string& path) {
  if (path == "-") {
    std::ios::sync_with_stdio(false);
    return read_bounded(std::cin, "standard input");
  }
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error) return std::unexpected(path + ": " + error.message());
  if (std::filesystem::is_directory(status)) return std::unexpected(path + ": is a directory");
  if (std::filesystem::is_regular_file(status)) {
    const auto size = std::filesystem::file_size(path, error);
    if (!error && size > MAX_INPUT_BYTES) return std::unexpected(too_large(path));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": cannot open");
  return read_bounded(in, path);
}

std::expected<std::vector<std::uint32_t>, std::string> parse_words(std::string_view text) {
  std::vector<std::uint32_t> words;
  std::size_t line = 1;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') ++line;
    if (is_separator(c)) {
      ++i;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else {
      std::size_t end = i;
      while (end < text.size() && !is_separator(text[end]) && text[end] != '#') ++end;
      const std::string_view token = text.substr(i, end - i);
      const auto word = parse_unsigned(token, std::numeric_limits<std::uint32_t>::max());
      if (!word) {
        // Binary given as text would print raw bytes; show them as '?'.
        std::string shown;
        for (const char ch : token.substr(0, 24)) shown += ch >= ' ' && ch <= '~' ? ch : '?';
        if (token.size() > 24) shown += "...";
        return std::unexpected("line " + std::to_string(line) + ": \"" + shown +
                               "\" is not a 32-bit word (0x hex or decimal)");
      }
      words.push_back(static_cast<std::uint32_t>(*word));
      i = end;
    }
  }
  return words;
}

std::expected<std::vector<std::uint32_t>, std::string> binary_words(std::string_view bytes) {
  if (bytes.size() % 4 != 0)
    return std::unexpected("truncated: " + std::to_string(bytes.size()) +
                           " bytes are not a whole number of 32-bit words");
  std::vector<std::uint32_t> words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::uint32_t word = 0;
    for (std::size_t b = 0; b < 4; ++b)
      word |= std::uint32_t{static_cast<unsigned char>(bytes[4 * i + b])} << (8 * b);
    words[i] = word;
  }
  return words;
}

}  // namespace vessik_exchange::tool
