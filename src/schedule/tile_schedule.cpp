#include "vessik_exchange/tile_schedule.hpp"

#include <algorithm>
#include <limits>
#include <ostream>

#include "common/cycle_math.hpp"
#include "common/debug_format.hpp"
#include "common/result.hpp"
#include "diagnostic/tile_check.hpp"
#include "encoding/emitter.hpp"
#include "encoding/resume.hpp"
#include "schedule/receive_search.hpp"
#include "timing/receive_window.hpp"
#include "vessik_exchange/detail/assert.hpp"
#include "vessik_exchange/exchange_words.hpp"

#ifndef VESSIK_EXCHANGE_VERIFY_INCREMENTAL
#define VESSIK_EXCHANGE_VERIFY_INCREMENTAL 1
#endif

namespace vessik_exchange {
namespace {

constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
/// Cycles of an outgoing base write, which ends where the switch takes effect.
constexpr std::uint32_t BASE_WRITE_CYCLES = 13;
/// Special register number of the outgoing exchange base.
constexpr std::uint32_t OUTGOING_BASE_SPECIAL = 0xA7;

using cycles::checked_add;
using cycles::saturating_add;
using cycles::saturating_sub;

/// Room a tile's words and checkpoints start with. A whole-chip phase's tile ends with some 60
/// words at 8 transfers per tile (250 at 32): grown from nothing one doubling at a time, that
/// would be an allocation for each of its first placements.
constexpr std::size_t FIRST_WORDS = 64;
constexpr std::size_t FIRST_CHECKPOINTS = 16;

/// Gives a tile's encoding its first room; changes nothing anyone sees.
void reserve_first_room(std::vector<std::uint32_t>& words, std::vector<Checkpoint>& checkpoints) {
  if (words.capacity() < FIRST_WORDS) words.reserve(FIRST_WORDS);
  if (checkpoints.capacity() < FIRST_CHECKPOINTS) checkpoints.reserve(FIRST_CHECKPOINTS);
}

/// The first index at or after `from` whose element fails `pass`, for a scan whose positions
/// only move forward: the next few elements are stepped over, a longer way is searched.
template <typename T, typename Pass>
std::size_t advance_while(const Chunked<T>& items, std::size_t from, Pass&& pass) {
  constexpr std::size_t STEPS = 8;
  for (std::size_t step = 0; step < STEPS; ++step, ++from)
    if (from == items.len() || !pass(items[from])) return from;
  std::size_t hi = items.len();
  while (from < hi) {
    const std::size_t mid = from + (hi - from) / 2;
    if (pass(items[mid]))
      from = mid + 1;
    else
      hi = mid;
  }
  return from;
}

}  // namespace

// The cached encoding is published through an atomic plain pointer, at most once per schedule
// state, and read from any thread; the thread that publishes it then hands its owning handle to
// `encoded_owner_`, which only operations with exclusive access to the schedule read. A reader
// takes its own handle from the encoding itself (`shared_from_this`): the publisher's handle
// keeps the encoding alive until the owner holds it, and the owner until exclusive access ends
// it. So neither a store nor a copy allocates.
namespace {

using EncodingHandle = std::shared_ptr<const EncodedSchedule>;
using EncodingCell = std::atomic<const EncodedSchedule*>;

EncodingHandle cell_get(const EncodingCell& cell) {
  const EncodedSchedule* encoding = cell.load(std::memory_order_acquire);
  return encoding != nullptr ? encoding->shared_from_this() : nullptr;
}

/// Stores `value` unless one is stored already, handing it to `owner`; returns the stored
/// encoding.
EncodingHandle cell_set_once(EncodingCell& cell, EncodingHandle& owner, EncodingHandle value) {
  const EncodedSchedule* stored = nullptr;
  if (cell.compare_exchange_strong(stored, value.get(), std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
    owner = value;
    return value;
  }
  // Another thread stored first: its encoding stays and this one is dropped.
  return stored->shared_from_this();
}

/// Empties the cell and returns what it held.
EncodingHandle cell_take(EncodingCell& cell, EncodingHandle& owner) noexcept {
  cell.store(nullptr, std::memory_order_relaxed);
  return std::move(owner);
}

}  // namespace

const ReceiveEvent& ReceiveEventRun::operator[](std::size_t i) const {
  VX_ASSERT(i < size());
  return (*events_)[first_ + i];
}

TileProgramSchedule::TileProgramSchedule(const TileProgramSchedule& other)
    : senders_(other.senders_),
      reserved_sender_end_(other.reserved_sender_end_),
      base_switches_(other.base_switches_),
      receive_events_(other.receive_events_),
      event_cycles_(other.event_cycles_),
      receive_stream_(other.receive_stream_),
      encoding_prefix_(other.encoding_prefix_) {
  if (EncodingHandle cached = cell_get(other.encoded_)) {
    // The cached encoding holds the current words with their checkpoints, sharing its chunks: a
    // clone resumes from it rather than copying the tile's own words, which would make every
    // clone cost as much as the program is long.
    encoded_.store(cached.get(), std::memory_order_relaxed);
    encoded_owner_ = std::move(cached);
    return;
  }
  words_ = other.words_;
  checkpoints_ = other.checkpoints_;
  same_senders_ = other.same_senders_;
  same_events_ = other.same_events_;
  resumed_words_ = other.resumed_words_;
  unchecked_ = other.unchecked_;
  proven_ = other.proven_;
}

TileProgramSchedule::~TileProgramSchedule() = default;

TileProgramSchedule& TileProgramSchedule::operator=(const TileProgramSchedule& other) {
  if (this != &other) {
    TileProgramSchedule copy(other);
    *this = std::move(copy);
  }
  return *this;
}

TileProgramSchedule::TileProgramSchedule(TileProgramSchedule&& other) noexcept
    : senders_(std::move(other.senders_)),
      reserved_sender_end_(other.reserved_sender_end_),
      base_switches_(std::move(other.base_switches_)),
      receive_events_(std::move(other.receive_events_)),
      event_cycles_(other.event_cycles_),
      receive_stream_(std::move(other.receive_stream_)),
      words_(std::move(other.words_)),
      checkpoints_(std::move(other.checkpoints_)),
      same_senders_(other.same_senders_),
      same_events_(other.same_events_),
      resumed_words_(other.resumed_words_),
      unchecked_(other.unchecked_),
      proven_(other.proven_),
      encoding_prefix_(std::move(other.encoding_prefix_)) {
  encoded_owner_ = cell_take(other.encoded_, other.encoded_owner_);
  encoded_.store(encoded_owner_.get(), std::memory_order_relaxed);
}

TileProgramSchedule& TileProgramSchedule::operator=(TileProgramSchedule&& other) noexcept {
  if (this != &other) {
    senders_ = std::move(other.senders_);
    reserved_sender_end_ = other.reserved_sender_end_;
    base_switches_ = std::move(other.base_switches_);
    receive_events_ = std::move(other.receive_events_);
    event_cycles_ = other.event_cycles_;
    receive_stream_ = std::move(other.receive_stream_);
    words_ = std::move(other.words_);
    checkpoints_ = std::move(other.checkpoints_);
    same_senders_ = other.same_senders_;
    same_events_ = other.same_events_;
    resumed_words_ = other.resumed_words_;
    unchecked_ = other.unchecked_;
    proven_ = other.proven_;
    encoded_owner_ = cell_take(other.encoded_, other.encoded_owner_);
    encoded_.store(encoded_owner_.get(), std::memory_order_relaxed);
    encoding_prefix_ = std::move(other.encoding_prefix_);
  }
  return *this;
}

Result<TileProgramSchedule> TileProgramSchedule::from_parts(
    std::span<const ScheduledSenderRow> senders, std::span<const ReceiveEvent> receive_events,
    std::uint32_t event_cycles) {
  TileProgramSchedule schedule;
  for (const ScheduledSenderRow& sender : senders) {
    if (sender.start_cycles >= sender.end_cycles || sender.end_cycles > event_cycles ||
        (!schedule.senders_.empty() && schedule.senders_.last()->end_cycles > sender.start_cycles))
      return fail_schedule("sender parts");
    schedule.senders_.push(sender);
  }
  for (const ReceiveEvent& event : receive_events) {
    if (event.cycles > event_cycles || (!schedule.receive_events_.empty() &&
                                        schedule.receive_events_.last()->cycles > event.cycles))
      return fail_schedule("receive event parts");
    if (event.kind == ReceiveEventKind::OutgoingBase) {
      // A base write occupies the 13 cycles before the switch end.
      if (event.cycles < BASE_WRITE_CYCLES ||
          (!schedule.base_switches_.empty() && schedule.base_switches_.back() >= event.cycles))
        return fail_schedule("base switch parts");
      schedule.base_switches_.push_back(event.cycles);
    }
    schedule.receive_events_.push(event);
  }
  schedule.event_cycles_ = event_cycles;
  return schedule;
}

ReceiveEventRun TileProgramSchedule::receive_events_at(std::uint32_t cycles) const {
  const std::size_t first = receive_events_.partition_point(
      [cycles](const ReceiveEvent& e) { return e.cycles < cycles; });
  // A cycle holds a couple of events at most: stepping over them beats a second search.
  std::size_t last = first;
  while (last < receive_events_.len() && receive_events_[last].cycles == cycles) ++last;
  return ReceiveEventRun(receive_events_, first, last);
}

bool TileProgramSchedule::receive_control_at_send_start(std::uint32_t start) const {
  // A send mostly starts after the tile's last receive control: no search then.
  if (receive_events_.len() == 0 || receive_events_[receive_events_.len() - 1].cycles < start)
    return false;
  const std::uint32_t last = saturating_add(start, 1);
  std::size_t i =
      receive_events_.partition_point([start](const ReceiveEvent& e) { return e.cycles < start; });
  for (; i < receive_events_.len() && receive_events_[i].cycles <= last; ++i)
    if (receive_events_[i].kind != ReceiveEventKind::OutgoingBase) return true;
  return false;
}

Result<std::uint32_t> TileProgramSchedule::earliest_sender_offset(
    const ScheduledPayloadTiming& base, std::uint32_t requested) const {
  const std::uint32_t last_switch = base_switches_.empty() ? 0 : base_switches_.back();
  std::uint32_t offset = std::max(
      requested, saturating_sub(std::max(reserved_sender_end_, last_switch), base.payload_start));
  const auto first_start = checked_add(base.payload_start, offset);
  if (!first_start) return fail_schedule("send offset overflow");
  // A send mostly lands after the tile's last one: no search then.
  const std::uint32_t first = *first_start;
  std::size_t cursor = senders_.len() == 0 || senders_[senders_.len() - 1].end_cycles <= first
                           ? senders_.len()
                           : senders_.partition_point([first](const ScheduledSenderRow& s) {
                               return s.end_cycles <= first;
                             });
  while (true) {
    const auto shifted_start = checked_add(base.payload_start, offset);
    const auto shifted_end = checked_add(base.payload_end, offset);
    if (!shifted_start || !shifted_end) return fail_schedule("send offset overflow");
    const std::uint32_t start = *shifted_start;
    const std::uint32_t end = *shifted_end;
    while (cursor < senders_.len() && senders_[cursor].end_cycles <= start) ++cursor;
    if (cursor < senders_.len() && senders_[cursor].start_cycles < end) {
      // Jump straight past the blocking payload: no smaller offset can clear it.
      const std::uint32_t blocking_end = senders_[cursor].end_cycles;
      if (blocking_end < base.payload_start) return fail_schedule("send offset order");
      offset = blocking_end - base.payload_start;
      ++cursor;
      continue;
    }
    if (receive_control_at_send_start(start)) {
      const auto next = checked_add(offset, 1);
      if (!next) return fail_schedule("send offset overflow");
      offset = *next;
      continue;
    }
    return offset;
  }
}

Result<std::uint32_t> TileProgramSchedule::earliest_receiver_offset(const ReceiveRowTiming& row,
                                                                    ReceiveWords words,
                                                                    std::uint32_t requested) const {
  thread_local detail::ReceiveCursor cursor;
  cursor.valid = false;
  return detail::earliest_receiver_offset(*this, row, words, requested, cursor);
}

Result<std::uint32_t> detail::earliest_receiver_offset(const TileProgramSchedule& tile,
                                                       const ReceiveRowTiming& base,
                                                       ReceiveWords words, std::uint32_t requested,
                                                       ReceiveCursor& cursor) {
  const std::uint32_t received_words = words.value();
  std::uint32_t offset = requested;
  const ReceiveStream* stream = tile.receive_stream() ? &*tile.receive_stream() : nullptr;
  if (stream != nullptr) {
    const auto source = base.source_cycles ? base.source_cycles : base.format_start_cycles;
    if (!source) return fail_schedule("receive source timing");
    // The new stream may not start before the previous one ends.
    offset = std::max(offset, saturating_sub(stream->source_end_cycles, *source));
    // A paired format setup waits until the previous ordinary payload has drained.
    if (stream->mode == ReceiveMode::Ordinary && base.format_start_cycles)
      offset =
          std::max(offset, saturating_sub(stream->pointer_end_cycles, *base.format_start_cycles));
    if (!base.pointer_cycles) return fail_schedule("receive pointer event");
    offset = std::max(offset, saturating_sub(stream->pointer_end_cycles, *base.pointer_cycles));
  }

  // The window is computed once and then moved along with the offset.
  ScheduledReceiverWindow& window = cursor.window;
  const auto move_to = [&](std::uint32_t next) -> Result<void> {
    cursor.valid = false;
    VX_TRY(timing::shift_receive_window(base, cursor.offset, next, received_words, stream, window));
    cursor.valid = true;
    cursor.offset = offset = next;
    return {};
  };
  if (cursor.valid && cursor.offset == offset) {
    // Already there: the window was computed or moved to this offset without error.
  } else if (cursor.valid && cursor.offset < offset) {
    VX_TRY(move_to(offset));
  } else {
    cursor.valid = false;
    VX_TRY(timing::scheduled_receive_window_into(base, offset, received_words, stream, window));
    cursor.valid = true;
    cursor.offset = offset;
  }
  const auto switches = tile.base_switches();
  const auto& senders = tile.senders();
  const auto& events = tile.receive_events();
  // The window's events are in cycle order, so each lookup of a scan starts where the one
  // before stopped: a search per scan and sequence, not per event. A receive mostly lands after
  // every event of the tile, which the last event shows without a search.
  while (true) {
    // A control inside a base switch's window moves to the cycle after the switch. Switch ends
    // strictly increase, so the first window that can hold the control is that of the first
    // switch ending at or after it; a later one starts later still.
    std::uint32_t shift = 0;
    auto next_switch = switches.begin();
    for (const ReceiveEvent& event : window.events) {
      next_switch = std::lower_bound(next_switch, switches.end(), event.cycles);
      if (next_switch == switches.end()) break;
      const std::uint32_t switch_end = *next_switch;
      if (switch_end < 13 || event.cycles > switch_end - 13)
        shift = std::max(shift, switch_end + 1 - event.cycles);
    }
    if (shift > 0) {
      const auto shifted = checked_add(offset, shift);
      if (!shifted) return fail_schedule("base control collision overflow");
      VX_TRY(move_to(*shifted));
      continue;
    }

    bool collides = false;
    std::size_t existing = 0;
    std::size_t sender = 0;
    if (!window.events.empty()) {
      const std::uint32_t first = window.events.front().cycles;
      existing =
          events.len() == 0 || events[events.len() - 1].cycles < first
              ? events.len()
              : events.partition_point([first](const ReceiveEvent& e) { return e.cycles < first; });
      const std::uint32_t from = saturating_sub(first, 1);
      sender = senders.len() == 0 || senders[senders.len() - 1].start_cycles < from
                   ? senders.len()
                   : senders.partition_point(
                         [from](const ScheduledSenderRow& row) { return row.start_cycles < from; });
    }
    for (const ReceiveEvent& event : window.events) {
      existing = advance_while(events, existing,
                               [&](const ReceiveEvent& e) { return e.cycles < event.cycles; });
      for (std::size_t i = existing; i < events.len() && events[i].cycles == event.cycles; ++i) {
        const bool replaced =
            stream != nullptr && replaces_receive_event(events[i], base.mode, window, *stream);
        if (!replaced && !receive_events_can_share_instruction(event, events[i])) {
          collides = true;
          break;
        }
      }
      if (collides) break;
      const std::uint32_t from = saturating_sub(event.cycles, 1);
      sender = advance_while(senders, sender, [from](const ScheduledSenderRow& row) {
        return row.start_cycles < from;
      });
      if (sender < senders.len()) {
        const std::uint32_t send_start = senders[sender].start_cycles;
        if (send_start == event.cycles || saturating_add(send_start, 1) == event.cycles) {
          collides = true;
          break;
        }
      }
    }
    if (!collides) return offset;
    const auto next = checked_add(offset, 1);
    if (!next) return fail_schedule("receive offset overflow");
    VX_TRY(move_to(*next));
  }
}

Result<void> TileProgramSchedule::append_sender_at(const PlanRow& row,
                                                   const ScheduledPayloadTiming& base,
                                                   std::uint32_t schedule_offset) {
  return place_sender(row, base, schedule_offset, nullptr);
}

Result<void> TileProgramSchedule::place_sender(const PlanRow& row,
                                               const ScheduledPayloadTiming& base,
                                               std::uint32_t schedule_offset,
                                               ChunkedTailRecord<ScheduledSenderRow>* record) {
  VX_TRY_ASSIGN(const ScheduledPayloadTiming timing, base.at(schedule_offset));
  if (!base_switches_.empty() && base_switches_.back() > timing.payload_start)
    return fail_schedule("send crosses outgoing base transition");
  const std::uint32_t start = timing.payload_start;
  // A tile reserved by a paired transfer sends nothing until that transfer's sender row ends.
  if (start < reserved_sender_end_) return fail_schedule("send inside a reservation");
  // A send mostly lands after the tile's last one.
  const std::size_t index = senders_.partition_point_near(
      senders_.len(), [start](const ScheduledSenderRow& s) { return s.start_cycles < start; });
  if ((index > 0 && senders_[index - 1].end_cycles > start) ||
      (index < senders_.len() && senders_[index].start_cycles < timing.payload_end))
    return fail_schedule("overlapping outgoing messages");
  if (receive_control_at_send_start(start))
    return fail_schedule("unencodable initial send control");

  // The one allocating edit comes first (it changes nothing when it fails); the rest cannot fail.
  const ScheduledSenderRow placed{row, start, timing.payload_end};
  if (record == nullptr) {
    senders_.insert(index, placed);
  } else {
    // Recorded as the tail it rewrites: the new row and the rows after it (usually none).
    thread_local std::vector<ScheduledSenderRow> tail;
    tail.clear();
    tail.push_back(placed);
    const auto after = senders_.range(index, senders_.len());
    tail.insert(tail.end(), after.begin(), after.end());
    detail::ChunkedRecords::replace_tail(senders_, index, tail, *record);
  }
  note_edit(index, receive_events_.len());
  event_cycles_ = std::max(event_cycles_, timing.horizon);
  return {};
}

Result<ScheduledReceiverWindow> TileProgramSchedule::append_receiver_at(
    const ReceiveRowTiming& row, ReceiveWords words, std::uint32_t schedule_offset) {
  const ReceiveStream* stream = receive_stream_ ? &*receive_stream_ : nullptr;
  VX_TRY_ASSIGN(ScheduledReceiverWindow window,
                scheduled_receive_window(row, schedule_offset, words.value(), stream));
  VX_TRY(append_receive_window(row, words, schedule_offset, window, nullptr));
  return window;
}

Result<void> TileProgramSchedule::append_receive_window(const ReceiveRowTiming& base,
                                                        ReceiveWords words,
                                                        std::uint32_t schedule_offset,
                                                        const ScheduledReceiverWindow& window,
                                                        ChunkedTailRecord<ReceiveEvent>* record) {
  const std::uint32_t received_words = words.value();
  const ReceiveStream* stream = receive_stream_ ? &*receive_stream_ : nullptr;

  std::optional<std::uint32_t> next_address;
  if (window.pointer_address) {
    const std::uint64_t item = base.mode == ReceiveMode::Paired64 ? 8 : 4;
    const std::uint64_t next = *window.pointer_address + item * received_words;
    if (next > U32_MAX) return fail_schedule("receive address overflow");
    next_address = static_cast<std::uint32_t>(next);
  }
  if (stream != nullptr && (window.source_start < stream->source_end_cycles ||
                            window.payload_start < stream->pointer_end_cycles))
    return fail_schedule("overlapping receive streams");

  // The removals and insertions become one new tail from the first event they touch on: the
  // old events there, less those the new receive takes over, merged with the window's events
  // (each after the events already on its cycle). The tail is the only allocating edit. A
  // receive mostly lands at the tile's end: the searches start there.
  std::size_t first = receive_events_.len();
  std::uint32_t removals_from = U32_MAX;
  if (stream != nullptr) {
    // Controls of the previous receive that the new one takes over are dropped.
    removals_from =
        std::min(stream->source_end_cycles, stream->format_end_cycles.value_or(U32_MAX));
    first = receive_events_.partition_point_near(
        receive_events_.len(),
        [removals_from](const ReceiveEvent& e) { return e.cycles < removals_from; });
  }
  if (!window.events.empty()) {
    const std::uint32_t earliest = window.events.front().cycles;
    first = std::min(first, receive_events_.partition_point_near(receive_events_.len(),
                                                                 [earliest](const ReceiveEvent& e) {
                                                                   return e.cycles <= earliest;
                                                                 }));
  }
  thread_local std::vector<ReceiveEvent> tail;
  tail.clear();
  auto added = window.events.begin();
  receive_events_.for_each_span(
      first, receive_events_.len(), [&](std::span<const ReceiveEvent> old) {
        for (const ReceiveEvent& existing : old) {
          for (; added != window.events.end() && added->cycles < existing.cycles; ++added)
            tail.push_back(*added);
          if (stream != nullptr && existing.cycles >= removals_from &&
              replaces_receive_event(existing, base.mode, window, *stream))
            continue;
          tail.push_back(existing);
        }
      });
  tail.insert(tail.end(), added, window.events.end());
  std::optional<std::uint32_t> format_end;
  if (base.format_end_cycles) format_end = *base.format_end_cycles + schedule_offset;
  const ReceiveStream next_stream{base.mode,         base.paired_format(), format_end,
                                  window.source_end, window.payload_end,   next_address};

  if (record != nullptr)
    detail::ChunkedRecords::replace_tail(receive_events_, first, tail, *record);
  else
    receive_events_.replace_tail(first, tail);
  note_edit(senders_.len(), first);
  event_cycles_ = std::max(event_cycles_, window.horizon);
  receive_stream_ = next_stream;
  return {};
}

void TileProgramSchedule::reserve_senders_until(std::uint32_t sender_horizon) noexcept {
  invalidate_encoding();
  reserved_sender_end_ = std::max(reserved_sender_end_, sender_horizon);
  // Only a longer horizon changes the program.
  if (sender_horizon > event_cycles_) {
    event_cycles_ = sender_horizon;
    proven_ = false;
  }
}

Result<void> TileProgramSchedule::insert_base_switch(std::uint32_t end, std::uint32_t instruction) {
  if (!is_base_write(instruction) || (instruction & 0xFFu) != OUTGOING_BASE_SPECIAL)
    return fail_schedule("base switch instruction");
  if (end < BASE_WRITE_CYCLES) return fail_schedule("base switch before phase entry");
  const std::uint32_t write_start = end - BASE_WRITE_CYCLES;
  if (!base_switches_.empty() && base_switches_.back() > write_start)
    return fail_schedule("base switch order");
  if (!senders_.empty() && senders_.last()->end_cycles > write_start)
    return fail_schedule("base switch overlaps outgoing message");
  const std::size_t index = receive_events_.partition_point(
      [write_start](const ReceiveEvent& e) { return e.cycles <= write_start; });
  if (index < receive_events_.len() && receive_events_[index].cycles <= end)
    return fail_schedule("base switch overlaps receive control");

  // Room for the switch first; after the event's insertion nothing can fail.
  if (base_switches_.size() == base_switches_.capacity())
    base_switches_.reserve(std::max<std::size_t>(4, 2 * base_switches_.size()));
  receive_events_.insert(index, ReceiveEvent{end, instruction, ReceiveEventKind::OutgoingBase});
  base_switches_.push_back(end);
  note_edit(senders_.len(), index);
  event_cycles_ = std::max(event_cycles_, end);
  return {};
}

Result<void> TileProgramSchedule::insert_base_switch_proven(Trial& trial, std::uint32_t end,
                                                            std::uint32_t instruction) {
  // The trial records the scalars and the encoding's tails; the inserted event is found again
  // below rather than the event list saved, so a switch costs nothing in the tile's length.
  VX_TRY(insert_base_switch(end, instruction));
  const auto undo_switch = [&]() noexcept {
    // No event sat in the write's cycles, so the switch's is the first on cycle `end`. The
    // insertion made its chunk this schedule's own, so the removal copies nothing and cannot
    // fail.
    receive_events_.remove(
        receive_events_.partition_point([end](const ReceiveEvent& e) { return e.cycles < end; }));
    base_switches_.pop_back();
    undo(trial);
  };
  try {
    if (auto proof = prove(trial); !proof) {
      undo_switch();
      return fail(proof.error());
    }
  } catch (...) {
    undo_switch();
    throw;
  }
  commit(trial);
  return {};
}

void TileProgramSchedule::invalidate_encoding() noexcept {
  if (auto cached = cell_take(encoded_, encoded_owner_)) encoding_prefix_ = std::move(cached);
}

void TileProgramSchedule::note_edit(std::size_t senders_from, std::size_t events_from) noexcept {
  invalidate_encoding();
  same_senders_ = std::min(same_senders_, senders_from);
  same_events_ = std::min(same_events_, events_from);
  proven_ = false;
}

Result<std::shared_ptr<const EncodedSchedule>> TileProgramSchedule::encoded() const {
  if (auto cached = cell_get(encoded_)) return cached;
  Result<EncodedSchedule> result =
      proven_ ? Result<EncodedSchedule>(detail::encoded_as_is(senders_, receive_events_,
                                                              checkpoints_, words_, resumed_words_))
      : encoding_prefix_
          ? build_scheduled_program(senders_, receive_events_, event_cycles_,
                                    encoding_prefix_.get())
          : detail::encode_resumed(senders_, receive_events_, event_cycles_, checkpoints_, words_,
                                   same_senders_, same_events_);
#if VESSIK_EXCHANGE_VERIFY_INCREMENTAL
  if (!proven_ && (encoding_prefix_ || !checkpoints_.empty())) {
    // A resumed encoding must be word for word the full one; anything else is an encoder defect.
    const auto full = build_scheduled_program(senders_, receive_events_, event_cycles_);
    VX_ASSERT(result.has_value() == full.has_value());
    if (result)
      VX_ASSERT(result->same_words(*full));
    else
      VX_ASSERT(result.error() == full.error());
  }
#endif
  if (!result) return fail(result.error());
  std::shared_ptr<const EncodedSchedule> fresh =
      std::make_shared<const EncodedSchedule>(std::move(*result));
  // First store wins; a concurrent encoder's result is dropped and both return the stored one.
  return cell_set_once(encoded_, encoded_owner_, std::move(fresh));
}

Result<std::vector<std::uint32_t>> TileProgramSchedule::finish() const {
  if (proven_) return words_;
  VX_TRY_ASSIGN(const std::shared_ptr<const EncodedSchedule> encoding, encoded());
  return encoding->words();
}

// A trial edits the schedule in place. Its records keep what the edits of the sequences
// replaced (the old elements from the first change on, and any chunks dropped), and the parts of
// the encoding a proof replaces; undoing puts all of it back, which cannot fail: everything fits
// the room the schedule had before or made for it.

void TileProgramSchedule::begin_trial(Trial& trial, std::uint16_t tile) noexcept {
  trial.tile_ = tile;
  trial.senders_.clear();
  trial.events_.clear();
  trial.event_cycles_ = event_cycles_;
  trial.stream_ = receive_stream_;
  trial.same_senders_ = same_senders_;
  trial.same_events_ = same_events_;
  trial.resumed_words_ = resumed_words_;
  trial.unchecked_ = unchecked_;
  trial.proven_ = proven_;
  trial.cached_ = cell_get(encoded_);
  trial.prefix_ = encoding_prefix_;
  trial.words_from_ = Trial::NONE;
  trial.words_new_ = 0;
  trial.words_.clear();
  trial.checkpoints_from_ = Trial::NONE;
  trial.checkpoints_new_ = 0;
  trial.checkpoints_.clear();
  trial.shift_ = {};
  trial.new_words_.clear();
  trial.new_checkpoints_.clear();
}

Result<void> TileProgramSchedule::trial_append_sender(Trial& trial, const PlanRow& row,
                                                      const ScheduledPayloadTiming& base,
                                                      std::uint32_t schedule_offset) {
  // A tile takes one send per trial: a record serves one edit.
  VX_ASSERT(!trial.senders_.edited());
  reserve_first_room(words_, checkpoints_);
  return place_sender(row, base, schedule_offset, &trial.senders_);
}

Result<void> TileProgramSchedule::trial_append_receiver(Trial& trial, const ReceiveRowTiming& row,
                                                        ReceiveWords words,
                                                        std::uint32_t schedule_offset,
                                                        const ScheduledReceiverWindow* window) {
  // A tile takes one receive per trial: a record serves one edit.
  VX_ASSERT(!trial.events_.edited());
  reserve_first_room(words_, checkpoints_);
  if (window != nullptr)
    return append_receive_window(row, words, schedule_offset, *window, &trial.events_);
  const ReceiveStream* stream = receive_stream_ ? &*receive_stream_ : nullptr;
  VX_TRY_ASSIGN(const ScheduledReceiverWindow computed,
                scheduled_receive_window(row, schedule_offset, words.value(), stream));
  return append_receive_window(row, words, schedule_offset, computed, &trial.events_);
}

namespace {

/// The fewest unchecked words a proof checks when it keeps them: a check's fixed cost is that of
/// some words, and the words left over wait for a later proof or the finish.
constexpr std::size_t CHECKED_BATCH_WORDS = 16;

/// Replaces `values[from, from + old_len)` with `with`, moving what follows; cannot fail, as the
/// capacity must hold the result.
template <typename T>
void replace_range(std::vector<T>& values, std::size_t from, std::size_t old_len,
                   std::span<const T> with) noexcept {
  const std::size_t size = values.size();
  VX_ASSERT(from <= size && old_len <= size - from);
  const std::size_t new_size = size - old_len + with.size();
  VX_ASSERT(values.capacity() >= new_size);
  const auto at = [&](std::size_t i) { return values.begin() + static_cast<std::ptrdiff_t>(i); };
  if (from + old_len == size) {
    // The usual splice replaces the whole tail: nothing to move, and nothing to zero first.
    values.erase(at(from), values.end());
    values.insert(values.end(), with.begin(), with.end());
    return;
  }
  if (with.size() > old_len) {
    values.resize(new_size);
    std::move_backward(at(from + old_len), at(size), at(new_size));
  } else if (with.size() < old_len) {
    std::move(at(from + old_len), at(size), at(from + with.size()));
    values.resize(new_size);
  }
  std::ranges::copy(with, at(from));
}

/// Room for `size` elements, growing geometrically so that repeated proofs of a growing tile
/// reallocate rarely.
template <typename T>
void reserve_for(std::vector<T>& values, std::size_t size) {
  if (values.capacity() < size) values.reserve(std::max(size, 2 * values.capacity()));
}

/// Adds `shift` to (or, `back`, subtracts it from) the counts of the checkpoints from `from` on.
template <typename Shift>
void shift_checkpoints(std::vector<Checkpoint>& checkpoints, std::size_t from, const Shift& shift,
                       bool back) noexcept {
  if (shift.senders == 0 && shift.events == 0 && shift.words == 0) return;
  for (std::size_t i = from; i < checkpoints.size(); ++i) {
    Checkpoint& checkpoint = checkpoints[i];
    if (back) {
      checkpoint.senders -= shift.senders;
      checkpoint.events -= shift.events;
      checkpoint.words -= shift.words;
    } else {
      checkpoint.senders += shift.senders;
      checkpoint.events += shift.events;
      checkpoint.words += shift.words;
    }
  }
}

/// Widens a record of `values[from, from + count)` having replaced `saved` (what followed being
/// the old values, `unshift`ed back) to everything from `replace_from` on, as `values` are now:
/// `saved` becomes the old values from the new `from` on. Only std::bad_alloc propagates, and
/// then nothing changed.
template <typename T, typename Unshift>
void widen_record(const std::vector<T>& values, std::size_t replace_from, std::vector<T>& saved,
                  std::size_t& from, std::size_t count, Unshift unshift) {
  const std::size_t after = from + count;
  const std::size_t before = replace_from < from ? from - replace_from : 0;
  saved.reserve(saved.size() + before + (values.size() - after));
  for (std::size_t i = after; i < values.size(); ++i) saved.push_back(unshift(values[i]));
  if (before > 0) {
    saved.insert(saved.begin(), values.begin() + static_cast<std::ptrdiff_t>(replace_from),
                 values.begin() + static_cast<std::ptrdiff_t>(from));
    from = replace_from;
  }
}

/// `now` as it was before the edit `record` holds, if any.
template <typename T>
detail::EarlierSequence<T> earlier(const Chunked<T>& now, const ChunkedTailRecord<T>& record) {
  if (!record.edited()) return {&now, now.len(), {}};
  return {&now, record.from(), record.replaced()};
}

}  // namespace

Result<void> TileProgramSchedule::prove(Trial& trial) {
  if (proven_) return {};
  VX_TRY_ASSIGN(const detail::ResumePoint resume,
                detail::find_resume_point(senders_, receive_events_, event_cycles_, checkpoints_,
                                          same_senders_, same_events_));
  // The trial's first proof on a tile that was proven replaces a whole encoding of the schedule
  // the trial found (its senders and events are the saved ones, or the tile's own where the
  // trial left them alone), whose tail the re-emission may join.
  const bool first_proof = trial.words_from_ == Trial::NONE;
  const bool joinable = first_proof && trial.proven_ &&
                        (trial.senders_.edited() || same_senders_ >= senders_.len()) &&
                        (trial.events_.edited() || same_events_ >= receive_events_.len());
  const detail::PreviousEncoding previous{earlier(senders_, trial.senders_),
                                          earlier(receive_events_, trial.events_),
                                          trial.event_cycles_, checkpoints_};
  // Emitted apart first, so that a failed emission leaves the tile's encoding untouched.
  thread_local std::vector<std::uint32_t> emitted_words;
  thread_local std::vector<Checkpoint> emitted_checkpoints;
  emitted_words.clear();
  emitted_checkpoints.clear();
  VX_TRY_ASSIGN(const std::optional<std::size_t> joined,
                detail::emit_from(senders_, receive_events_, event_cycles_, resume,
                                  TailWords{&emitted_words, resume.checkpoint.words},
                                  emitted_checkpoints, joinable ? &previous : nullptr));
  // What the last proofs emitted and this one keeps is checked, once, against the senders and
  // events before the resume point, which the trial left as they were: now, once it makes a
  // batch worth a check's fixed cost, or else by a later proof or the builder's finish. What
  // this one emits waits likewise, as a later proof may well replace it.
  std::size_t unchecked = std::min(unchecked_, resume.kept_checkpoints);
  if (unchecked_ < resume.kept_checkpoints) {
    const Checkpoint unchecked_start = unchecked_from();
    if (resume.checkpoint.words - unchecked_start.words >= CHECKED_BATCH_WORDS) {
      VX_TRY(diagnostic::detail::check_tile_program(trial.tile_, *this, words_, unchecked_start,
                                                    &resume.checkpoint));
      unchecked = resume.kept_checkpoints;
    }
  }

  // What the emission replaces: up to the joined checkpoint (itself included, as the last one
  // emitted stands for it), or everything from the resume point on.
  const std::size_t words_from = resume.checkpoint.words;
  const std::size_t checkpoints_from = resume.kept_checkpoints;
  const std::size_t words_to = joined ? checkpoints_[*joined].words : words_.size();
  const std::size_t checkpoints_to = joined ? *joined + 1 : checkpoints_.size();
  Trial::Shift shift;
  if (joined) {
    // Unsigned wrap-around: the counts may move either way.
    shift.senders = senders_.len() - previous.senders.len();
    shift.events = receive_events_.len() - previous.events.len();
    shift.words = emitted_checkpoints.back().words - checkpoints_[*joined].words;
  }

  // Everything that allocates first: room in the encoding and the record of what it replaces.
  reserve_for(words_, words_.size() - (words_to - words_from) + emitted_words.size());
  reserve_for(checkpoints_, checkpoints_.size() - (checkpoints_to - checkpoints_from) +
                                emitted_checkpoints.size());
  std::size_t record_words_from = words_from;
  std::size_t record_checkpoints_from = checkpoints_from;
  if (first_proof) {
    trial.words_.assign(words_.begin() + static_cast<std::ptrdiff_t>(words_from),
                        words_.begin() + static_cast<std::ptrdiff_t>(words_to));
    trial.checkpoints_.assign(checkpoints_.begin() + static_cast<std::ptrdiff_t>(checkpoints_from),
                              checkpoints_.begin() + static_cast<std::ptrdiff_t>(checkpoints_to));
  } else {
    // A later proof of the same trial never joins: its record covers everything from the
    // earliest change on.
    VX_ASSERT(!joined);
    record_words_from = trial.words_from_;
    widen_record(words_, words_from, trial.words_, record_words_from, trial.words_new_,
                 [](std::uint32_t word) { return word; });
    record_checkpoints_from = trial.checkpoints_from_;
    const Trial::Shift old_shift = trial.shift_;
    widen_record(checkpoints_, checkpoints_from, trial.checkpoints_, record_checkpoints_from,
                 trial.checkpoints_new_, [&old_shift](Checkpoint checkpoint) {
                   checkpoint.senders -= old_shift.senders;
                   checkpoint.events -= old_shift.events;
                   checkpoint.words -= old_shift.words;
                   return checkpoint;
                 });
  }

  // Then the splice, which cannot fail.
  replace_range<std::uint32_t>(words_, words_from, words_to - words_from, emitted_words);
  replace_range<Checkpoint>(checkpoints_, checkpoints_from, checkpoints_to - checkpoints_from,
                            emitted_checkpoints);
  shift_checkpoints(checkpoints_, checkpoints_from + emitted_checkpoints.size(), shift, false);
  trial.words_from_ = record_words_from;
  trial.checkpoints_from_ = record_checkpoints_from;
  trial.words_new_ = first_proof ? emitted_words.size() : words_.size() - record_words_from;
  trial.checkpoints_new_ =
      first_proof ? emitted_checkpoints.size() : checkpoints_.size() - record_checkpoints_from;
  trial.shift_ = shift;

#if VESSIK_EXCHANGE_VERIFY_INCREMENTAL
  {
    // A resumed encoding must be word for word the full one, with the same checkpoints from the
    // resume point on; anything else is an encoder defect.
    const auto full = build_scheduled_program(senders_, receive_events_, event_cycles_);
    VX_ASSERT(full.has_value());
    VX_ASSERT(full->words() == words_);
    const auto full_checkpoints = full->checkpoints().to_vec();
    VX_ASSERT(full_checkpoints.size() == checkpoints_.size());
    VX_ASSERT(std::equal(checkpoints_.begin() + static_cast<std::ptrdiff_t>(checkpoints_from),
                         checkpoints_.end(),
                         full_checkpoints.begin() + static_cast<std::ptrdiff_t>(checkpoints_from)));
  }
#endif
  same_senders_ = senders_.len();
  same_events_ = receive_events_.len();
  resumed_words_ = resume.checkpoint.words;
  // A joined tail waits for its check too: words the last proofs left unchecked may lie in it.
  unchecked_ = unchecked;
  proven_ = true;
  // The tile's own words are now the newest encoding.
  encoding_prefix_.reset();
  return {};
}

Checkpoint TileProgramSchedule::unchecked_from() const {
  return unchecked_ == 0 ? Checkpoint{} : checkpoints_[unchecked_ - 1];
}

Result<void> TileProgramSchedule::check_unchecked(std::size_t tile) const {
  return diagnostic::detail::check_tile_program(tile, *this, words_, unchecked_from());
}

void TileProgramSchedule::prefetch_ends() const noexcept {
  // A placement lands mostly at a tile's end: its search reads the last events and senders, and
  // its proof the last checkpoints and words. Tiles are visited out of memory order, so these
  // would otherwise miss the cache one after another.
  if (const ReceiveEvent* event = receive_events_.last()) __builtin_prefetch(event);
  if (const ScheduledSenderRow* sender = senders_.last()) __builtin_prefetch(sender);
  if (!checkpoints_.empty()) __builtin_prefetch(&checkpoints_.back());
  if (!words_.empty()) __builtin_prefetch(&words_.back());
}

void TileProgramSchedule::restore_encoding(Trial& trial) noexcept {
  if (trial.words_from_ != Trial::NONE)
    replace_range<std::uint32_t>(words_, trial.words_from_, trial.words_new_, trial.words_);
  if (trial.checkpoints_from_ != Trial::NONE) {
    replace_range<Checkpoint>(checkpoints_, trial.checkpoints_from_, trial.checkpoints_new_,
                              trial.checkpoints_);
    shift_checkpoints(checkpoints_, trial.checkpoints_from_ + trial.checkpoints_.size(),
                      trial.shift_, true);
  }
}

void TileProgramSchedule::undo(Trial& trial) noexcept {
  if (trial.senders_.edited()) detail::ChunkedRecords::undo(senders_, trial.senders_);
  if (trial.events_.edited()) detail::ChunkedRecords::undo(receive_events_, trial.events_);
  event_cycles_ = trial.event_cycles_;
  receive_stream_ = trial.stream_;
  same_senders_ = trial.same_senders_;
  same_events_ = trial.same_events_;
  resumed_words_ = trial.resumed_words_;
  unchecked_ = trial.unchecked_;
  proven_ = trial.proven_;
  restore_encoding(trial);
  trial.words_from_ = Trial::NONE;
  trial.checkpoints_from_ = Trial::NONE;
  cell_take(encoded_, encoded_owner_);
  encoded_.store(trial.cached_.get(), std::memory_order_relaxed);
  encoded_owner_ = std::move(trial.cached_);
  encoding_prefix_ = std::move(trial.prefix_);
}

void TileProgramSchedule::swap_state(Trial& trial) noexcept {
  std::swap(event_cycles_, trial.event_cycles_);
  std::swap(receive_stream_, trial.stream_);
  std::swap(same_senders_, trial.same_senders_);
  std::swap(same_events_, trial.same_events_);
  std::swap(resumed_words_, trial.resumed_words_);
  std::swap(unchecked_, trial.unchecked_);
  std::swap(proven_, trial.proven_);
}

void TileProgramSchedule::stash(Trial& trial) {
  // The allocating steps come first: copies of the edited sequences' and the emitted parts.
  if (trial.senders_.edited()) detail::ChunkedRecords::keep_replacement(senders_, trial.senders_);
  if (trial.events_.edited())
    detail::ChunkedRecords::keep_replacement(receive_events_, trial.events_);
  const auto part_of = [](const auto& values, std::size_t from, std::size_t count, auto& into) {
    if (from == Trial::NONE) {
      into.clear();
      return;
    }
    into.assign(values.begin() + static_cast<std::ptrdiff_t>(from),
                values.begin() + static_cast<std::ptrdiff_t>(from + count));
  };
  part_of(words_, trial.words_from_, trial.words_new_, trial.new_words_);
  part_of(checkpoints_, trial.checkpoints_from_, trial.checkpoints_new_, trial.new_checkpoints_);
  // Then the exchange, which cannot fail: the record takes the trial's state and the schedule
  // gets its old one back.
  if (trial.senders_.edited()) detail::ChunkedRecords::set_aside(senders_, trial.senders_);
  if (trial.events_.edited()) detail::ChunkedRecords::set_aside(receive_events_, trial.events_);
  swap_state(trial);
  restore_encoding(trial);
  // The trial's edits dropped the cache into the prefix (or the proof dropped the prefix).
  EncodingHandle trial_prefix = std::move(encoding_prefix_);
  cell_take(encoded_, encoded_owner_);
  encoded_.store(trial.cached_.get(), std::memory_order_relaxed);
  encoded_owner_ = std::move(trial.cached_);
  encoding_prefix_ = std::move(trial.prefix_);
  trial.prefix_ = std::move(trial_prefix);
}

void TileProgramSchedule::reserve_reapply(Trial& trial) {
  if (trial.senders_.set_aside()) detail::ChunkedRecords::reserve_reapply(senders_, trial.senders_);
  if (trial.events_.set_aside())
    detail::ChunkedRecords::reserve_reapply(receive_events_, trial.events_);
  if (trial.words_from_ != Trial::NONE)
    reserve_for(words_, words_.size() - trial.words_.size() + trial.new_words_.size());
  if (trial.checkpoints_from_ != Trial::NONE)
    reserve_for(checkpoints_,
                checkpoints_.size() - trial.checkpoints_.size() + trial.new_checkpoints_.size());
}

void TileProgramSchedule::reapply(Trial& trial) noexcept {
  if (trial.senders_.set_aside()) detail::ChunkedRecords::reapply(senders_, trial.senders_);
  if (trial.events_.set_aside()) detail::ChunkedRecords::reapply(receive_events_, trial.events_);
  swap_state(trial);
  // Anything cached meanwhile encodes the schedule before the trial.
  invalidate_encoding();
  if (trial.prefix_ || proven_) encoding_prefix_ = std::move(trial.prefix_);
  if (trial.words_from_ != Trial::NONE)
    replace_range<std::uint32_t>(words_, trial.words_from_, trial.words_.size(), trial.new_words_);
  if (trial.checkpoints_from_ != Trial::NONE) {
    replace_range<Checkpoint>(checkpoints_, trial.checkpoints_from_, trial.checkpoints_.size(),
                              trial.new_checkpoints_);
    shift_checkpoints(checkpoints_, trial.checkpoints_from_ + trial.new_checkpoints_.size(),
                      trial.shift_, false);
  }
}

void TileProgramSchedule::commit(Trial& trial) noexcept {
  // The records let go of what they hold (the replaced elements and any dropped chunks) and
  // keep their storage for the next trial.
  trial.senders_.clear();
  trial.events_.clear();
  trial.cached_.reset();
  trial.prefix_.reset();
  trial.words_from_ = Trial::NONE;
  trial.checkpoints_from_ = Trial::NONE;
}

std::ostream& operator<<(std::ostream& out, ReceiveWords words) {
  return out << "ReceiveWords(" << words.value() << ')';
}

std::string to_string(ReceiveWords words) {
  return debug::stream_to_string(words);
}

std::ostream& operator<<(std::ostream& out, const ReceiveEventRun& run) {
  debug::write(out, std::vector<ReceiveEvent>(run.begin(), run.end()));
  return out;
}

std::string to_string(const ReceiveEventRun& run) {
  return debug::stream_to_string(run);
}

std::ostream& operator<<(std::ostream& out, const TileProgramSchedule& schedule) {
  debug::Struct(out, "TileProgramSchedule")
      .field("senders", schedule.senders().to_vec())
      .field("reserved_sender_end", schedule.reserved_sender_end())
      .field("base_switches", schedule.base_switches())
      .field("receive_events", schedule.receive_events().to_vec())
      .field("event_cycles", schedule.event_cycles())
      .field("receive_stream", schedule.receive_stream())
      .finish();
  return out;
}

std::string to_string(const TileProgramSchedule& schedule) {
  return debug::stream_to_string(schedule);
}

}  // namespace vessik_exchange
