// Seeded generator for the randomized checks: the same seed always draws the same cases, with
// every standard library.
//
// The engine is std::mt19937_64, whose output sequence the standard fixes. The standard
// distributions are not fixed (each library reduces the engine's output its own way), so draws
// use one documented reduction instead: Lemire's multiply-shift with rejection. A value below
// `bound` is the high 64 bits of `output * bound`; the few outputs whose low 64 bits fall below
// `2^64 mod bound` are drawn again, which makes every value equally likely.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <tuple>
#include <utility>

#include "vessik_exchange/detail/assert.hpp"

namespace vessik_exchange::harness {

/// The standard 64-bit engine with a reduction that does not depend on the standard library.
class SeededRng {
 public:
  /// A generator seeded with `seed`.
  explicit SeededRng(std::uint64_t seed) : engine_(seed) {}

  /// Uniform draw from the inclusive range [low, high].
  template <std::integral T>
  [[nodiscard]] T range(T low, T high) {
    VX_ASSERT(low <= high);
    // Two's complement arithmetic modulo 2^64 gives the width of signed ranges too.
    const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    const std::uint64_t drawn =
        span == std::numeric_limits<std::uint64_t>::max() ? engine_() : below_bound(span + 1);
    return static_cast<T>(static_cast<std::uint64_t>(low) + drawn);
  }
  /// Uniform draw from the half-open range [low, high).
  template <std::integral T>
  [[nodiscard]] T below(T low, T high) {
    VX_ASSERT(low < high);
    return range<T>(low, static_cast<T>(high - 1));
  }
  /// A fair coin.
  [[nodiscard]] bool boolean() { return range<std::uint32_t>(0, 1) == 1; }
  /// Shuffles `values` in place.
  template <typename T>
  void shuffle(std::span<T> values) {
    for (std::size_t i = values.size(); i > 1; --i) {
      const auto j = below<std::size_t>(0, i);
      std::swap(values[i - 1], values[j]);
    }
  }

 private:
  /// The 128-bit product of `a` and `b` as (high, low) halves.
  [[nodiscard]] static std::pair<std::uint64_t, std::uint64_t> multiply(std::uint64_t a,
                                                                        std::uint64_t b) {
    constexpr std::uint64_t HALF = 0xFFFFFFFFu;
    const std::uint64_t low_low = (a & HALF) * (b & HALF);
    const std::uint64_t low_high = (a & HALF) * (b >> 32);
    const std::uint64_t high_low = (a >> 32) * (b & HALF);
    const std::uint64_t high_high = (a >> 32) * (b >> 32);
    const std::uint64_t middle = (low_low >> 32) + (low_high & HALF) + (high_low & HALF);
    return {high_high + (low_high >> 32) + (high_low >> 32) + (middle >> 32),
            (middle << 32) | (low_low & HALF)};
  }

  /// Uniform draw from [0, bound), bound > 0.
  [[nodiscard]] std::uint64_t below_bound(std::uint64_t bound) {
    auto [high, low] = multiply(engine_(), bound);
    if (low < bound) {
      // 2^64 mod bound, computed without 128-bit arithmetic.
      const std::uint64_t threshold = (0 - bound) % bound;
      while (low < threshold) std::tie(high, low) = multiply(engine_(), bound);
    }
    return high;
  }

  std::mt19937_64 engine_;
};

}  // namespace vessik_exchange::harness
