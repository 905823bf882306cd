// What each tile does in a built phase, as intervals of cycles: the common ground of the trace
// and the timeline picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "phase_file.hpp"

namespace vessik_exchange::tool {

/// Cycles a base write takes before the new base holds.
inline constexpr std::uint32_t BASE_SWITCH_CYCLES = 13;

enum class Work : std::uint8_t { Send, Receive, BaseSwitch };

/// One tile busy with one step from `start` to `end`.
struct WorkSlice {
  Work work = Work::Send;
  std::uint16_t tile = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::size_t step = 0;
};

/// In step order: a transfer's send on its source (its payload cycles), then a receive on each
/// receiver (its window); a base switch's last `BASE_SWITCH_CYCLES` on its tile.
[[nodiscard]] std::vector<WorkSlice> work_slices(const PhaseFile& file, const Phase& phase);

/// `send`, `receive` or `base switch`.
[[nodiscard]] const char* work_name(Work work);

}  // namespace vessik_exchange::tool
