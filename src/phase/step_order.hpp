// The order `build_phase` places steps in, and the bound no order can beat.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vessik_exchange/phase.hpp"
#include "vessik_exchange/phase_builder.hpp"
#include "vessik_exchange/row_timing.hpp"

namespace vessik_exchange::step_order {

/// One receiver row of a transfer, timed at offset 0.
struct ReceiveFootprint {
  std::uint16_t tile = 0;
  /// Start of the mux source stream (`source_cycles`, else the format start).
  std::optional<std::uint32_t> source_start{};
  /// The pointer setup, where the payload stream starts.
  std::optional<std::uint32_t> payload_start{};
  std::optional<std::uint32_t> format_start{};
  /// Byte address the receiver writes from; absent: unknown, taken as any.
  std::optional<std::uint32_t> address{};
  /// False for a paired receive.
  bool ordinary = true;
};

/// What a step occupies, timed at offset 0: all the scheduler and the bound look at.
struct StepFootprint {
  bool base_switch = false;
  /// Source of a transfer, tile of a base switch.
  std::uint16_t tile = 0;
  std::uint32_t not_before = 0;
  /// Words (or 64-bit items) every stream of the transfer carries.
  std::uint32_t count = 0;
  std::uint32_t send_start = 0;
  std::uint32_t sender_horizon = 0;
  /// End of the whole transfer's last row.
  std::uint64_t horizon = 0;
  std::uint32_t send_address = 0;
  /// Bytes each stream reads or writes.
  std::uint64_t bytes = 0;
  std::vector<ReceiveFootprint> receives{};
  /// Tiles kept from sending while the sender row runs, the route's and the caller's, once each.
  std::vector<std::uint16_t> reserved{};
};

/// The footprint of a planned transfer step.
[[nodiscard]] StepFootprint transfer_footprint(const TransferStep& step,
                                               const PreparedTransfer& prepared);
/// The footprint of a base switch.
[[nodiscard]] StepFootprint switch_footprint(const BaseSwitchStep& step);

/// Lower bound on the event horizon of any placement of these steps.
[[nodiscard]] std::uint32_t lower_bound(std::span<const StepFootprint> steps);

/// A queued step of the scheduler, ordered by `rank` then by `lead`: its estimated start cycle
/// in the high half of `rank`, a tie-break in the low half; `lead` names the step.
struct QueuedStep {
  std::uint64_t rank = 0;
  std::uint32_t lead = 0;

  /// The start cycle in the high half of `rank`.
  [[nodiscard]] std::uint64_t start() const { return rank >> 32; }
};

/// A priority queue of steps, first the least: built for the scheduler's pattern, where the first
/// step is taken and mostly queued again at a later start, within a few hundred cycles.
///
/// The steps of the window's one start are `run_`, sorted, from `run_at_` on; the next
/// `START_BUCKETS` starts' are in buckets, unordered, at start modulo their count; later ones
/// are in `distant_`. A step queued again thus costs a push to a bucket and a share of one sort,
/// where a single heap of every ready step would take it through all its levels, missing the
/// cache on most. Steps queued with a start before the window wait in `early_`. `distant_` and
/// `early_` are heaps with the first step at the front.
class StartQueue {
 public:
  /// An empty queue.
  StartQueue();

  /// Queues `step`.
  void push(const QueuedStep& step) {
    // Unsigned: a start before the window wraps beyond the buckets too.
    if (step.start() - window_end_ < START_BUCKETS)
      push_bucket(step);
    else
      push_outside(step);
  }
  /// Takes the first step; none when the queue is empty.
  [[nodiscard]] std::optional<QueuedStep> pop() {
    if (run_at_ < run_.size() && early_.empty()) return from_run(run_[run_at_++]);
    return pop_outside();
  }
  /// The lead of the step `ahead` places after the next one in the current run, if known: its
  /// data can be fetched ahead of time.
  [[nodiscard]] std::optional<std::uint32_t> upcoming(std::size_t ahead) const {
    if (run_at_ + ahead >= run_.size()) return std::nullopt;
    return static_cast<std::uint32_t>(run_[run_at_ + ahead] & LOW_HALF);
  }

 private:
  /// Start cycles the buckets cover beyond the window: more than a queued-again step moves on by
  /// but a handful of times.
  static constexpr std::size_t START_BUCKETS = 1024;
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  static constexpr std::uint64_t LOW_HALF = 0xFFFFFFFF;

