#include "schedule/alignment_search.hpp"

#include <algorithm>
#include <iterator>

#include "vessik_exchange/exchange_words.hpp"

namespace vessik_exchange::detail {
namespace {

/// Length of the repeating pattern of delay word counts in a long gap.
constexpr std::uint64_t DELAY_PERIOD = 2 * std::uint64_t{MAX_DELAY_ADVANCE};

/// The tile's own cycles next to a window: whether any lies in [lo, hi], the last one before lo
/// (the phase start counts) and the first one after hi.
struct Neighbours {
  bool inside = false;
  std::uint64_t before = 0;
  std::optional<std::uint64_t> after;
};

Neighbours neighbours(const TileProgramSchedule& schedule, std::uint64_t lo, std::uint64_t hi) {
  Neighbours result;
  const auto point = [&](std::uint64_t first, std::uint64_t last) {
    if (last >= lo && first <= hi) {
      result.inside = true;
    } else if (last < lo) {
      result.before = std::max(result.before, last);
    } else if (!result.after || first < *result.after) {
      result.after = first;
    }
  };
  point(0, 0);
  point(schedule.event_cycles(), schedule.event_cycles());
  // Sorted sequences: only the entries on either side of the window matter.
  const auto& senders = schedule.senders();
  const std::size_t sender =
      senders.partition_point([lo](const ScheduledSenderRow& row) { return row.end_cycles < lo; });
  if (sender > 0) point(senders[sender - 1].start_cycles, senders[sender - 1].end_cycles);
  for (std::size_t i = sender; i < senders.len(); ++i) {
    point(senders[i].start_cycles, senders[i].end_cycles);
    if (senders[i].start_cycles > hi) break;
  }
  const auto& events = schedule.receive_events();
  const std::size_t event =
      events.partition_point([lo](const ReceiveEvent& e) { return e.cycles < lo; });
  if (event > 0) point(events[event - 1].cycles, events[event - 1].cycles);
  if (event < events.len()) point(events[event].cycles, events[event].cycles);
  // A switch's instruction runs the 13 cycles up to its recorded end.
  const auto switches = schedule.base_switches();
  const auto next_switch = std::ranges::lower_bound(switches, lo);
  if (next_switch != switches.begin()) point(*std::prev(next_switch), *std::prev(next_switch));
  if (next_switch != switches.end())
    point(*next_switch >= 13 ? *next_switch - 13 : 0, *next_switch);
  return result;
}

}  // namespace

std::uint64_t settled_offset(std::uint64_t horizon) {
  return horizon + 3 * ALIGNMENT_REACH + DELAY_PERIOD + 1;
}

std::optional<std::uint64_t> next_alignment_change(const Footprint& tile, std::uint64_t failed,
                                                   std::uint64_t settled) {
  const std::uint64_t at = failed + 1;
  const std::uint64_t lo = at > ALIGNMENT_REACH ? at - ALIGNMENT_REACH : 0;
  const std::uint64_t hi = at + tile.last + ALIGNMENT_REACH;
  const Neighbours near = neighbours(*tile.schedule, lo, hi);
  if (near.inside) return at;

  // The placement sits in a gap: what changes from here is the number of delay words before it
  // (one more every MAX_DELAY_ADVANCE cycles of offset) and after it, and where it reaches the
  // next cycle of the tile. Each change is tried within ALIGNMENT_REACH of where it happens.
  std::optional<std::uint64_t> next;
  const auto consider = [&](std::uint64_t centre) {
    const std::uint64_t start = centre > ALIGNMENT_REACH ? centre - ALIGNMENT_REACH : 0;
    if (centre + ALIGNMENT_REACH < at) return;
    const std::uint64_t candidate = std::max(start, at);
    if (!next || candidate < *next) next = candidate;
  };
  const std::uint64_t step = MAX_DELAY_ADVANCE;
  // Before the placement: the gap from `near.before` grows with the offset; its word count
  // changes at every multiple of `step`.
  const std::uint64_t behind =
      at > near.before + ALIGNMENT_REACH ? at - near.before - ALIGNMENT_REACH : 0;
  const std::uint64_t left =
      near.before + std::max<std::uint64_t>(1, (behind + step - 1) / step) * step;
  if (near.after || left <= settled) consider(left);
  if (near.after) {
    // After the placement: the gap to `near.after` shrinks as the offset grows, and closes at
    // `reach`, from where the tile's next cycle is near.
    const std::uint64_t reach = *near.after - tile.last;
    consider(reach);
    const std::uint64_t room = reach + ALIGNMENT_REACH - at;
    if (room >= step) consider(reach - room / step * step);
  }
  return next;
}

}  // namespace vessik_exchange::detail
