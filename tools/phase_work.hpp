// What each tile does in a built phase, as intervals of cycles: the common ground of the trace
// and the timeline picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

/// How short a built phase is: its horizon against the bound, and how busy its tiles are.
struct PhaseQuality {
  std::uint32_t event_cycles = 0;
  std::uint32_t lower_bound_cycles = 0;
  /// Horizon over bound; 1 for an empty phase.
  double ratio = 1;
  /// Share of all tile-cycles of the phase in which a tile sends or receives.
  double utilisation = 0;
};

/// The quality of `phase`, built from `file` on `tile_count` tiles.
[[nodiscard]] PhaseQuality phase_quality(const PhaseFile& file, const Phase& phase,
                                         std::size_t tile_count);

/// `1.24`: the ratio with two decimals.
[[nodiscard]] std::string ratio_text(double ratio);

/// `send`, `receive` or `base switch`.
[[nodiscard]] const char* work_name(Work work);

}  // namespace vessik_exchange::tool
