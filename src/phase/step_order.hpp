// The order `build_phase` places steps in, and the bound no order can beat.
#pragma once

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

/// Hands out steps in list-schedule order: every step once, each only after the steps it must
/// follow (a base switch between the same sends of its tile; overlapping byte ranges with a
/// writer in the given order), earliest estimated start first.
class Scheduler {
 public:
  /// A scheduler of `steps` on `tile_count` tiles; the footprints must outlive it.
  Scheduler(std::span<const StepFootprint> steps, std::size_t tile_count);

  /// The next step and the offset its search may start at; none when all were handed out.
  [[nodiscard]] std::optional<std::pair<std::size_t, std::uint32_t>> next();
  /// Records where `step` (the last one handed out) landed.
  void placed(std::size_t step, const PlacedStep& where);

 private:
  /// A ready step, ordered by `rank` then by step: its estimated start in the high half, then
  /// the work left on the busiest tile it touches (most first, from 2^32 cycles on taken as
  /// equal). It names the step by where its record of leads starts, which grows with the step
  /// and spares the estimate a lookup.
  struct Candidate {
    std::uint64_t rank = 0;
    std::size_t lead = 0;
  };
  [[nodiscard]] static Candidate candidate(std::uint32_t start, std::uint64_t work,
                                           std::size_t lead);
  [[nodiscard]] static bool later(const Candidate& a, const Candidate& b);

  /// When each tile's streams are free, from what was placed so far.
  struct TileState {
    std::uint64_t sends_end = 0;
    /// Reservations and base switches also hold the tile's later sends back.
    std::uint64_t reserved_end = 0;
    std::uint64_t switch_end = 0;
    std::uint64_t source_end = 0;
    std::uint64_t payload_end = 0;
    bool received = false;
    bool ordinary = true;
  };

  /// The step whose record of leads starts at `lead`.
  [[nodiscard]] std::size_t step_at(std::size_t lead) const;
  [[nodiscard]] std::uint32_t estimate(std::size_t lead) const;
  [[nodiscard]] std::uint64_t busiest(std::size_t lead) const;
  void release(std::size_t step);
  /// Adds to `ready_`, a four-way heap: half the depth of a binary one, on a queue that is
  /// re-keyed at its first candidate many times per placement.
  void push_ready(const Candidate& entry);
  /// Restores the heap order from `ready_[at]` down.
  void sift_down(std::size_t at);

  std::span<const StepFootprint> steps_;
  /// What an estimate reads of each step, packed in one record per step, as estimates are most
  /// of the scheduler's work: `leads_[lead_start_[i] ..]` (see `estimate`).
  std::vector<std::size_t> lead_start_;
  std::vector<std::uint32_t> leads_;
  /// Successors of step i: `successors_[successor_start_[i] .. successor_start_[i + 1])`.
  std::vector<std::size_t> successor_start_;
  std::vector<std::size_t> successors_;
  std::vector<std::size_t> waiting_on_;
  /// Cycles of streams still to place on each tile.
  std::vector<std::uint64_t> remaining_work_;
  std::vector<TileState> tiles_;
  std::vector<Candidate> ready_;
  /// Ready base switches, placed before any transfer: nothing is gained by holding them back.
  std::vector<std::size_t> ready_switches_;
};

}  // namespace vessik_exchange::step_order
