// Tile program validation: an encoded tile program checked against the schedule it came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vessik_exchange/diagnostics.hpp"
#include "vessik_exchange/error.hpp"
#include "vessik_exchange/tile_schedule.hpp"

namespace vessik_exchange::diagnostic {

/// Checks an encoded tile program against its schedule: horizon, known instructions, outgoing
/// base writes, receive controls and sender intervals, in that order. `tile` only labels the
/// debug event raised on a control mismatch. Returns the program's listing.
[[nodiscard]] Result<PlanProgramDiagnostic> validate_tile_program(
    std::size_t tile, const TileProgramSchedule& schedule, std::span<const std::uint32_t> words);

}  // namespace vessik_exchange::diagnostic
