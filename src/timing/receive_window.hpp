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

}  // namespace vessik_exchange::timing
