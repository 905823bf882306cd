#include "timing/receive_window.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <ostream>

#include "common/cycle_math.hpp"
#include "common/debug_format.hpp"
#include "common/result.hpp"
#include "vessik_exchange/row_timing.hpp"

namespace vessik_exchange {
namespace {

using cycles::checked_add;

}  // namespace

Result<void> timing::scheduled_receive_window_into(const ReceiveRowTiming& base,
                                                   std::uint32_t schedule_offset,
                                                   std::uint32_t received_words,
                                                   const ReceiveStream* previous,
                                                   ScheduledReceiverWindow& window) {
  // Every cycle of the row moves by the offset; one that would leave the u32 range fails the
  // whole row, whether or not the window uses it.
  std::uint32_t latest = base.horizon_cycles;
  for (const auto cycles : {base.neutral_cycles, base.source_cycles, base.format_start_cycles,
                            base.format_end_cycles, base.pointer_cycles})
    if (cycles) latest = std::max(latest, *cycles);
  for (const ReceiveEvent& event : base.events) latest = std::max(latest, event.cycles);
  if (!checked_add(latest, schedule_offset)) return fail_schedule("receive offset overflow");
  const auto shifted = [schedule_offset](std::optional<std::uint32_t> cycles) {
    return cycles ? std::optional<std::uint32_t>(*cycles + schedule_offset) : std::nullopt;
  };
  const auto format_start = shifted(base.format_start_cycles);
  const auto pointer_cycles = shifted(base.pointer_cycles);

  // A paired row without its own mux source starts its stream with the format setup.
  const auto source_start = base.source_cycles ? shifted(base.source_cycles) : format_start;
  if (!source_start) return fail_schedule("receive source timing");
  const auto source_end = checked_add(*source_start, received_words);
  if (!source_end) return fail_schedule("receive source timing overflow");

  // Shifting keeps the format event on the format start, so the row's own value holds.
  const auto format = base.paired_format();
  const bool continues_format = format && previous && previous->paired_format == format &&
                                previous->format_end_cycles == format_start;
  const bool carries_pointer = base.mode == ReceiveMode::Ordinary && previous &&
                               previous->mode == ReceiveMode::Ordinary &&
                               previous->next_address == base.pointer_address;

  if (!pointer_cycles) return fail_schedule("receive pointer event");
  const std::uint32_t payload_start = *pointer_cycles;
  const auto payload_end = checked_add(payload_start, received_words);
  if (!payload_end) return fail_schedule("receive payload timing overflow");

  // The row's own horizon may reach beyond the data; keep that tail.
  const std::uint32_t data_end = std::max(*source_end, *payload_end);
  const std::uint32_t data_span = data_end >= schedule_offset ? data_end - schedule_offset : 0;
  const std::uint32_t guard = base.horizon_cycles > data_span ? base.horizon_cycles - data_span : 0;
  const auto horizon = checked_add(data_end, guard);
  if (!horizon) return fail_schedule("receive horizon overflow");

  std::vector<ReceiveEvent>& events = window.events;
  events.clear();
  events.reserve(base.events.size());
  for (ReceiveEvent event : base.events) {
    event.cycles += schedule_offset;
    switch (event.kind) {
      case ReceiveEventKind::OrdinarySource:
      case ReceiveEventKind::PairedSource:
      case ReceiveEventKind::PairedNeutral:
      case ReceiveEventKind::PairedPointer:
        break;
      case ReceiveEventKind::OrdinaryNeutral:
        // The ordinary teardown follows the words actually received, not the row's count.
        event.cycles = *source_end;
        break;
      case ReceiveEventKind::Pointer:
        if (carries_pointer) continue;
        break;
      case ReceiveEventKind::Format:
        if (continues_format && event.cycles == format_start) continue;
        break;
      case ReceiveEventKind::OutgoingBase:
        // Rows never carry base writes; a timing assembled by hand might.
        return fail_schedule("base switch in a receive row");
    }
    // A row has a handful of events: a stable insertion by cycles needs no scratch buffer. The
    // storage was reserved above, so the append does not reallocate.
    events.push_back(event);
    auto at = std::prev(events.end());
    for (; at != events.begin() && std::prev(at)->cycles > event.cycles; --at) *at = *std::prev(at);
    *at = event;
  }
  VX_TRY(validate_receive_events(events));

  window.continues_format = continues_format;
  window.source_start = *source_start;
  window.source_end = *source_end;
  window.payload_start = payload_start;
  window.payload_end = *payload_end;
  window.horizon = *horizon;
  window.pointer_address = base.pointer_address;
  return {};
}

Result<void> timing::shift_receive_window(const ReceiveRowTiming& base, std::uint32_t from,
                                          std::uint32_t to, std::uint32_t received_words,
                                          const ReceiveStream* previous,
                                          ScheduledReceiverWindow& window) {
  // Only the continuation of a paired format depends on where the row lands: it holds at one
  // offset, and there the format setup is dropped. Moving onto or off it computes afresh.
  const auto format = base.paired_format();
  const bool may_continue =
      format && previous && previous->paired_format == format && base.format_start_cycles &&
      previous->format_end_cycles == cycles::saturating_add(*base.format_start_cycles, to);
  if (window.continues_format || may_continue)
    return scheduled_receive_window_into(base, to, received_words, previous, window);

  // Every other cycle moves with the offset; the checks run in the order a fresh computation
  // makes them, so a move fails exactly where it would.
  std::uint32_t latest = base.horizon_cycles;
  for (const auto cycles : {base.neutral_cycles, base.source_cycles, base.format_start_cycles,
                            base.format_end_cycles, base.pointer_cycles})
    if (cycles) latest = std::max(latest, *cycles);
  for (const ReceiveEvent& event : base.events) latest = std::max(latest, event.cycles);
  if (!checked_add(latest, to)) return fail_schedule("receive offset overflow");
  const std::uint32_t delta = to - from;
  const auto source_end = checked_add(window.source_end, delta);
  if (!source_end) return fail_schedule("receive source timing overflow");
  const auto payload_end = checked_add(window.payload_end, delta);
  if (!payload_end) return fail_schedule("receive payload timing overflow");
  const auto horizon = checked_add(window.horizon, delta);
  if (!horizon) return fail_schedule("receive horizon overflow");
  for (ReceiveEvent& event : window.events) event.cycles += delta;
  window.source_start += delta;
  window.source_end = *source_end;
  window.payload_start += delta;
  window.payload_end = *payload_end;
  window.horizon = *horizon;
  return {};
}

Result<ScheduledReceiverWindow> scheduled_receive_window(const ReceiveRowTiming& base,
                                                         std::uint32_t schedule_offset,
                                                         std::uint32_t received_words,
                                                         const ReceiveStream* previous) {
  ScheduledReceiverWindow window;
  VX_TRY(timing::scheduled_receive_window_into(base, schedule_offset, received_words, previous,
                                               window));
  return window;
}

bool replaces_receive_event(const ReceiveEvent& event, ReceiveMode mode,
                            const ScheduledReceiverWindow& timing, const ReceiveStream& previous) {
  if (timing.continues_format && event.kind == ReceiveEventKind::Format &&
      previous.format_end_cycles == event.cycles)
    return true;
  // Mux hand-over: the new source takes over on the cycle the previous stream tears down.
  if (timing.source_start != previous.source_end_cycles ||
      event.cycles != previous.source_end_cycles)
    return false;
  if (previous.mode == ReceiveMode::Ordinary && mode == ReceiveMode::Ordinary)
    return event.kind == ReceiveEventKind::OrdinaryNeutral;
  if (previous.mode == ReceiveMode::Paired64 && mode == ReceiveMode::Paired64)
    return event.kind == ReceiveEventKind::PairedNeutral && timing.continues_format;
  return false;
}

std::ostream& operator<<(std::ostream& out, const ScheduledReceiverWindow& window) {
  debug::Struct(out, "ScheduledReceiverWindow")
      .field("continues_format", window.continues_format)
      .field("events", window.events)
      .field("source_start", window.source_start)
      .field("source_end", window.source_end)
      .field("payload_start", window.payload_start)
      .field("payload_end", window.payload_end)
      .field("horizon", window.horizon)
      .field("pointer_address", window.pointer_address)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const ReceiveStream& stream) {
  debug::Struct(out, "ReceiveStream")
      .field("mode", stream.mode)
      .field("paired_format", stream.paired_format)
      .field("format_end_cycles", stream.format_end_cycles)
      .field("source_end_cycles", stream.source_end_cycles)
      .field("pointer_end_cycles", stream.pointer_end_cycles)
      .field("next_address", stream.next_address)
      .finish();
  return out;
}

std::string to_string(const ScheduledReceiverWindow& window) {
  return debug::stream_to_string(window);
}
std::string to_string(const ReceiveStream& stream) {
  return debug::stream_to_string(stream);
}

}  // namespace vessik_exchange
