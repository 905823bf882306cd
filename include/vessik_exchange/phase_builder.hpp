// Phase program builder: places transfers across all tiles of one exchange phase at their
// earliest feasible offsets, proves each placement encodes, and yields validated programs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vessik_exchange/error.hpp"
#include "vessik_exchange/plans.hpp"
#include "vessik_exchange/row_timing.hpp"
#include "vessik_exchange/tile_schedule.hpp"

namespace vessik_exchange {

namespace detail {
struct ReceiveCursor;
}  // namespace detail

/// The last validated placement, kept (by the builder, beside this description) so that
/// committing it costs no second encoding.
struct StagedTransfer {
  /// The rows validated, with their route (source, receivers and count).
  std::shared_ptr<const MulticastPlan> plan;
  std::uint32_t offset = 0;
  /// Every tile the transfer changes, source first.
  std::vector<std::uint16_t> tiles;

  /// True when this trial is exactly `transfer` at `offset`.
  [[nodiscard]] bool matches(const PreparedTransfer& transfer, std::uint32_t offset) const;
};

/// Where the search for a transfer's placement starts and which further tiles it keeps idle.
/// Holds its own tiles, so a request built from a temporary list stays valid.
struct PlacementRequest {
  /// The search starts at this schedule offset.
  std::uint32_t not_before = 0;
  /// Tiles besides the route's own reservations that send nothing while the sender row runs.
  std::vector<std::uint16_t> reserved_tiles{};
};

/// Where a transfer is placed: the schedule offset and the tiles, besides the route's own
/// reservations, that send nothing while its sender row runs. The search answers with one, so
/// the append applies the reservations the search honoured without their being given again.
class TransferPlacement {
 public:
  /// A placement the caller chose: `schedule_offset` with `reserved_tiles` kept idle. The append
  /// checks it as it checks a searched one.
  [[nodiscard]] static TransferPlacement at(std::uint32_t schedule_offset,
                                            std::vector<std::uint16_t> reserved_tiles = {}) {
    return TransferPlacement(schedule_offset, std::move(reserved_tiles));
  }

  /// The schedule offset.
  [[nodiscard]] std::uint32_t offset() const { return offset_; }
  /// The tiles kept idle besides the route's own reservations.
  [[nodiscard]] std::span<const std::uint16_t> reserved_tiles() const { return reserved_tiles_; }

  bool operator==(const TransferPlacement&) const = default;

 private:
  friend class PhaseProgramBuilder;
  TransferPlacement(std::uint32_t offset, std::vector<std::uint16_t> reserved_tiles)
      : offset_(offset), reserved_tiles_(std::move(reserved_tiles)) {}

  std::uint32_t offset_;
  std::vector<std::uint16_t> reserved_tiles_;
};

/// Where a placed transfer runs.
struct PhaseTransferTiming {
  std::uint32_t payload_start = 0;
  std::uint32_t payload_end = 0;
  std::uint32_t sender_horizon = 0;
  std::vector<ScheduledPayloadTiming> receivers;
  std::uint32_t horizon = 0;

  bool operator==(const PhaseTransferTiming&) const = default;
};

/// Where a transfer landed.
struct PlacedTransfer {
  /// The schedule offset the transfer's rows start at.
  std::uint32_t offset = 0;
  /// Sender payload, each receiver's window and the horizon.
  PhaseTransferTiming timing{};

  bool operator==(const PlacedTransfer&) const = default;
};

/// The programs of a finished phase.
struct PhasePrograms {
  /// One entry per tile; absent for a tile with nothing to do.
  std::vector<std::optional<std::vector<std::uint32_t>>> programs;
  std::vector<std::uint32_t> tile_event_cycles;
  std::uint32_t event_cycles = 0;

