/*
 * Turns plan rows into cycle timings and checks the rows against their route. `receive_row_timing`
 * walks a receiver row from its entry word to its return: `collect_receive_events` stamps each
 * mux, pointer and format control with the cycle it takes effect, `fill_receive_fields` copies the
 * once-only controls into single fields, and the row is then classed as ordinary or paired.
 * `scheduled_sender_timing` finds the span of a sender row's payload sends. `prepare_rows`
 * analyses a plan's sender and receivers at offset 0, rejects them unless `rows_follow_route`
 * matches them to the route, and hands everything to a shared `PreparedTransfer`.
 * `validate_receive_events` checks the order of events and which events may share a cycle; the
 * rest renders these types for debugging.
 */
#include "vessik_exchange/row_timing.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "common/cycle_math.hpp"
#include "common/debug_format.hpp"
#include "common/result.hpp"
#include "common/row_walk.hpp"
#include "plans/builders.hpp"
#include "plans/plan_access.hpp"
#include "vessik_exchange/detail/assert.hpp"
#include "vessik_exchange/exchange_words.hpp"
#include "vessik_exchange/plans.hpp"
#include "vessik_exchange/topology.hpp"

namespace vessik_exchange {
namespace {

using cycles::checked_add;

using rows::return_index;

/// Kind of an XPIC control from its paired bit and 13-bit value.
[[nodiscard]] ReceiveEventKind xpic_kind(bool paired, std::uint32_t value) {
  // A mux value equal to `TILE_MUX_EXCHANGE` tears the mux down; any other value selects a source,
  // and the paired bit picks the ordinary or paired kind.
  const bool neutral = value == TILE_MUX_EXCHANGE;
  if (paired) return neutral ? ReceiveEventKind::PairedNeutral : ReceiveEventKind::PairedSource;
  return neutral ? ReceiveEventKind::OrdinaryNeutral : ReceiveEventKind::OrdinarySource;
}

/// Walks the instructions of a row and collects its controls in row order.
[[nodiscard]] Result<std::uint32_t> collect_receive_events(const PlanRow& row, std::size_t end,
                                                           std::uint32_t cycles,
                                                           std::vector<ReceiveEvent>& events) {
  constexpr StaticText OVERFLOW_TEXT = "receive event horizon overflow";
  // Index 0 holds the entry word that `receive_row_timing` has already checked. `cycles` starts at
  // the caller's schedule offset, so every event cycle is absolute.
  std::size_t cursor = 1;
  while (cursor < end) {
    const std::uint32_t instruction = row[cursor];
    if (is_send_control_pair(instruction)) {
      if (cursor + 1 >= row.size()) return fail_schedule("truncated SENDPICP payload");
      const std::uint32_t payload = row[cursor + 1];
      // Both controls of a fused pair take effect one cycle after the pair starts.
      const auto control_cycles = checked_add(cycles, 1);
      if (!control_cycles) return fail_schedule(OVERFLOW_TEXT);
      // The XPIC value sits in payload bits 18 and up: bit 13 of that value is the paired flag and
      // its low 13 bits are the mux. The low 18 bits of the payload hold the PIC value. Both
      // events get the same cycle, which `validate_receive_events` allows only for a pointer
      // together with an ordinary mux control.
      const std::uint32_t xpic_value = payload >> 18;
      const std::uint32_t paired = (xpic_value >> 13) & 1u;
      const std::uint32_t mux = xpic_value & 0x1FFFu;
      events.push_back({*control_cycles, delay_xpic(0, paired, mux), xpic_kind(paired != 0, mux)});
      // On a fused pair, bit 27 of the first word chooses between format and pointer. A standalone
      // `delay_pic` carries that choice in bit 18.
      const std::uint32_t pic_selector = (instruction >> 27) & 1u;
      events.push_back({*control_cycles, delay_pic(0, pic_selector, payload & 0x3FFFFu),
                        pic_selector != 0 ? ReceiveEventKind::Format : ReceiveEventKind::Pointer});
      // Only the first word sets the advance. `cursor` then skips the payload word so that it is
      // never decoded as an instruction.
      const auto next = checked_add(cycles, instruction_advance(instruction));
      if (!next) return fail_schedule(OVERFLOW_TEXT);
      cycles = *next;
      cursor += 2;
      continue;
    }
    // A control carried by a delay takes effect when the delay ends.
    const auto next = checked_add(cycles, instruction_advance(instruction));
    if (!next) return fail_schedule(OVERFLOW_TEXT);
    cycles = *next;
    if (is_delay_pic(instruction)) {
      const bool format = ((instruction >> 18) & 1u) != 0;
      events.push_back(
          {cycles, instruction, format ? ReceiveEventKind::Format : ReceiveEventKind::Pointer});
    } else if (is_delay_xpic(instruction)) {
      events.push_back(
          {cycles, instruction, xpic_kind(((instruction >> 13) & 1u) != 0, instruction & 0x1FFFu)});
    }
    ++cursor;
  }
  // This is the cycle at which the return instruction is reached, and the caller stores it as the
  // row's horizon.
  return cycles;
}

/// Fills the once-only cycle fields of `timing` from its events.
[[nodiscard]] Result<void> fill_receive_fields(ReceiveRowTiming& timing) {
  // Events come in row order, so each duplicate check fails on the second control of its kind, not
  // the first.
  for (const ReceiveEvent& event : timing.events) {
    switch (event.kind) {
      case ReceiveEventKind::OrdinarySource:
      case ReceiveEventKind::PairedSource:
        if (timing.source_cycles) return fail_schedule("multiple receive sources");
        timing.source_cycles = event.cycles;
        break;
      case ReceiveEventKind::OrdinaryNeutral:
      case ReceiveEventKind::PairedNeutral:
        if (timing.neutral_cycles) return fail_schedule("multiple receive teardowns");
        timing.neutral_cycles = event.cycles;
        break;
      case ReceiveEventKind::PairedPointer:
      case ReceiveEventKind::Pointer:
        // The pointer address is the low 18 bits times 4, so a value of 5 gives address 20. A
        // second pointer fails here even though `pointer_cycles` has already been overwritten,
        // because the whole timing is then discarded.
        timing.pointer_cycles = event.cycles;
        if (timing.pointer_address) return fail_schedule("multiple receive pointers");
        timing.pointer_address = (event.instruction & 0x3FFFFu) * 4u;
        break;
      case ReceiveEventKind::Format: {
        const std::uint32_t value = event.instruction & 0x3FFFFu;
        // Only the values 1 and 2 start a paired format and only 0 ends one. Any other value
        // rejects the row.
        if (value == 1 || value == 2) {
          if (timing.format_start_cycles) return fail_schedule("multiple paired format starts");
          timing.format_start_cycles = event.cycles;
        } else if (value == 0) {
          if (timing.format_end_cycles) return fail_schedule("multiple paired format ends");
          timing.format_end_cycles = event.cycles;
        } else {
          return fail_schedule("paired receive format value");
        }
        break;
      }
      case ReceiveEventKind::OutgoingBase:
        // Base writes are inserted by the schedule, never read from a row.
        VX_ASSERT(event.kind != ReceiveEventKind::OutgoingBase);
        break;
    }
  }
  return {};
}

}  // namespace

Result<ReceiveRowTiming> receive_row_timing(const PlanRow& row, std::uint32_t schedule_offset) {
  if (row[0] != SYNC_ENTRY) return fail_schedule("receive row entry");
  // `end` is the index of the return instruction, and the walk stops before it.
  const auto end = return_index(row);
  if (!end) return fail_schedule("receive row return");

  ReceiveRowTiming timing;
  VX_TRY_ASSIGN(timing.horizon_cycles,
                collect_receive_events(row, *end, schedule_offset, timing.events));
  VX_TRY(fill_receive_fields(timing));

  // A row is paired if it has a format start or any paired mux event. It then needs both format
  // bounds, while an ordinary row needs both a source and a teardown. A pointer is not required in
  // either mode.
  bool paired = timing.format_start_cycles.has_value();
  for (const ReceiveEvent& event : timing.events)
    paired = paired || event.kind == ReceiveEventKind::PairedSource ||
             event.kind == ReceiveEventKind::PairedNeutral;
  if (paired) {
    if (!timing.format_start_cycles || !timing.format_end_cycles)
      return fail_schedule("incomplete paired receive format");
    timing.mode = ReceiveMode::Paired64;
    // Pointers in a paired row are relabelled so that later consumers can tell them from ordinary
    // pointers, which alone may share a cycle with a mux control.
    for (ReceiveEvent& event : timing.events)
      if (event.kind == ReceiveEventKind::Pointer) event.kind = ReceiveEventKind::PairedPointer;
  } else {
    if (!timing.source_cycles || !timing.neutral_cycles)
      return fail_schedule("incomplete ordinary receive mux");
    timing.mode = ReceiveMode::Ordinary;
  }
  return timing;
}

// Adds `offset` to every cycle field and event. Any overflow sets the flag, and the whole result
// is then dropped, so the 0 stored for a wrapped value never escapes. For example, a horizon of
// 4000 and an offset within 100 of the u32 maximum fails.
Result<ReceiveRowTiming> receive_row_timing_from_base(const ReceiveRowTiming& base,
                                                      std::uint32_t offset) {
  bool overflow = false;
  const auto shift = [&](std::uint32_t cycles) {
    const auto shifted = checked_add(cycles, offset);
    overflow = overflow || !shifted;
    return shifted.value_or(0);
  };
  const auto shift_optional = [&](std::optional<std::uint32_t> cycles) {
    return cycles ? std::optional<std::uint32_t>(shift(*cycles)) : std::nullopt;
  };

  ReceiveRowTiming shifted = base;
  for (ReceiveEvent& event : shifted.events) event.cycles = shift(event.cycles);
  shifted.neutral_cycles = shift_optional(base.neutral_cycles);
  shifted.source_cycles = shift_optional(base.source_cycles);
  shifted.format_start_cycles = shift_optional(base.format_start_cycles);
  shifted.format_end_cycles = shift_optional(base.format_end_cycles);
  shifted.pointer_cycles = shift_optional(base.pointer_cycles);
  shifted.horizon_cycles = shift(base.horizon_cycles);
  if (overflow) return fail_schedule("receive offset overflow");
  return shifted;
}

// The payload spans from the cycle the first payload send starts to the cycle the last one ends,
// and the horizon is the cycle at the return. For example, three back-to-back payload sends
// starting at cycle 5 that each advance one cycle give start 5, end 8.
Result<ScheduledPayloadTiming> scheduled_sender_timing(const PlanRow& row,
                                                       std::uint32_t schedule_offset) {
  if (row[0] != SYNC_ENTRY) return fail_schedule("sender row entry");
  const auto end = return_index(row);
  if (!end) return fail_schedule("sender row return");

  std::uint32_t cycles = schedule_offset;
  std::optional<std::uint32_t> start_cycles;
  std::optional<std::uint32_t> end_cycles;
  for (std::size_t i = 1; i < *end; ++i) {
    const std::uint32_t word = row[i];
    const bool payload = is_payload_send(word);
    // Send control 0 moves nothing: such a send would carry no payload in the program.
    if (payload && (word & 7u) == 0) return fail_schedule("sender send control");
    if (payload && !start_cycles) start_cycles = cycles;
    const auto next = checked_add(cycles, instruction_advance(word));
    if (!next) return fail_schedule("sender event horizon overflow");
    cycles = *next;
    if (payload) end_cycles = cycles;
    // The second word of a SENDPICP is data, not an instruction.
    if (is_send_control_pair(word)) ++i;
  }
  // A sender row with no payload send is rejected.
  if (!start_cycles || !end_cycles) return fail_schedule("sender payload");
  return ScheduledPayloadTiming{*start_cycles, *end_cycles, cycles};
}

Result<ScheduledPayloadTiming> ScheduledPayloadTiming::at(std::uint32_t offset) const {
  // All three sums are computed first so that any one of them failing reports the same single
  // error.
  const auto shifted_horizon = checked_add(horizon, offset);
  const auto shifted_start = checked_add(payload_start, offset);
  const auto shifted_end = checked_add(payload_end, offset);
  // The horizon bounds the payload cycles of every analysed row; checking all three also keeps
  // a hand-built value from wrapping.
  if (!shifted_horizon || !shifted_start || !shifted_end)
    return fail_schedule("sender event horizon overflow");
  return ScheduledPayloadTiming{*shifted_start, *shifted_end, *shifted_horizon};
}

namespace {

/// The mux value a receiver row selects, absent for a row that selects none.
std::optional<std::uint32_t> selected_source(const ReceiveRowTiming& timing) {
  // Returns the low 13 bits of the first mux-selecting event. A teardown never counts as a
  // selection.
  for (const ReceiveEvent& event : timing.events)
    if (event.kind == ReceiveEventKind::OrdinarySource ||
        event.kind == ReceiveEventKind::PairedSource)
      return event.instruction & 0x1FFFu;
  return std::nullopt;
}

/// True when the analysed rows carry the route: as many receiver rows as receivers, the count
/// sent, each receiver's mux selecting the source's physical tile at the time to mux from it
/// (relative to the first payload cycle, so rows shifted together still match).
bool rows_follow_route(const TransferRoute& route, const ScheduledPayloadTiming& sender,
                       std::span<const ReceiveRowTiming> receivers) {
  const std::vector<std::uint16_t>& physical = route.receivers_physical();
  // The sender's payload span in cycles must equal the route's word count, and receiver rows pair
  // with physical receivers by index.
  if (physical.size() != receivers.size() ||
      sender.payload_end - sender.payload_start != route.count())
    return false;
  const std::uint32_t source = route.source_physical();
  // Differences are taken in 64 bits so that a control earlier than the payload start gives a
  // negative value rather than a wrapped one. For physical tile 100 the row term is (100 / 64) * 2
  // = 2.
  const std::int64_t payload_start = sender.payload_start;
  if (route.kind() != TransferKind::Paired64) {
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const ReceiveRowTiming& timing = receivers[i];
      // The selection takes effect the cycle after the payload reaches the mux; the pointer
      // follows by the receiver's row term (two cycles per row of 64 physical tiles).
      if (timing.mode != ReceiveMode::Ordinary || !timing.source_cycles || !timing.pointer_cycles ||
          selected_source(timing) != source ||
          std::int64_t{*timing.source_cycles} - payload_start !=
              std::int64_t{time_to_mux(source, physical[i])} + 1 ||
          std::int64_t{*timing.pointer_cycles} - *timing.source_cycles !=
              std::int64_t{plans::ORDINARY_POINTER_LEAD} + (physical[i] / 64) * 2)
        return false;
    }
    return true;
  }
  // Paired rows share one epoch: the earliest pair selects at cycle 1 or later, while the sender
  // starts as early as its nearest single tile allows.
  std::int32_t nearest_single = std::numeric_limits<std::int32_t>::max();
  std::int32_t nearest_pair = std::numeric_limits<std::int32_t>::max();
  for (const std::uint32_t receiver : physical) {
    nearest_single = std::min(nearest_single, time_to_mux(source, receiver));
    nearest_pair = std::min(nearest_pair, paired_time_to_mux(source, receiver));
  }
  const std::int64_t epoch = std::max<std::int64_t>(1 - std::int64_t{nearest_pair}, 0) -
                             std::max<std::int64_t>(-std::int64_t{nearest_single}, 0);
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const ReceiveRowTiming& timing = receivers[i];
    const std::uint32_t receiver = physical[i];
    // This selection cycle is what each paired row is held to. Its format start must fall exactly
    // `PAIRED_FORMAT_LEAD` plus the row term after it.
    const std::int64_t selection = payload_start + paired_time_to_mux(source, receiver) + epoch;
    if (timing.mode != ReceiveMode::Paired64 || !timing.format_start_cycles ||
        std::int64_t{*timing.format_start_cycles} - selection !=
            std::int64_t{plans::PAIRED_FORMAT_LEAD} + (receiver / 64) * 2)
      return false;
    // Only the tile of the pair that the sender reaches first drives the pair's mux.
    const bool early = time_to_mux(source, receiver) < time_to_mux(source, receiver ^ 2u);
    const std::optional<std::uint32_t> selected = selected_source(timing);
    if (early ? selected != (source ^ (receiver & 2u)) || !timing.source_cycles ||
                    std::int64_t{*timing.source_cycles} != selection
              : selected.has_value())
      return false;
  }
  return true;
}

