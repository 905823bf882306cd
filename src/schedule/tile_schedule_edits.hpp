// The tile schedule edits reserved to the phase builder, opened to the self-checks and tests
// that drive a schedule the way the builder does. Not part of the public interface.
#pragma once

#include <cstdint>

#include "vessik_exchange/tile_schedule.hpp"

namespace vessik_exchange::detail {

struct TileScheduleEdits {
  /// Raises the send lower bound and the horizon to `sender_horizon`, as a route's
  /// reservation does.
  static void reserve_senders_until(TileProgramSchedule& schedule, std::uint32_t sender_horizon) {
    schedule.reserve_senders_until(sender_horizon);
  }
};

}  // namespace vessik_exchange::detail
