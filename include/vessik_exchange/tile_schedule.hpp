// One tile's exchange phase: its scheduled sends, receive controls and base switches, the
// placement queries and edits, and its lazily cached incremental encoding.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vessik_exchange/chunked.hpp"
#include "vessik_exchange/emission.hpp"
#include "vessik_exchange/encoding.hpp"
#include "vessik_exchange/error.hpp"
#include "vessik_exchange/plans.hpp"
#include "vessik_exchange/row_timing.hpp"

namespace vessik_exchange {

class PhaseProgramBuilder;
namespace detail {
struct TileScheduleEdits;
}  // namespace detail

/// The receive events of one cycle, in stored order.
class ReceiveEventRun {
 public:
  ReceiveEventRun(const Chunked<ReceiveEvent>& events, std::size_t first, std::size_t last)
      : events_(&events), first_(first), last_(last) {}
  /// Number of events in the run.
  [[nodiscard]] std::size_t size() const { return last_ - first_; }
  /// True when no event falls on the cycle.
  [[nodiscard]] bool empty() const { return first_ == last_; }
  /// Index of the run's first event in the schedule's event list.
  [[nodiscard]] std::size_t first_index() const { return first_; }
  /// Event `i` of the run.
  [[nodiscard]] const ReceiveEvent& operator[](std::size_t i) const;

  class Iterator {
   public:
    using value_type = ReceiveEvent;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const Chunked<ReceiveEvent>* events, std::size_t index)
        : events_(events), index_(index) {}
    const ReceiveEvent& operator*() const { return (*events_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    const Chunked<ReceiveEvent>* events_ = nullptr;
    std::size_t index_ = 0;
  };
  [[nodiscard]] Iterator begin() const { return {events_, first_}; }
  [[nodiscard]] Iterator end() const { return {events_, last_}; }

 private:
  const Chunked<ReceiveEvent>* events_;
  std::size_t first_;
  std::size_t last_;
};

/// Words, or 64-bit items for a paired row, that a tile receives. Built only explicitly, so
/// that where a receive takes a count and a schedule offset the two cannot be swapped.
class ReceiveWords {
 public:
  /// `words` words, or 64-bit items for a paired row.
  constexpr explicit ReceiveWords(std::uint32_t words) : words_(words) {}

  /// The count.
  [[nodiscard]] constexpr std::uint32_t value() const { return words_; }

  bool operator==(const ReceiveWords&) const = default;

 private:
  std::uint32_t words_;
};

/// Everything placed so far on one tile for the phase, with its own encoding. Clones share the
/// sequences' storage and the cached encoding.
///
/// The edits give the strong guarantee: a refused edit changes nothing, and so does a failed
/// allocation, which is the only exception that propagates (std::bad_alloc).
class TileProgramSchedule {
 public:
  TileProgramSchedule() = default;
  /// A clone: shares the sequences' chunks, the cached encoding and the prefix, and copies the
  /// tile's own encoding.
  TileProgramSchedule(const TileProgramSchedule& other);
  TileProgramSchedule& operator=(const TileProgramSchedule& other);
  TileProgramSchedule(TileProgramSchedule&& other) noexcept;
  TileProgramSchedule& operator=(TileProgramSchedule&& other) noexcept;
  ~TileProgramSchedule();

  /// A schedule holding exactly `senders`, `receive_events` and horizon `event_cycles`, as if
  /// placed that way; for diagnostics and tests that need a schedule the placement queries would
  /// not produce. Refused with a `Schedule` error unless every sender's payload is non-empty,
  /// within the horizon and after the previous one ("sender parts"), events are sorted by cycles
  /// within the horizon ("receive event parts"), and base writes end at least 13 cycles in and
  /// strictly increase ("base switch parts").
  [[nodiscard]] static Result<TileProgramSchedule> from_parts(
      std::span<const ScheduledSenderRow> senders, std::span<const ReceiveEvent> receive_events,
      std::uint32_t event_cycles);