/// Analyses the rows held by `rows`, checked against their route; the result shares them.
Result<PreparedTransfer> prepare_rows(std::shared_ptr<const MulticastPlan> rows) {
  // Both sides are analysed at offset 0, so the route check compares cycles relative to the row
  // starts.
  if (!rows->route()) return fail_schedule("transfer without route");
  VX_TRY_ASSIGN(const ScheduledPayloadTiming sender_timing,
                scheduled_sender_timing(rows->sender, 0));
  std::vector<ReceiveRowTiming> receiver_timings;
  receiver_timings.reserve(rows->receivers.size());
  for (const PlanRow& row : rows->receivers) {
    VX_TRY_ASSIGN(ReceiveRowTiming timing, receive_row_timing(row, 0));
    receiver_timings.push_back(std::move(timing));
  }
  if (!rows_follow_route(*rows->route(), sender_timing, receiver_timings))
    return fail_schedule("route does not match rows");
  // The shared plan is moved in, so the prepared transfer keeps the exact rows its timings were
  // read from.
  return detail::PlanAccess::prepared(std::move(rows), sender_timing, std::move(receiver_timings));
}

}  // namespace

Result<PreparedTransfer> MulticastPlan::prepare() const& {
  // The lvalue overload copies the plan into shared storage.
  return prepare_rows(std::make_shared<const MulticastPlan>(*this));
}