  bool operator==(const PhasePrograms&) const = default;
};

/// How `PhaseProgramBuilder::finish` spreads its work over threads.
struct FinishOptions {
  /// Threads that encode and validate tiles, the calling one included; 0 takes
  /// `std::thread::hardware_concurrency()` (at least 1), and no count goes past that nor past
  /// the tiles with work. With 1 no thread is started. The programs, and the error, are the
  /// same for every count.
  unsigned threads = 0;
};

/// Builds one exchange phase for a set of tiles. Copies share the validation budget.
///
/// Transfers are placed by the route their rows were made for (see `TransferRoute`), which
/// `prepare` has checked against the rows. The placing calls refuse, and then change nothing
/// but possibly the staged trial:
/// - `Tile(t)`: a tile of the route or a reserved tile outside the builder;
/// - `DuplicateTile`: a receiver or a reserved tile named twice;
/// - `ValidationBudgetExceeded`: the validation would spend more than the budget left;
/// - `Schedule("SENDPICP alignment not found")`: no offset at or after the requested one lets
///   the tiles encode the transfer (the search skips only offsets at which every touched tile
///   would encode it as at an offset already refused);
/// - the tile schedules' own refusals ("overlapping outgoing messages", "overlapping receive
///   streams", "send offset overflow", ...) and encoding errors.
/// Loopback and paired counts that can never be placed are refused earlier, when planned.
class PhaseProgramBuilder {
 public:
  /// A builder of `tile_count` empty tile schedules, no trial and no budget.
  explicit PhaseProgramBuilder(std::uint16_t tile_count);
  /// A copy sharing the budget.
  PhaseProgramBuilder(const PhaseProgramBuilder& other) = default;
  /// Copies `other` (sharing its budget); when an allocation fails, nothing changed.
  PhaseProgramBuilder& operator=(const PhaseProgramBuilder& other);
  /// Takes the tiles, trial and budget of `other`.
  PhaseProgramBuilder(PhaseProgramBuilder&& other) noexcept = default;
  /// Takes the tiles, trial and budget of `other`.
  PhaseProgramBuilder& operator=(PhaseProgramBuilder&& other) noexcept = default;
  ~PhaseProgramBuilder() = default;
  /// Same as the constructor.
  [[nodiscard]] static PhaseProgramBuilder create(std::uint16_t tile_count) {
    return PhaseProgramBuilder(tile_count);
  }
  /// This builder with a new budget of `entries` work units shared by all its copies.
  [[nodiscard]] PhaseProgramBuilder with_validation_budget(std::uint64_t entries) &&;

  /// Number of tiles.
  [[nodiscard]] std::size_t tile_count() const { return tile_states_.size(); }
  /// The schedule of `tile`, or `Tile(tile)`.
  [[nodiscard]] Result<std::reference_wrapper<const TileProgramSchedule>> tile_schedule(
      std::uint16_t tile) const;
  /// Event horizon of `tile`, or `Tile(tile)`.
  [[nodiscard]] Result<std::uint32_t> tile_event_cycles(std::uint16_t tile) const;
  /// Work units left in the shared budget, absent when unlimited.
  [[nodiscard]] std::optional<std::uint64_t> remaining_validation_budget() const;
  /// The staged trial, if any.
  [[nodiscard]] const std::optional<StagedTransfer>& staged() const { return staged_; }

