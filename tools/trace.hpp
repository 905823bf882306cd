// A built phase as a trace-event JSON file for trace viewers: one track per tile, one slice per
// send, receive and base switch, one microsecond per cycle.
#pragma once

#include <string>

#include "phase_file.hpp"

namespace vessik_exchange::tool {

/// The trace of `phase`, built from `file`. Slices are named `step 3 send`, `step 3 receive`
/// and `step 5 base switch`; the track of tile `t` is thread `t` of process 0.
[[nodiscard]] std::string format_phase_trace(const Topology& topology, const PhaseFile& file,
                                             const Phase& phase);

}  // namespace vessik_exchange::tool