Result<PreparedTransfer> MulticastPlan::prepare() && {
  // The rvalue overload moves the plan into shared storage, which avoids copying the rows.
  return prepare_rows(std::make_shared<const MulticastPlan>(std::move(*this)));
}

// Events on different cycles never conflict. On the same cycle, only a `Pointer` paired with an
// ordinary source or teardown passes, in either order, so two pointers, a paired kind or a format
// never share a cycle.
bool receive_events_can_share_instruction(const ReceiveEvent& left, const ReceiveEvent& right) {
  if (left.cycles != right.cycles) return false;
  const auto ordinary_mux = [](ReceiveEventKind kind) {
    return kind == ReceiveEventKind::OrdinarySource || kind == ReceiveEventKind::OrdinaryNeutral;
  };
  // One fused send-control pair carries exactly one ordinary XPIC control and one pointer.
  return (left.kind == ReceiveEventKind::Pointer && ordinary_mux(right.kind)) ||
         (right.kind == ReceiveEventKind::Pointer && ordinary_mux(left.kind));
}

// Groups events by equal cycles and checks that the next group is never earlier, which over the
// loop covers the whole sequence. For example, cycles 3, 3, 5 pass if the pair at 3 may share, 3,
// 5, 4 fails at the group at 5, and three events on one cycle always fail.
Result<void> validate_receive_events(std::span<const ReceiveEvent> events) {
  std::size_t group_start = 0;
  while (group_start < events.size()) {
    std::size_t group_end = group_start + 1;
    while (group_end < events.size() && events[group_end].cycles == events[group_start].cycles)
      ++group_end;
    if (group_end < events.size() && events[group_end].cycles < events[group_start].cycles)
      return fail_schedule("receive event order");
    const std::size_t group_size = group_end - group_start;
    if (group_size > 2 || (group_size == 2 && !receive_events_can_share_instruction(
                                                  events[group_start], events[group_start + 1])))
      return fail_schedule("incompatible simultaneous receive controls");
    group_start = group_end;
  }
  return {};
}