  /// Earliest placement at or after `request.not_before` at which the source, every reserved
  /// tile and every receiver of the transfer's route accept it, validated by encoding the
  /// changed tiles; the validated placement is staged. The placement keeps the request's
  /// reserved tiles for the append. A touched tile that no longer encodes (a deferred
  /// placement's doing) fails with its own encoding error. A refused search keeps the trial
  /// staged before it (only the budget it spent is gone).
  [[nodiscard]] Result<TransferPlacement> earliest_transfer_offset(const PreparedTransfer& transfer,
                                                                   PlacementRequest request = {});
  /// The same search without validation; nothing is staged. A tile left unable to encode shows
  /// up in a later validated search touching it, or in `finish`.
  [[nodiscard]] Result<TransferPlacement> earliest_transfer_offset_deferred(
      const PreparedTransfer& transfer, PlacementRequest request = {});
  /// Places the transfer as `placement` says, committing a matching staged trial as it is. The
  /// route's own reservations are applied besides the placement's; an offset at which a
  /// reserved tile still sends, or has a reservation running, is refused with
  /// `Schedule("reserved tile busy")`, and a send from a tile reserved by an earlier transfer
  /// with `Schedule("send inside a reservation")`. A refused append changes nothing, the staged
  /// trial included; only std::bad_alloc propagates, and then nothing changed.
  [[nodiscard]] Result<PhaseTransferTiming> append_transfer_at(const PreparedTransfer& transfer,
                                                               const TransferPlacement& placement);
  /// The validated search and the append in one call: places the transfer where
  /// `earliest_transfer_offset` would and as `append_transfer_at` would, with the same
  /// refusals, but commits the trial that proved the placement as it stands instead of setting
  /// it aside first. A staged trial of this placement is committed as the append commits it;
  /// any other is dropped when the placement succeeds. A refused placement changes nothing but
  /// the budget it spent, the staged trial included; only std::bad_alloc propagates, and then
  /// nothing changed.
  [[nodiscard]] Result<PlacedTransfer> place_transfer(const PreparedTransfer& transfer,
                                                      PlacementRequest request = {});
  /// Timing of the transfer at `schedule_offset` against the current tiles; changes nothing.
  [[nodiscard]] Result<PhaseTransferTiming> transfer_timing_at(const PreparedTransfer& transfer,
                                                               std::uint32_t schedule_offset) const;
  /// Returns the phase's programs: those validated placement proved (checked against their
  /// schedules as they were emitted) as they are, every other tile with work encoded and
  /// validated here; when tiles fail, the error of the lowest-numbered failing tile.
  [[nodiscard]] Result<PhasePrograms> finish(const FinishOptions& options = {}) const;
  /// Schedules a write of register `reg` into the tile's outgoing exchange base at the earliest
  /// end after the tile's last send and switch at which the tile encodes it; returns the cycle
  /// at which the switch takes effect. `Schedule("SENDPICP alignment not found")` only when no
  /// such end exists. A refused switch changes nothing, the staged trial included; only
  /// std::bad_alloc propagates, and then nothing changed.
  [[nodiscard]] Result<std::uint32_t> switch_outgoing_base(std::uint16_t tile, std::uint8_t reg);

 private:
  using Trial = TileProgramSchedule::Trial;