  /// The tile's event horizon.
  [[nodiscard]] std::uint32_t event_cycles() const { return event_cycles_; }
  /// Scheduled sender rows, sorted by payload start, non-overlapping.
  [[nodiscard]] const Chunked<ScheduledSenderRow>& senders() const { return senders_; }
  /// Receive controls and base-switch events, sorted by cycles.
  [[nodiscard]] const Chunked<ReceiveEvent>& receive_events() const { return receive_events_; }
  /// End cycle of every outgoing-base switch, strictly increasing.
  [[nodiscard]] std::span<const std::uint32_t> base_switches() const { return base_switches_; }
  /// Lower bound for the payload start of new sends.
  [[nodiscard]] std::uint32_t reserved_sender_end() const { return reserved_sender_end_; }
  /// Continuity state of the latest receive, if any.
  [[nodiscard]] const std::optional<ReceiveStream>& receive_stream() const {
    return receive_stream_;
  }

  /// The events whose cycles equal `cycles`.
  [[nodiscard]] ReceiveEventRun receive_events_at(std::uint32_t cycles) const;
  /// True when a receive control (not a base write) sits at `start` or one cycle after it.
  [[nodiscard]] bool receive_control_at_send_start(std::uint32_t start) const;
  /// Smallest offset at or after `requested` at which the sender row fits this tile.
  [[nodiscard]] Result<std::uint32_t> earliest_sender_offset(const ScheduledPayloadTiming& base,
                                                             std::uint32_t requested) const;
  /// Smallest offset at or after `requested` at which the receiver row `row` (timed at offset
  /// 0), taking `words`, fits this tile.
  [[nodiscard]] Result<std::uint32_t> earliest_receiver_offset(const ReceiveRowTiming& row,
                                                               ReceiveWords words,
                                                               std::uint32_t requested) const;
  /// Places a sender row at `schedule_offset`, refusing conflicts it can see, a payload that
  /// starts inside a reservation among them (`Schedule("send inside a reservation")`). Only
  /// std::bad_alloc propagates, and then nothing changed.
  [[nodiscard]] Result<void> append_sender_at(const PlanRow& row,
                                              const ScheduledPayloadTiming& base,
                                              std::uint32_t schedule_offset);
  /// Places a receiver row at `schedule_offset`. Only std::bad_alloc propagates, and then
  /// nothing changed.
  [[nodiscard]] Result<ScheduledReceiverWindow> append_receiver_at(const ReceiveRowTiming& row,
                                                                   ReceiveWords words,
                                                                   std::uint32_t schedule_offset);
  /// Inserts an outgoing-base switch: `instruction`, a write of the outgoing exchange base,
  /// runs the 13 cycles up to `end`. Refused with `Schedule("base switch instruction")` for any
  /// other instruction, `Schedule("base switch before phase entry")` when `end` is below 13,
  /// `Schedule("base switch order")` when the write would start before the previous switch
  /// ends, `Schedule("base switch overlaps outgoing message")` when it would start before the
  /// last send ends, and `Schedule("base switch overlaps receive control")` when a receive
  /// control falls inside its 13 cycles. Only std::bad_alloc propagates, and then nothing
  /// changed.
  [[nodiscard]] Result<void> insert_base_switch(std::uint32_t end, std::uint32_t instruction);
  /// The cached encoding, computed (incrementally where possible) on first use.
  [[nodiscard]] Result<std::shared_ptr<const EncodedSchedule>> encoded() const;
  /// The tile's program words.
  [[nodiscard]] Result<std::vector<std::uint32_t>> finish() const;

 private:
  // A reservation is the builder's: it keeps a tile idle while a route's sender row runs.
  friend class PhaseProgramBuilder;
  friend struct detail::TileScheduleEdits;

  /// Raises the send lower bound and the horizon to `sender_horizon` (a reservation).
  void reserve_senders_until(std::uint32_t sender_horizon) noexcept;
  /// Turns the cached encoding, if any, into the prefix of the next encoding.
  void invalidate_encoding() noexcept;
  /// Records that the senders from `senders_from` and the events from `events_from` on changed.
  void note_edit(std::size_t senders_from, std::size_t events_from) noexcept;