// Yields the value of the format event that opens the format, 1 or 2 by `fill_receive_fields`. It
// is absent for an ordinary row.
std::optional<std::uint32_t> ReceiveRowTiming::paired_format() const {
  if (!format_start_cycles) return std::nullopt;
  for (const ReceiveEvent& event : events)
    if (event.kind == ReceiveEventKind::Format && event.cycles == *format_start_cycles)
      return event.instruction & 0x3FFFFu;
  return std::nullopt;
}

std::string to_string(ReceiveEventKind kind) {
  switch (kind) {
    case ReceiveEventKind::OrdinarySource:
      return "OrdinarySource";
    case ReceiveEventKind::OrdinaryNeutral:
      return "OrdinaryNeutral";
    case ReceiveEventKind::PairedSource:
      return "PairedSource";
    case ReceiveEventKind::PairedNeutral:
      return "PairedNeutral";
    case ReceiveEventKind::PairedPointer:
      return "PairedPointer";
    case ReceiveEventKind::Pointer:
      return "Pointer";
    case ReceiveEventKind::Format:
      return "Format";
    case ReceiveEventKind::OutgoingBase:
      return "OutgoingBase";
  }
  // A value no enumerator names (a cast or a corrupted byte) still renders.
  return "ReceiveEventKind(" + std::to_string(static_cast<unsigned>(kind)) + ")";
}

