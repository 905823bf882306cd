// Reads typed values off a fuzzer's input bytes. Once the bytes run out every draw is zero, so a
// target never has to check for the end before it draws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace vessik_exchange::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

  [[nodiscard]] bool empty() const { return cursor_ >= bytes_.size(); }
  [[nodiscard]] std::size_t remaining() const { return empty() ? 0 : bytes_.size() - cursor_; }

  [[nodiscard]] std::uint8_t u8() { return empty() ? 0 : bytes_[cursor_++]; }
  [[nodiscard]] bool boolean() { return (u8() & 1u) != 0; }
  [[nodiscard]] std::uint16_t u16() {
    return static_cast<std::uint16_t>(u8() | static_cast<unsigned>(u8()) << 8);
  }
  [[nodiscard]] std::uint32_t u32() {
    const std::uint32_t low = u16();
    return low | std::uint32_t{u16()} << 16;
  }
  /// A value in [0, bound); bound must be positive.
  [[nodiscard]] std::uint32_t below(std::uint32_t bound) { return u32() % bound; }
  /// A small value most of the time, any 32-bit value when the first byte says so: keeps the
  /// interesting small ranges dense without losing the edges.
  [[nodiscard]] std::uint32_t biased(std::uint32_t small_bound) {
    switch (u8() & 3u) {
      case 0:
        return u32();
      case 1:
        return 0xFFFFFFFFu - below(small_bound);
      default:
        return below(small_bound);
    }
  }
  /// Like `biased`, with the edges rarer (one draw in thirty-two each): for values whose large
  /// forms are slow to run, such as cycles that a program has to wait through.
  [[nodiscard]] std::uint32_t mostly_small(std::uint32_t small_bound) {
    switch (u8() & 31u) {
      case 0:
        return u32();
      case 1:
        return 0xFFFFFFFFu - below(small_bound);
      default:
        return below(small_bound);
    }
  }
  /// Up to `limit` 32-bit words: the rest of the input.
  [[nodiscard]] std::vector<std::uint32_t> words(std::size_t limit) {
    std::vector<std::uint32_t> out;
    while (!empty() && out.size() < limit) out.push_back(u32());
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t cursor_ = 0;
};

/// A broken property: says which and stops, so that the fuzzer keeps the input.
[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace vessik_exchange::fuzz

#define FUZZ_REQUIRE(cond)       \
  ((cond) ? static_cast<void>(0) \
          : ::vessik_exchange::fuzz::property_failed(#cond, __FILE__, __LINE__))