  /// A placement trial on one tile: what it replaced, so that a refused trial is undone, and
  /// what it made, so that a validated one is committed later without being made again. The
  /// builder keeps these and reuses their storage from placement to placement.
  class Trial {
   public:
    /// The tile this trial edits.
    [[nodiscard]] std::uint16_t tile() const { return tile_; }
    /// Number of old words the trial's proofs replaced, which an undo puts back.
    [[nodiscard]] std::size_t replaced_words() const { return words_.size(); }

   private:
    friend class TileProgramSchedule;
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    /// How far checkpoints moved: added to their counts, modulo 2^64.
    struct Shift {
      std::size_t senders = 0;
      std::size_t events = 0;
      std::size_t words = 0;
    };

    std::uint16_t tile_ = 0;
    // What the trial's edits of the sequences replaced (after `stash`, what they made).
    ChunkedTailRecord<ScheduledSenderRow> senders_;
    ChunkedTailRecord<ReceiveEvent> events_;
    // The schedule's scalars and encoding bookkeeping before the trial (after `stash`, the
    // trial's).
    std::uint32_t event_cycles_ = 0;
    std::optional<ReceiveStream> stream_;
    std::size_t same_senders_ = 0;
    std::size_t same_events_ = 0;
    std::size_t resumed_words_ = 0;
    std::size_t unchecked_ = 0;
    bool proven_ = false;
    std::shared_ptr<const EncodedSchedule> cached_;
    std::shared_ptr<const EncodedSchedule> prefix_;
    // The parts of the encoding the trial replaced: from `words_from_` on, `words_new_` words
    // stand where the `words_` stood, and the `checkpoints_new_` checkpoints from
    // `checkpoints_from_` on where the `checkpoints_` stood; the checkpoints after them are the
    // old ones with their counts raised by `shift_` (modulo 2^64).
    std::size_t words_from_ = NONE;
    std::size_t words_new_ = 0;
    std::vector<std::uint32_t> words_;
    std::size_t checkpoints_from_ = NONE;
    std::size_t checkpoints_new_ = 0;
    std::vector<Checkpoint> checkpoints_;
    Shift shift_;
    // The parts the trial emitted, kept by `stash`.
    std::vector<std::uint32_t> new_words_;
    std::vector<Checkpoint> new_checkpoints_;
  };

  /// Starts a trial on this tile (numbered `tile`), reusing the record's storage.
  void begin_trial(Trial& trial, std::uint16_t tile) noexcept;
  /// `append_sender_at` within a trial.
  [[nodiscard]] Result<void> trial_append_sender(Trial& trial, const PlanRow& row,
                                                 const ScheduledPayloadTiming& base,
                                                 std::uint32_t schedule_offset);
  /// `append_receiver_at` within a trial; `window`, when given, is the receive's window at
  /// `schedule_offset` on this tile as it is, which the append then takes as it is.
  [[nodiscard]] Result<void> trial_append_receiver(Trial& trial, const ReceiveRowTiming& row,
                                                   ReceiveWords words,
                                                   std::uint32_t schedule_offset,
                                                   const ScheduledReceiverWindow* window);
  /// `append_sender_at`, recording the edit in `record` when given.
  [[nodiscard]] Result<void> place_sender(const PlanRow& row, const ScheduledPayloadTiming& base,
                                          std::uint32_t schedule_offset,
                                          ChunkedTailRecord<ScheduledSenderRow>* record);
  /// `append_receiver_at` with the receive's window at `schedule_offset` already computed,
  /// recording the edit in `record` when given.
  [[nodiscard]] Result<void> append_receive_window(const ReceiveRowTiming& row, ReceiveWords words,
                                                   std::uint32_t schedule_offset,
                                                   const ScheduledReceiverWindow& window,
                                                   ChunkedTailRecord<ReceiveEvent>* record);
  /// Encodes the schedule in place, from the checkpoint before its first change; the tails it
  /// truncates go to the trial. The words it keeps that earlier proofs emitted are checked to
  /// encode the schedule once they make a batch; the rest wait for a later proof or the finish.
  [[nodiscard]] Result<void> prove(Trial& trial);
  /// Puts the schedule back as it was when the trial began.
  void undo(Trial& trial) noexcept;
  /// Keeps the trial's edits in the record and puts the schedule back as it was; undone by
  /// `reapply`. Only std::bad_alloc propagates, and then nothing changed.
  void stash(Trial& trial);
  /// Makes room for `reapply`. Only std::bad_alloc propagates, and then nothing changed.
  void reserve_reapply(Trial& trial);
  /// Puts the stashed edits back, after `reserve_reapply`.
  void reapply(Trial& trial) noexcept;
  /// Exchanges the schedule's trial-edited scalars and bookkeeping with the record's.
  void swap_state(Trial& trial) noexcept;
  /// Ends a trial whose edits stay, releasing what the record holds of the old schedule.
  static void commit(Trial& trial) noexcept;
  /// `insert_base_switch` followed by `prove`, within `trial` (begun on this tile), which ends
  /// committed: when either fails (or std::bad_alloc propagates) the schedule is as it was, its
  /// encodings included.
  [[nodiscard]] Result<void> insert_base_switch_proven(Trial& trial, std::uint32_t end,
                                                       std::uint32_t instruction);

