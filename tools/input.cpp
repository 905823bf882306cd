/*
 * Loads the tool's input into memory within MAX_INPUT_BYTES and turns it into 32-bit program
 * words. `read_input` refuses oversized regular files from their reported size before reading.
 * Everything else, including standard input and pipes, goes through `read_bounded`, which enforces
 * the limit while it reads. `parse_words` then tokenises text into numbers and tracks line numbers
 * for its messages, while `binary_words` assembles raw bytes in little-endian order.
 */
#include "input.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <system_error>
#include <vector>

#include "numbers.hpp"
#include "phase_file.hpp"

namespace vessik_exchange::tool {
namespace {

// The limit is shown in whole MiB by shifting away 20 bits. A limit that is not a whole number of
// MiB is shown rounded down.
std::string too_large(const std::string& path) {
  return path + ": larger than the " + std::to_string(MAX_INPUT_BYTES >> 20) +
         " MiB the tool reads";
}

/// Reads at most one chunk past the limit, so that an endless stream is refused, not swallowed.
/// Chunks are joined only at the end: growing one string would copy and touch every byte again.
std::expected<std::string, std::string> read_bounded(std::istream& in, const std::string& path) {
  constexpr std::size_t CHUNK = std::size_t{1} << 20;
  std::vector<std::string> chunks;
  std::size_t total = 0;
  // A short read sets eof/fail and ends the loop. The last chunk may be partial or empty.
  while (in) {
    std::string chunk(CHUNK, '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(CHUNK));
    chunk.resize(static_cast<std::size_t>(in.gcount()));
    total += chunk.size();
    // The limit is checked after every chunk, so at most the limit plus one chunk is ever held in
    // memory.
    if (total > MAX_INPUT_BYTES) return std::unexpected(too_large(path));
    chunks.push_back(std::move(chunk));
  }
  // Reaching end of file also sets failbit. Only badbit marks a real read error.
  if (in.bad()) return std::unexpected(path + ": read error");
  // Input that fits in one chunk is returned without the extra join copy.
  if (chunks.size() == 1) return std::move(chunks.front());
  std::string data;
  data.reserve(total);
  for (const std::string& chunk : chunks) data += chunk;
  return data;
}

// A comma counts like white space, so "1,2 3" gives three words.
bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '\f' || c == '\v';
}

}  // namespace

std::expected<std::string, std::string> read_input(const std::string& path) {
  // Standard input has no size to check in advance, so only the bounded read limits it.
  if (path == "-") return read_bounded(std::cin, "standard input");
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error) return std::unexpected(path + ": " + error.message());
  if (std::filesystem::is_directory(status)) return std::unexpected(path + ": is a directory");
  // The size check applies only to regular files. Devices and pipes fall through to the bounded
  // read. If the size cannot be read, the error is ignored and `read_bounded` still enforces the
  // limit.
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
    // The line count goes up when the newline is seen, before it is skipped, so an error reports
    // the line its token is on.
    if (c == '\n') ++line;
    if (is_separator(c)) {
      ++i;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else {
      std::size_t end = i;
      while (end < text.size() && !is_separator(text[end]) && text[end] != '#') ++end;
      const std::string_view token = text.substr(i, end - i);
      // Capping at the 32-bit maximum refuses words like 0x100000000 instead of truncating them.
      const auto word = parse_unsigned(token, std::numeric_limits<std::uint32_t>::max());
      if (!word) {
        // Binary given as text would print raw bytes; show them as '?'.
        std::string shown;
        // At most 24 characters of the bad token are shown, and non-printable bytes become '?'.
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
  // An empty input gives an empty word list. Only a size that is not a multiple of 4 is refused.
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