  /// A bucketed or run step without its start, which its place tells: the low half of its rank,
  /// then its lead, in one word whose order is theirs.
  [[nodiscard]] static std::uint64_t key(const QueuedStep& step) {
    return step.rank << 32 | step.lead;
  }
  [[nodiscard]] QueuedStep from_run(std::uint64_t key) const {
    return {run_start_ << 32 | key >> 32, static_cast<std::uint32_t>(key & LOW_HALF)};
  }
  /// Queues a step that starts before the window or beyond the buckets.
  void push_outside(const QueuedStep& step);
  /// Takes the first step where the run alone does not have it.
  [[nodiscard]] std::optional<QueuedStep> pop_outside();
  void push_bucket(const QueuedStep& step);
  /// Moves the window on to the earliest start queued, whose steps become the sorted run; false
  /// when nothing is left.
  [[nodiscard]] bool refill();

  /// Keys of the steps of start `run_start_`, sorted, from `run_at_` on.
  std::vector<std::uint64_t> run_;
  std::size_t run_at_ = 0;
  std::uint64_t run_start_ = 0;
  /// Room for sorting the run.
  std::vector<std::uint64_t> sorting_;
  std::vector<QueuedStep> early_;
  /// A bucket is a chain of blocks from one pool, its first block the one being filled: the
  /// buckets together take little more than the steps in them, with no allocation once the pool
  /// has grown. How full the first block is stays with the bucket, so that queuing a step reads
  /// nothing of its block, and only writes to it.
  struct alignas(64) Block {
    static constexpr std::size_t CAPACITY = 64;
    std::array<std::uint64_t, CAPACITY> keys;
  };
  struct Bucket {
    std::size_t first = NONE;
    std::size_t filled = 0;
  };
  std::vector<Block> blocks_;
  /// The block after each one in its chain, or in the free list.
  std::vector<std::size_t> block_next_;
  std::vector<Bucket> buckets_;
  std::size_t free_block_ = NONE;
  std::vector<QueuedStep> distant_;
  std::uint64_t window_end_ = 0;
};

/// Hands out steps in list-schedule order: every step once, each only after the steps it must
/// follow (a base switch between the same sends of its tile; overlapping byte ranges with a
/// writer in the given order), earliest estimated start first.
class Scheduler {
 public:
  /// A scheduler of `steps` on `tile_count` tiles; the footprints must outlive it, and `fits`
  /// them.
  Scheduler(std::span<const StepFootprint> steps, std::size_t tile_count);
  /// False when the steps' records of leads would not be named by 32 bits: more than hundreds
  /// of millions of steps.
  [[nodiscard]] static bool fits(std::span<const StepFootprint> steps);

  /// The next step and the offset its search may start at; none when all were handed out.
  [[nodiscard]] std::optional<std::pair<std::size_t, std::uint32_t>> next();
  /// Records where `step` (the last one handed out) landed.
  void placed(std::size_t step, const PlacedStep& where);

 private:
  /// A ready step: its estimated start, then the work left on the busiest tile it touches (most
  /// first, from 2^32 cycles on taken as equal). It names the step by where its record of leads
  /// starts, which grows with the step and spares the estimate a lookup.
  [[nodiscard]] static QueuedStep candidate(std::uint32_t start, std::uint64_t work,
                                            std::uint32_t lead);

  /// When each tile's streams are free, from what was placed so far, in cycles up to 2^32 - 1
  /// (a later end only makes an estimate early, and the search finds the real offset). Small,
  /// as the estimates read them at random.
  struct SendState {
    /// Sends and reservations hold the tile's later sends and reservations back, base switches
    /// its later sends.
    std::uint32_t sending_end = 0;
    std::uint32_t switch_end = 0;
  };
  struct ReceiveState {
    std::uint32_t source_end = 0;
    std::uint32_t payload_end = 0;
    /// The last receive was not paired.
    bool ordinary = true;
  };

  /// The step whose record of leads starts at `lead`.
  [[nodiscard]] std::size_t step_at(std::size_t lead) const;
  [[nodiscard]] std::uint32_t estimate(std::size_t lead) const;
  [[nodiscard]] std::uint64_t busiest(std::size_t lead) const;
  void release(std::size_t step);

  std::span<const StepFootprint> steps_;
  /// What an estimate reads of each step, packed in one record per step, as estimates are most
  /// of the scheduler's work: `leads_[lead_start_[i] ..]` (see `estimate`).
  std::vector<std::uint32_t> lead_start_;
  std::vector<std::uint32_t> leads_;
  /// Successors of step i: `successors_[successor_start_[i] .. successor_start_[i + 1])`.
  std::vector<std::size_t> successor_start_;
  std::vector<std::size_t> successors_;
  std::vector<std::size_t> waiting_on_;
  /// Cycles of streams still to place on each tile. This and `receives_` have one more entry,
  /// never changed, for the receives off the chip.
  std::vector<std::uint64_t> remaining_work_;
  std::vector<SendState> sends_;
  std::vector<ReceiveState> receives_;
  /// The ready transfers.
  StartQueue ready_;
  /// Ready base switches, placed before any transfer: nothing is gained by holding them back.
  std::vector<std::size_t> ready_switches_;
};

}  // namespace vessik_exchange::step_order