  /// Puts the encoding's parts the trial replaced back.
  void restore_encoding(Trial& trial) noexcept;
  /// Where the words no proof has checked yet begin.
  [[nodiscard]] Checkpoint unchecked_from() const;
  /// Checks the words of a proven tile (numbered `tile`) that no proof has checked yet.
  [[nodiscard]] Result<void> check_unchecked(std::size_t tile) const;
  /// Asks the cache for what a placement on this tile reads first: the ends of its sequences
  /// and of its encoding.
  void prefetch_ends() const noexcept;

  Chunked<ScheduledSenderRow> senders_;
  std::uint32_t reserved_sender_end_ = 0;
  std::vector<std::uint32_t> base_switches_;
  Chunked<ReceiveEvent> receive_events_;
  std::uint32_t event_cycles_ = 0;
  std::optional<ReceiveStream> receive_stream_;
  // The tile's own encoding, edited in place by the builder's proofs: the words and checkpoints
  // encode the schedule's first `same_senders_` senders and `same_events_` events as they were
  // at the last proof, and all of it while `proven_`.
  std::vector<std::uint32_t> words_;
  std::vector<Checkpoint> checkpoints_;
  std::size_t same_senders_ = 0;
  std::size_t same_events_ = 0;
  std::size_t resumed_words_ = 0;
  // The words from the checkpoint that the first `unchecked_` checkpoints end with (the start of
  // the program for none) on are not checked yet; all before it are. A proof checks those it
  // keeps once they make a batch, and the builder's finish the rest: words that a later proof
  // replaces are never checked.
  std::size_t unchecked_ = 0;
  bool proven_ = false;
  // The cached encoding, published at most once per schedule state (see the source).
  mutable std::atomic<const EncodedSchedule*> encoded_{nullptr};
  // Owns the published encoding; read and written only as the source describes.
  mutable std::shared_ptr<const EncodedSchedule> encoded_owner_;
  // The last cached encoding before the latest edits, when newer than the tile's own; the next
  // cached encoding resumes from it.
  std::shared_ptr<const EncodedSchedule> encoding_prefix_;
};

/// Debug rendering: `ReceiveWords(64)`.
[[nodiscard]] std::string to_string(ReceiveWords words);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, ReceiveWords words);
/// Debug rendering: the events of the run as a list.
[[nodiscard]] std::string to_string(const ReceiveEventRun& run);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const ReceiveEventRun& run);
/// Debug rendering of the schedule's contents.
[[nodiscard]] std::string to_string(const TileProgramSchedule& schedule);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const TileProgramSchedule& schedule);

}  // namespace vessik_exchange
