// The order `build_phase` places steps in, and the bound no order can beat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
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
/// writer in the given order), earliest estimated start first, ties to the step whose busiest
/// tile has the most work left (in blocks of 8 cycles), then to the first in the file.
class Scheduler {
 public:
  /// A scheduler of `steps` on `tile_count` tiles; the footprints must outlive it.
  Scheduler(std::span<const StepFootprint> steps, std::size_t tile_count);

  /// The next step and the offset its search may start at; none when all were handed out.
  [[nodiscard]] std::optional<std::pair<std::size_t, std::uint32_t>> next();
  /// Records where `step` (the last one handed out) landed.
  void placed(std::size_t step, const PlacedStep& where);

 private:
  /// A step's estimated start is the latest of its `not_before` and, for every stream it needs,
  /// the time its tile frees that stream less the step's lead to it. Each tile has one clock per
  /// kind of stream; a waiting step is parked on the clock that held it back when it was last
  /// estimated, where its start moves with the clock without being touched. It is estimated
  /// again only when it comes first, as another of its tiles may have moved further since.
  enum Clock : std::uint8_t { SEND, RESERVED, SOURCE, PAYLOAD, FORMAT, CLOCKS };

  /// A waiting step on a clock: it starts no earlier than the clock plus `offset`. A clock's
  /// steps keep their order while it moves: least offset, then `less_work`, then file order.
  struct Parked {
    std::int64_t offset;
    /// Complement of the work left on its busiest tile (see `less_work`).
    std::uint32_t less_work;
    /// Where its record starts in `leads_`; records are in file order.
    std::size_t record;
  };
  [[nodiscard]] static bool after(const Parked& a, const Parked& b);

  /// The first step of a clock's queue, ranked by its start in the high half, then
  /// `less_work`; then by `record`.
  struct Front {
    std::uint64_t rank = 0;
    std::size_t record = 0;
    std::size_t queue = 0;
    friend bool operator==(const Front&, const Front&) = default;
  };
  /// No step: after every other.
  static constexpr Front EMPTY{std::numeric_limits<std::uint64_t>::max(),
                               std::numeric_limits<std::size_t>::max(), 0};
  [[nodiscard]] static bool later(const Front& a, const Front& b);

  /// Where a step's estimate came from.
  struct Lead {
    std::uint32_t start = 0;
    std::size_t queue = 0;
    std::int64_t offset = 0;
  };

  /// When each tile's streams are free, from what was placed so far.
  struct TileState {
    std::uint64_t sends_end = 0;
    /// Reservations and base switches also hold the tile's later sends back.
    std::uint64_t reserved_end = 0;
    std::uint64_t switch_end = 0;
    std::uint64_t source_end = 0;
    std::uint64_t payload_end = 0;
    bool ordinary = true;
  };

  [[nodiscard]] Lead estimate(std::size_t record) const;
  /// The complement of the work left on the busiest tile the step touches, in blocks of 8
  /// cycles (closer work is a tie, which goes to the first in the file); from 2^35 on, equal.
  [[nodiscard]] std::uint32_t less_work(std::size_t record) const;
  void release(std::size_t step);
  void park(std::size_t record, const Lead& lead, std::uint32_t work);
  [[nodiscard]] std::span<Parked> queue(std::size_t queue);
  /// Sets the clocks of `tile` from its state, and moves the queues whose clock changed.
  void update_clocks(std::size_t tile);
  /// The rank of a non-empty queue's first step as its clock stands now.
  [[nodiscard]] Front current_front(std::size_t queue) const;
  /// Puts a queue's first step (or nothing, when it is empty) into `fronts_`.
  void refresh(std::size_t queue);

  std::span<const StepFootprint> steps_;
  /// All the queue reads of each step, packed in one record per step in file order:
  /// `leads_[lead_start_[i] ..]` (see `estimate`).
  std::vector<std::size_t> lead_start_;
  std::vector<std::uint32_t> leads_;
  /// Successors of step i: `successors_[successor_start_[i] .. successor_start_[i + 1])`.
  std::vector<std::size_t> successor_start_;
  std::vector<std::size_t> successors_;
  std::vector<std::size_t> waiting_on_;
  /// Cycles of streams still to place on each tile.
  std::vector<std::uint64_t> remaining_work_;
  std::vector<TileState> tiles_;
  /// Queue `tile * CLOCKS + clock` holds the steps parked on that clock, a heap by `after`; the
  /// last queue holds those only their `not_before` holds back, on a clock that stays at 0.
  /// Queue q is `parked_[queue_start_[q] .. queue_end_[q])`, with room for every step that
  /// could wait on it: one allocation, however often steps move.
  std::unique_ptr<Parked[]> parked_;
  std::vector<std::size_t> queue_start_;
  std::vector<std::size_t> queue_end_;
  std::vector<std::uint64_t> clocks_;
  /// A tournament of the queues' first steps: queue q's at `fronts_[leaves_ + q]` (`EMPTY`
  /// when it has none), each match at `fronts_[i]` the earlier of `fronts_[2i]` and
  /// `fronts_[2i + 1]`, the earliest of all at `fronts_[1]`. A queue's change replays only the
  /// matches above it, with no positions to keep.
  std::size_t leaves_;
  std::vector<Front> fronts_;
  /// Ready base switches, placed before any transfer: nothing is gained by holding them back.
  std::vector<std::size_t> ready_switches_;
};

}  // namespace vessik_exchange::step_order
