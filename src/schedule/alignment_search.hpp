// Moving on after a fused control pair fails to align: the placement searches of the phase
// builder jump to the next offset at which a tile could encode the placed instructions
// differently, rather than counting retries, so no bound can cut a valid placement off.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/result.hpp"
#include "vessik_exchange/tile_schedule.hpp"

namespace vessik_exchange::detail {

/// The encoder's refusal that a later offset may clear.
inline constexpr StaticText ALIGNMENT_ERROR = "SENDPICP instruction alignment";

// Whether a fused control pair aligns depends only on how the placed cycles sit among the
// tile's own: which senders, controls and switches lie within a few cycles of them, and how many
// delay words each gap around them takes (one per MAX_DELAY_ADVANCE cycles). Between the offsets
// where that picture changes a tile encodes the placement alike, so a failed offset moves on to
// the next change, and a search ends only when none is left.

/// Cycles within which a neighbour's instructions can change how the placed ones are emitted,
/// with room to spare: a control pair's carrier spans up to 64 cycles before the next control,
/// whose instruction issues up to 13 cycles ahead of it.
inline constexpr std::uint64_t ALIGNMENT_REACH = 96;

/// One touched tile: its schedule and the last cycle of the placed instructions on it, relative
/// to the offset (they start at the offset).
struct Footprint {
  const TileProgramSchedule* schedule;
  std::uint64_t last;
};

/// The offset past which a placement on tiles whose horizons end by `horizon` repeats itself:
/// only the delay words before it still change, and they repeat every two delay lengths.
[[nodiscard]] std::uint64_t settled_offset(std::uint64_t horizon);

/// The smallest offset after `failed` at which the tile may encode the placement differently
/// from how it did at `failed`; absent when every later offset up to `settled` (see
/// `settled_offset`) encodes alike.
[[nodiscard]] std::optional<std::uint64_t> next_alignment_change(const Footprint& tile,
                                                                 std::uint64_t failed,
                                                                 std::uint64_t settled);

/// Places a base switch on `schedule` at the earliest end, after its last send and switch, whose
/// 13 write cycles hold no receive control and at which `place(end)` succeeds. An alignment
/// refusal moves on to the next start at which the tile could encode the switch differently
/// (`Schedule("SENDPICP alignment not found")` when none is left); any other error is returned.
/// `place` must leave `schedule` as it was when it fails.
template <typename Place>
[[nodiscard]] Result<std::uint32_t> place_base_switch(const TileProgramSchedule& schedule,
                                                      Place&& place) {
  constexpr std::uint32_t WRITE_CYCLES = 13;
  const auto& senders = schedule.senders();
  const auto switches = schedule.base_switches();
  std::uint32_t start = std::max(senders.len() > 0 ? senders[senders.len() - 1].end_cycles : 0u,
                                 switches.empty() ? 0u : switches.back());
  const auto& events = schedule.receive_events();
  std::size_t index =
      events.partition_point([start](const ReceiveEvent& e) { return e.cycles <= start; });
  const std::uint64_t settled = settled_offset(schedule.event_cycles());
  for (;;) {
    while (index < events.len() && events[index].cycles <= start) ++index;
    std::uint32_t end = 0;
    if (__builtin_add_overflow(start, WRITE_CYCLES, &end))
      return fail_schedule("base switch horizon overflow");
    // Slide the window past any control inside it, so the control sits at its open lower edge.
    if (index < events.len() && events[index].cycles <= end) {
      start = events[index].cycles;
      continue;
    }
    const Result<void> placed = place(end);
    if (placed) return end;
    if (placed.error() != ExchangeError::schedule(ALIGNMENT_ERROR)) return fail(placed.error());
    const auto next = next_alignment_change({&schedule, WRITE_CYCLES}, start, settled);
    if (!next) return fail_schedule("SENDPICP alignment not found");
    if (*next > std::numeric_limits<std::uint32_t>::max())
      return fail_schedule("base switch horizon overflow");
    start = static_cast<std::uint32_t>(*next);
  }
}

}  // namespace vessik_exchange::detail
