// A built phase as a trace-event JSON file for trace viewers: two tracks per tile (sends and base
// switches; receives), one slice per send, receive and base switch, one microsecond per cycle.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "phase_file.hpp"

namespace vessik_exchange::tool {

/// The trace thread of tile `tile`'s sends and base switches.
[[nodiscard]] std::uint32_t send_track(std::uint16_t tile);
/// The trace thread of tile `tile`'s receives.
[[nodiscard]] std::uint32_t receive_track(std::uint16_t tile);

/// Streams the trace of `phase`, built from `file`. Slices are named `step 3 send`,
/// `step 3 receive` and `step 5 base switch`; tile `t` sends on thread `2t` of process 0 and
/// receives on thread `2t + 1`.
void write_phase_trace(std::ostream& out, const Topology& topology, const PhaseFile& file,
                       const Phase& phase);

/// `write_phase_trace` into a string.
[[nodiscard]] std::string format_phase_trace(const Topology& topology, const PhaseFile& file,
                                             const Phase& phase);

}  // namespace vessik_exchange::tool
