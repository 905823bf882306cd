// Shared by the benchmark programs: a benchmark has no way to report a library error but to stop.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <type_traits>
#include <utility>

#include "vessik_exchange/error.hpp"

namespace vessik_exchange::bench {

/// The value of `result`, or a message naming `what` and an abort.
template <typename T>
T must(Result<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s failed: %s\n", what, to_string(result.error()).c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

/// Processor time of the whole process, every thread's included: time the machine spent on
/// other work (preemption) does not count, which on a shared machine would otherwise dominate
/// a long run far more than its short yardstick.
inline double cpu_seconds() {
  return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

/// splitmix64: the same draws on every standard library, so a seeded workload is the same
/// everywhere.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  /// Uniform in [low, high].
  std::uint32_t between(std::uint32_t low, std::uint32_t high) {
    return low + static_cast<std::uint32_t>(next() % (std::uint64_t{high} - low + 1));
  }
  /// A tile of the whole `arvel` chip.
  std::uint16_t tile() { return static_cast<std::uint16_t>(between(0, ARVEL_TILES - 1)); }

 private:
  static constexpr std::uint32_t ARVEL_TILES = 1472;
  std::uint64_t state_;
};

}  // namespace vessik_exchange::bench