  // What the search does with the offset it finds: leaves it to the append (deferred), stages
  // its proven trial, or commits that trial at once.
  enum class SearchEnd { Deferred, Staged, Committed };
  // `committed` receives the timing of a `Committed` search.
  [[nodiscard]] Result<std::uint32_t> earliest_transfer_offset_impl(
      const PreparedTransfer& transfer, const PlacementRequest& request, SearchEnd end,
      PhaseTransferTiming* committed = nullptr);
  [[nodiscard]] std::optional<std::uint64_t> next_alignment_offset(const PreparedTransfer& transfer,
                                                                   const TransferRoute& route,
                                                                   std::uint32_t failed) const;
  // `windows` holds, one per receiver, the receive windows a search or an append computed;
  // those at the placement's offset are taken as they are.
  [[nodiscard]] Result<void> transfer_is_encodable_at(const PreparedTransfer& transfer,
                                                      std::uint32_t schedule_offset,
                                                      std::vector<detail::ReceiveCursor>& windows);
  // Applies and proves the transfer at `schedule_offset`, spending budget; on success the
  // trial stays applied in `trials_` and `timing` holds its timing, on failure it is undone.
  [[nodiscard]] Result<void> try_transfer_at(const PreparedTransfer& transfer,
                                             std::uint32_t schedule_offset,
                                             std::vector<detail::ReceiveCursor>& windows,
                                             PhaseTransferTiming& timing);
  // The proven trial at `schedule_offset`, committed with the append's reservations.
  [[nodiscard]] Result<void> commit_transfer_at(const PreparedTransfer& transfer,
                                                std::uint32_t schedule_offset,
                                                std::span<const std::uint16_t> reserved_tiles,
                                                std::vector<detail::ReceiveCursor>& windows,
                                                PhaseTransferTiming& timing);
  // The append's reserved tiles (the requested ones, then the route's), refused when one is
  // named twice, is not a tile, or is still busy at `schedule_offset`.
  [[nodiscard]] Result<std::vector<std::uint16_t>> reserved_for_append(
      const TransferRoute& route, std::span<const std::uint16_t> requested,
      std::uint32_t schedule_offset) const;
  // Reserves `reserved` for the transfer just committed and names the new tile contents.
  void finish_append(std::span<const std::uint16_t> reserved,
                     const PhaseTransferTiming& timing) noexcept;
  // Edits (and, `validate`, proves) the transfer's tiles in `trials_`; a refusal or an
  // exception undoes every trial it made.
  [[nodiscard]] Result<void> apply_transfer_at(const PreparedTransfer& transfer,
                                               std::uint32_t offset, bool validate,
                                               const std::vector<detail::ReceiveCursor>& windows);
  // The edits of `apply_transfer_at`, leaving the trials made so far on a refusal.
  [[nodiscard]] Result<void> apply_transfer_trials(
      const PreparedTransfer& transfer, std::uint32_t offset, bool validate,
      const std::vector<detail::ReceiveCursor>& windows);
  [[nodiscard]] Result<PhaseTransferTiming> timing_with_windows(
      const PreparedTransfer& transfer, std::uint32_t offset,
      std::vector<detail::ReceiveCursor>& windows) const;
  Trial& next_trial(std::uint16_t tile);
  void undo_trials() noexcept;
  /// Drops the staged trial, releasing its records and keeping its tile list's storage.
  void release_staged() noexcept;
  [[nodiscard]] Result<void> charge_budget(const TransferRoute& route);
  [[nodiscard]] Result<const TileProgramSchedule*> lookup(std::uint16_t tile) const;

  std::vector<TileProgramSchedule> tile_states_;
  std::shared_ptr<std::atomic<std::uint64_t>> validation_budget_;
  std::optional<StagedTransfer> staged_;
  // The staged trial's timing, kept with it so that its commit computes nothing again.
  PhaseTransferTiming staged_timing_;
  // The records of the trial in progress (the first `trial_count_`) and of the staged one, in
  // `staged_->tiles` order; kept from placement to placement for their storage.
  std::vector<Trial> trials_;
  std::size_t trial_count_ = 0;
  std::vector<Trial> staged_trials_;
  // Storage for the next staged trial's tile list.
  std::vector<std::uint16_t> spare_tiles_;
  // Names the tiles' contents: changed with every change of a tile, kept by copies.
  std::uint64_t stamp_;
};

/// Debug rendering: `TransferPlacement { offset: n, reserved_tiles: [...] }`.
[[nodiscard]] std::string to_string(const TransferPlacement& placement);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const TransferPlacement& placement);
/// Debug rendering: tile count, remaining budget and the staged trial.
[[nodiscard]] std::string to_string(const PhaseProgramBuilder& builder);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const PhaseProgramBuilder& builder);
/// Debug rendering: `PhasePrograms { programs: [...], tile_event_cycles: [...], event_cycles: n }`.
[[nodiscard]] std::string to_string(const PhasePrograms& programs);
/// Debug rendering with every field.
[[nodiscard]] std::string to_string(const PhaseTransferTiming& timing);
/// Debug rendering with every field.
[[nodiscard]] std::string to_string(const PlacedTransfer& placed);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const PlacedTransfer& placed);
/// Debug rendering with every field.
[[nodiscard]] std::string to_string(const StagedTransfer& staged);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const PhasePrograms& programs);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const PhaseTransferTiming& timing);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const StagedTransfer& staged);

}  // namespace vessik_exchange