std::string to_string(ReceiveMode mode) {
  switch (mode) {
    case ReceiveMode::Ordinary:
      return "Ordinary";
    case ReceiveMode::Paired64:
      return "Paired64";
  }
  // An unnamed mode value renders with its number, as event kinds do.
  return "ReceiveMode(" + std::to_string(static_cast<unsigned>(mode)) + ")";
}

std::ostream& operator<<(std::ostream& out, ReceiveEventKind kind) {
  return out << to_string(kind);
}

std::ostream& operator<<(std::ostream& out, ReceiveMode mode) {
  return out << to_string(mode);
}

// Prints the fields in declaration order through the shared debug struct writer.
std::ostream& operator<<(std::ostream& out, const ReceiveEvent& event) {
  debug::Struct(out, "ReceiveEvent")
      .field("cycles", event.cycles)
      .field("instruction", event.instruction)
      .field("kind", event.kind)
      .finish();
  return out;
}

// Optional cycle fields are printed as they stand, so an ordinary row shows absent format cycles.
std::ostream& operator<<(std::ostream& out, const ReceiveRowTiming& timing) {
  debug::Struct(out, "ReceiveRowTiming")
      .field("mode", timing.mode)
      .field("events", timing.events)
      .field("neutral_cycles", timing.neutral_cycles)
      .field("source_cycles", timing.source_cycles)
      .field("format_start_cycles", timing.format_start_cycles)
      .field("format_end_cycles", timing.format_end_cycles)
      .field("pointer_cycles", timing.pointer_cycles)
      .field("horizon_cycles", timing.horizon_cycles)
      .field("pointer_address", timing.pointer_address)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const ScheduledPayloadTiming& timing) {
  debug::Struct(out, "ScheduledPayloadTiming")
      .field("payload_start", timing.payload_start)
      .field("payload_end", timing.payload_end)
      .field("horizon", timing.horizon)
      .finish();
  return out;
}

// Each `to_string` renders through the matching `operator<<`, so the text form and the stream form
// always agree.
std::string to_string(const ReceiveEvent& event) {
  return debug::stream_to_string(event);
}
std::string to_string(const ReceiveRowTiming& timing) {
  return debug::stream_to_string(timing);
}
std::string to_string(const ScheduledPayloadTiming& timing) {
  return debug::stream_to_string(timing);
}

const TransferRoute& PreparedTransfer::route() const {
  // `prepare` makes a prepared transfer only from rows with a route.
  return *rows_->route();
}

// Prints the shared rows, then the sender timing and the receiver timings that `prepare` analysed
// from them.
std::ostream& operator<<(std::ostream& out, const PreparedTransfer& transfer) {
  debug::Struct(out, "PreparedTransfer")
      .field("rows", transfer.rows())
      .field("sender", transfer.sender())
      .field("receivers", transfer.receivers())
      .finish();
  return out;
}

std::string to_string(const PreparedTransfer& transfer) {
  return debug::stream_to_string(transfer);
}

}  // namespace vessik_exchange
