// A built phase drawn as an SVG timeline: tiles down, cycles across, sends and receives in two
// colours, base switches marked.
#pragma once

#include <cstddef>
#include <string>

#include "phase_file.hpp"

namespace vessik_exchange::tool {

/// Phases with more tiles at work than this are drawn as bands of tiles shaded by occupancy.
inline constexpr std::size_t MAX_TIMELINE_ROWS = 400;

/// The timeline picture of `phase`, built from `file`.
[[nodiscard]] std::string format_phase_timeline(const Topology& topology, const PhaseFile& file,
                                                const Phase& phase);

}  // namespace vessik_exchange::tool
