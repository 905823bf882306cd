// The tile program check without a listing, for the library's own hot paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vessik_exchange/encoding.hpp"
#include "vessik_exchange/error.hpp"
#include "vessik_exchange/tile_schedule.hpp"

namespace vessik_exchange::diagnostic::detail {

/// `validate_tile_program` without building the listing: the same checks and the same errors,
/// for finishing and proving, where the listing would be thrown away. Given a checkpoint of the
/// encoding of `words`, only the words from it on are checked, against the senders and events
/// from it on: those before were checked when they were emitted. Given a later checkpoint `to`
/// as well, only the words between the two are checked, against the senders and events between
/// them, and they must end at its cycle: the words after it were checked against the same ones.
[[nodiscard]] Result<void> check_tile_program(std::size_t tile, const TileProgramSchedule& schedule,
                                              std::span<const std::uint32_t> words,
                                              const Checkpoint& from = {},
                                              const Checkpoint* to = nullptr);

}  // namespace vessik_exchange::diagnostic::detail
