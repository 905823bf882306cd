// The receive search of a tile schedule with its window kept between calls, for the phase
// builder's search, which asks each receiver again whenever another tile raises the offset.
#pragma once

#include <cstdint>

#include "vessik_exchange/row_timing.hpp"
#include "vessik_exchange/tile_schedule.hpp"

namespace vessik_exchange::detail {

/// A receive's window at an offset, kept by a search so that a later offset moves it rather
/// than computing it again.
struct ReceiveCursor {
  ScheduledReceiverWindow window;
  std::uint32_t offset = 0;
  bool valid = false;
};

/// `TileProgramSchedule::earliest_receiver_offset`, leaving in `cursor` the window at the offset
/// found (valid on success). A valid `cursor` at an offset not above the first one tried is
/// moved there rather than computed again; it must hold a window of the same receive on the same,
/// unchanged tile.
[[nodiscard]] Result<std::uint32_t> earliest_receiver_offset(const TileProgramSchedule& tile,
                                                             const ReceiveRowTiming& row,
                                                             ReceiveWords words,
                                                             std::uint32_t requested,
                                                             ReceiveCursor& cursor);

}  // namespace vessik_exchange::detail
