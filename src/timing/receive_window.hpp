// The receive window of a row, computed into caller-owned storage for the placement searches.
#pragma once

#include <cstdint>

#include "vessik_exchange/error.hpp"
#include "vessik_exchange/row_timing.hpp"

namespace vessik_exchange::timing {

/// `scheduled_receive_window` written into `window`, whose event storage is reused; `window`
/// is unspecified after a failure.
[[nodiscard]] Result<void> scheduled_receive_window_into(const ReceiveRowTiming& base,
                                                         std::uint32_t schedule_offset,
                                                         std::uint32_t received_words,
                                                         const ReceiveStream* previous,
                                                         ScheduledReceiverWindow& window);

/// Moves `window`, the window of `base` at offset `from` after `previous`, to offset `to` (not
/// below `from`): the window `scheduled_receive_window_into` computes at `to`, and its error,
/// without re-reading the row unless the move changes whether it continues the previous
/// paired format. `window` is unspecified after a failure.
[[nodiscard]] Result<void> shift_receive_window(const ReceiveRowTiming& base, std::uint32_t from,
                                                std::uint32_t to, std::uint32_t received_words,
                                                const ReceiveStream* previous,
                                                ScheduledReceiverWindow& window);

/// A window for a search to refill offset after offset without allocating: one per thread,
/// kept between calls. Only for a caller that calls nothing else using it while it holds it.
[[nodiscard]] inline ScheduledReceiverWindow& scratch_window() {
  thread_local ScheduledReceiverWindow window;
  return window;
}

}  // namespace vessik_exchange::timing
