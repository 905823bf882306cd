#include "vessik_exchange/phase_builder.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <ostream>

#include "common/debug_format.hpp"
#include "common/parallel.hpp"
#include "common/result.hpp"
#include "diagnostic/tile_check.hpp"
#include "schedule/alignment_search.hpp"
#include "schedule/receive_search.hpp"
#include "timing/receive_window.hpp"
#include "vessik_exchange/detail/assert.hpp"
#include "vessik_exchange/diagnostics.hpp"
#include "vessik_exchange/scalar_words.hpp"

namespace vessik_exchange {
namespace {

using detail::ALIGNMENT_ERROR;
using detail::Footprint;

/// The tiles a transfer keeps idle: the caller's, then the route's own that the caller did not
/// list already.
std::vector<std::uint16_t> reserved_tiles_of(const TransferRoute& route,
                                             std::span<const std::uint16_t> requested) {
  std::vector<std::uint16_t> tiles(requested.begin(), requested.end());
  for (const std::uint16_t tile : route.reserved())
    if (std::ranges::find(requested, tile) == requested.end()) tiles.push_back(tile);
  return tiles;
}

/// The cycle from which a tile may be reserved: after its last send and any reservation it has.
std::uint32_t busy_until(const TileProgramSchedule& tile) {
  std::uint32_t until = tile.reserved_sender_end();
  if (const auto& senders = tile.senders(); senders.len() > 0)
    until = std::max(until, senders[senders.len() - 1].end_cycles);
  return until;
}

/// Room for one receive window per receiver of `transfer`, none of them valid: for an append or
/// a timing, which call nothing else using it. The search keeps its own.
std::vector<detail::ReceiveCursor>& placement_windows(const PreparedTransfer& transfer) {
  thread_local std::vector<detail::ReceiveCursor> windows;
  const std::size_t count = transfer.route().receivers().size();
  if (windows.size() < count) windows.resize(count);
  for (std::size_t i = 0; i < count; ++i) windows[i].valid = false;
  return windows;
}

/// A stamp for tiles as they now are: a fresh one for every new builder and every change of its
/// tiles, so that equal stamps mean equal tiles (a copy keeps its original's).
std::uint64_t next_stamp() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

/// The receive windows of this thread's latest search, one per receiver, and what they hold
/// when a deferred search found them: its transfer at its offset on the tiles of `stamp`, so
/// that the append takes them rather than computing them again. `stamp` 0 marks them as kept
/// for nothing; the plan is held so that its address names it.
struct SearchWindows {
  std::vector<detail::ReceiveCursor> cursors;
  std::uint64_t stamp = 0;
  std::shared_ptr<const MulticastPlan> plan;
  std::uint32_t offset = 0;

  [[nodiscard]] bool hold(std::uint64_t tiles, const PreparedTransfer& transfer,
                          std::uint32_t at) const {
    return stamp != 0 && stamp == tiles && offset == at && plan != nullptr &&
           plan == transfer.shared_rows();
  }
  void forget() noexcept {
    stamp = 0;
    plan.reset();
  }
};

SearchWindows& search_windows() {
  thread_local SearchWindows windows;
  return windows;
}

/// One tile's validated program; absent for a tile with nothing to do.
Result<std::optional<std::vector<std::uint32_t>>> finish_tile(std::size_t tile,
                                                              const TileProgramSchedule& schedule) {
  if (schedule.event_cycles() == 0) return std::nullopt;
  VX_TRY_ASSIGN(std::vector<std::uint32_t> program, schedule.finish());
  VX_TRY(diagnostic::detail::check_tile_program(tile, schedule, program));
  return program;
}

}  // namespace

bool StagedTransfer::matches(const PreparedTransfer& transfer,
                             std::uint32_t schedule_offset) const {
  return offset == schedule_offset && plan != nullptr && transfer.shared_rows() != nullptr &&
         (plan == transfer.shared_rows() || *plan == *transfer.shared_rows());
}

PhaseProgramBuilder::PhaseProgramBuilder(std::uint16_t tile_count)
    : tile_states_(tile_count), stamp_(next_stamp()) {}

PhaseProgramBuilder& PhaseProgramBuilder::operator=(const PhaseProgramBuilder& other) {
  // Copy first, then swap in without allocating: a failed copy leaves this builder as it was.
  if (this != &other) {
    PhaseProgramBuilder copy(other);
    *this = std::move(copy);
  }
  return *this;
}

PhaseProgramBuilder PhaseProgramBuilder::with_validation_budget(std::uint64_t entries) && {
  validation_budget_ = std::make_shared<std::atomic<std::uint64_t>>(entries);
  return std::move(*this);
}

Result<const TileProgramSchedule*> PhaseProgramBuilder::lookup(std::uint16_t tile) const {
  if (tile >= tile_states_.size()) return fail(ExchangeError::tile(tile));
  return &tile_states_[tile];
}

Result<std::reference_wrapper<const TileProgramSchedule>> PhaseProgramBuilder::tile_schedule(
    std::uint16_t tile) const {
  VX_TRY_ASSIGN(const TileProgramSchedule* schedule, lookup(tile));
  return std::cref(*schedule);
}

Result<std::uint32_t> PhaseProgramBuilder::tile_event_cycles(std::uint16_t tile) const {
  VX_TRY_ASSIGN(const TileProgramSchedule* schedule, lookup(tile));
  return schedule->event_cycles();
}

std::optional<std::uint64_t> PhaseProgramBuilder::remaining_validation_budget() const {
  if (!validation_budget_) return std::nullopt;
  return validation_budget_->load(std::memory_order_relaxed);
}

Result<TransferPlacement> PhaseProgramBuilder::earliest_transfer_offset(
    const PreparedTransfer& transfer, PlacementRequest request) {
  VX_TRY_ASSIGN(const std::uint32_t offset,
                earliest_transfer_offset_impl(transfer, request, SearchEnd::Staged));
  return TransferPlacement(offset, std::move(request.reserved_tiles));
}

Result<TransferPlacement> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    const PreparedTransfer& transfer, PlacementRequest request) {
  VX_TRY_ASSIGN(const std::uint32_t offset,
                earliest_transfer_offset_impl(transfer, request, SearchEnd::Deferred));
  return TransferPlacement(offset, std::move(request.reserved_tiles));
}

Result<PlacedTransfer> PhaseProgramBuilder::place_transfer(const PreparedTransfer& transfer,
                                                           PlacementRequest request) {
  PlacedTransfer placed;
  VX_TRY_ASSIGN(placed.offset, earliest_transfer_offset_impl(transfer, request,
                                                             SearchEnd::Committed, &placed.timing));
  return placed;
}

Result<std::uint32_t> PhaseProgramBuilder::earliest_transfer_offset_impl(
    const PreparedTransfer& transfer, const PlacementRequest& request, SearchEnd end,
    PhaseTransferTiming* committed) {
  const bool validate_encoding = end != SearchEnd::Deferred;
  const TransferRoute* route = &transfer.route();
  VX_TRY_ASSIGN(const TileProgramSchedule* sender, lookup(route->source()));
  sender->prefetch_ends();
  for (const std::uint16_t tile : route->receivers()) {
    VX_TRY_ASSIGN(const TileProgramSchedule* receiver, lookup(tile));
    receiver->prefetch_ends();
  }
  // Brings a tile's own encoding up to date, which is no edit of the tile; a proof that fails
  // puts it back as it was.
  const auto prove_tile = [&](std::uint16_t tile) -> Result<void> {
    TileProgramSchedule& schedule = tile_states_[tile];
    if (schedule.proven_) return {};
    trial_count_ = 0;
    Trial& trial = next_trial(tile);
    try {
      if (auto proven = schedule.prove(trial); !proven) {
        undo_trials();
        return fail(proven.error());
      }
    } catch (...) {
      undo_trials();
      throw;
    }
    TileProgramSchedule::commit(trial);
    trial_count_ = 0;
    return {};
  };
  if (validate_encoding) {
    // A touched tile that no longer encodes (left so by a deferred placement) is reported with
    // its own error: no placement of this transfer could mend it.
    VX_TRY(prove_tile(route->source()));
    for (const std::uint16_t tile : route->receivers()) VX_TRY(prove_tile(tile));
  }

  // The caller's idle tiles, then the route's own; a tile in both lists is looked at twice,
  // which changes nothing.
  const auto raise_past_reserved = [&](std::uint32_t& offset) -> Result<void> {
    for (const auto tiles : {std::span<const std::uint16_t>(request.reserved_tiles),
                             std::span<const std::uint16_t>(route->reserved())}) {
      for (const std::uint16_t tile : tiles) {
        VX_TRY_ASSIGN(const TileProgramSchedule* idle, lookup(tile));
        offset = std::max(offset, busy_until(*idle));
      }
    }
    return {};
  };

  // One window per receiver, moved along as the rounds raise the offset rather than computed
  // again.
  SearchWindows& searched = search_windows();
  searched.forget();
  std::vector<detail::ReceiveCursor>& cursors = searched.cursors;
  if (cursors.size() < route->receivers().size()) cursors.resize(route->receivers().size());
  for (std::size_t i = 0; i < route->receivers().size(); ++i) cursors[i].valid = false;

  std::uint32_t offset = request.not_before;
  for (;;) {
    // Each tile raises the offset to its own earliest feasible one; repeat until all agree. A
    // tile asked again at the offset it gave last would give it again, so a round skips it: the
    // sender while the offset is its answer, and the receivers from the last one that raised
    // the offset on (they gave the final offset or took it as it was) while it stays there.
    std::size_t settled_from = route->receivers().size();
    std::uint32_t settled_offset = 0;
    std::optional<std::uint32_t> sender_answer;
    for (std::uint32_t previous = offset + 1; previous != offset;) {
      previous = offset;
      if (sender_answer != offset) {
        VX_TRY_ASSIGN(offset, sender->earliest_sender_offset(transfer.sender(), offset));
        sender_answer = offset;
      }
      VX_TRY(raise_past_reserved(offset));
      std::size_t raised_by = 0;
      for (std::size_t i = 0; i < route->receivers().size(); ++i) {
        if (i >= settled_from && offset == settled_offset) continue;
        VX_TRY_ASSIGN(const std::uint32_t earliest,
                      detail::earliest_receiver_offset(
                          tile_states_[route->receivers()[i]], transfer.receivers()[i],
                          ReceiveWords{route->count()}, offset, cursors[i]));
        if (earliest != offset) raised_by = i + 1;
        offset = earliest;
      }
      settled_from = raised_by > 0 ? raised_by - 1 : 0;
      settled_offset = offset;
    }
    if (!validate_encoding) {
      // The windows stay for the append; a validated search stages its trial instead.
      searched.plan = transfer.shared_rows();
      searched.offset = offset;
      searched.stamp = stamp_;
      return offset;
    }
    const auto valid =
        end == SearchEnd::Staged
            ? transfer_is_encodable_at(transfer, offset, cursors)
            : commit_transfer_at(transfer, offset, request.reserved_tiles, cursors, *committed);
    if (valid) return offset;
    if (valid.error() != ExchangeError::schedule(ALIGNMENT_ERROR)) return fail(valid.error());
    // A fused control pair could not be aligned here; go on where some tile may encode the
    // transfer differently.
    if (offset == std::numeric_limits<std::uint32_t>::max())
      return fail_schedule("receive offset overflow");
    const auto next = next_alignment_offset(transfer, *route, offset);
    if (!next) return fail_schedule("SENDPICP alignment not found");
    if (*next > std::numeric_limits<std::uint32_t>::max())
      return fail_schedule("receive offset overflow");
    offset = static_cast<std::uint32_t>(*next);
  }
}

std::optional<std::uint64_t> PhaseProgramBuilder::next_alignment_offset(
    const PreparedTransfer& transfer, const TransferRoute& route, std::uint32_t failed) const {
  // Validation touches the source and the receivers; a loopback's source takes both rows.
  std::vector<Footprint> tiles;
  tiles.reserve(route.receivers().size() + 1);
  tiles.push_back({&tile_states_[route.source()], transfer.sender().horizon});
  for (std::size_t i = 0; i < route.receivers().size(); ++i) {
    std::uint64_t last = transfer.receivers()[i].horizon_cycles;
    for (const ReceiveEvent& event : transfer.receivers()[i].events)
      last = std::max<std::uint64_t>(last, event.cycles);
    const auto same =
        std::ranges::find(tiles, &tile_states_[route.receivers()[i]], &Footprint::schedule);
    if (same != tiles.end())
      same->last = std::max(same->last, last);
    else
      tiles.push_back({&tile_states_[route.receivers()[i]], last});
  }
  std::uint64_t horizon = 0;
  for (const Footprint& tile : tiles)
    horizon = std::max<std::uint64_t>(horizon, tile.schedule->event_cycles());
  const std::uint64_t settled = detail::settled_offset(horizon);
  std::optional<std::uint64_t> next;
  for (const Footprint& tile : tiles) {
    const auto change = detail::next_alignment_change(tile, failed, settled);
    if (change && (!next || *change < *next)) next = change;
  }
  return next;
}

Result<void> PhaseProgramBuilder::charge_budget(const TransferRoute& route) {
  std::uint64_t work = 0;
  const auto add_tile = [&](std::uint16_t tile) -> Result<void> {
    VX_TRY_ASSIGN(const TileProgramSchedule* schedule, lookup(tile));
    const std::uint64_t size = std::uint64_t{schedule->senders().len()} + 1 +
                               std::uint64_t{schedule->receive_events().len()};
    work = work > std::numeric_limits<std::uint64_t>::max() - size
               ? std::numeric_limits<std::uint64_t>::max()
               : work + size;
    return {};
  };
  VX_TRY(add_tile(route.source()));
  for (const std::uint16_t tile : route.receivers()) VX_TRY(add_tile(tile));

  // All of the work is charged or nothing, even with clones validating on other threads.
  std::uint64_t remaining = validation_budget_->load(std::memory_order_relaxed);
  do {
    if (work > remaining) return fail(ExchangeError::validation_budget_exceeded());
  } while (!validation_budget_->compare_exchange_weak(remaining, remaining - work,
                                                      std::memory_order_relaxed));
  return {};
}

Result<void> PhaseProgramBuilder::transfer_is_encodable_at(
    const PreparedTransfer& transfer, std::uint32_t schedule_offset,
    std::vector<detail::ReceiveCursor>& windows) {
  if (staged_ && staged_->matches(transfer, schedule_offset)) return {};
  // The trial edits and proves the tiles in place, then keeps its edits in its records and puts
  // the tiles back, so that queries see the committed tiles until the append. A trial that
  // fails leaves the previous one staged: the tiles have not changed.
  PhaseTransferTiming timing;
  VX_TRY(try_transfer_at(transfer, schedule_offset, windows, timing));
  const std::size_t touched = trial_count_;
  try {
    // Each stash either completes or changes nothing, so the undo covers the rest.
    for (std::size_t i = trial_count_; i-- > 0;) {
      tile_states_[trials_[i].tile()].stash(trials_[i]);
      trial_count_ = i;
    }
  } catch (...) {
    undo_trials();
    throw;
  }
  // The tiles are as they were: a failure from here on leaves the previous trial staged.
  std::vector<std::uint16_t> tiles = std::move(spare_tiles_);
  tiles.clear();
  tiles.reserve(touched);
  for (std::size_t i = 0; i < touched; ++i) tiles.push_back(trials_[i].tile());
  release_staged();
  staged_ = StagedTransfer{transfer.shared_rows(), schedule_offset, std::move(tiles)};
  staged_timing_ = std::move(timing);
  std::swap(trials_, staged_trials_);
  return {};
}

Result<void> PhaseProgramBuilder::try_transfer_at(const PreparedTransfer& transfer,
                                                  std::uint32_t schedule_offset,
                                                  std::vector<detail::ReceiveCursor>& windows,
                                                  PhaseTransferTiming& timing) {
  if (validation_budget_) VX_TRY(charge_budget(transfer.route()));
  // The timing from the search's windows, kept for the commit. Its only refusal besides them,
  // the sender's horizon, is the one the trial's sender append would give.
  VX_TRY_ASSIGN(timing, timing_with_windows(transfer, schedule_offset, windows));
  return apply_transfer_at(transfer, schedule_offset, true, windows);
}

Result<void> PhaseProgramBuilder::commit_transfer_at(const PreparedTransfer& transfer,
                                                     std::uint32_t schedule_offset,
                                                     std::span<const std::uint16_t> reserved_tiles,
                                                     std::vector<detail::ReceiveCursor>& windows,
                                                     PhaseTransferTiming& timing) {
  if (staged_ && staged_->matches(transfer, schedule_offset)) {
    // The staged trial is this placement, proven already: the append commits it, or refuses
    // and keeps it.
    VX_TRY_ASSIGN(timing, append_transfer_at(transfer, TransferPlacement(schedule_offset,
                                                                         {reserved_tiles.begin(),
                                                                          reserved_tiles.end()})));
    return {};
  }
  // The append's refusals are judged on the tiles before the trial, as the append would judge
  // them, and reported only after the trial's own.
  auto reserved = reserved_for_append(transfer.route(), reserved_tiles, schedule_offset);
  VX_TRY(try_transfer_at(transfer, schedule_offset, windows, timing));
  if (!reserved) {
    undo_trials();
    return fail(reserved.error());
  }
  for (std::size_t i = 0; i < trial_count_; ++i) TileProgramSchedule::commit(trials_[i]);
  trial_count_ = 0;
  finish_append(*reserved, timing);
  return {};
}

Result<std::vector<std::uint16_t>> PhaseProgramBuilder::reserved_for_append(
    const TransferRoute& route, std::span<const std::uint16_t> requested,
    std::uint32_t schedule_offset) const {
  std::vector<std::uint16_t> reserved = reserved_tiles_of(route, requested);
  for (std::size_t i = 0; i < reserved.size(); ++i) {
    const std::uint16_t tile = reserved[i];
    if (std::find(reserved.begin(), reserved.begin() + static_cast<std::ptrdiff_t>(i), tile) !=
        reserved.begin() + static_cast<std::ptrdiff_t>(i))
      return fail(ExchangeError::duplicate_tile());
    VX_TRY_ASSIGN(const TileProgramSchedule* schedule, lookup(tile));
    // The search starts no earlier than this; an append must not either.
    if (busy_until(*schedule) > schedule_offset) return fail_schedule("reserved tile busy");
  }
  return reserved;
}

void PhaseProgramBuilder::finish_append(std::span<const std::uint16_t> reserved,
                                        const PhaseTransferTiming& timing) noexcept {
  release_staged();
  for (const std::uint16_t tile : reserved)
    tile_states_[tile].reserve_senders_until(timing.sender_horizon);
  stamp_ = next_stamp();
  search_windows().forget();
}

PhaseProgramBuilder::Trial& PhaseProgramBuilder::next_trial(std::uint16_t tile) {
  if (trial_count_ == trials_.size()) trials_.emplace_back();
  Trial& trial = trials_[trial_count_];
  tile_states_[tile].begin_trial(trial, tile);
  ++trial_count_;
  return trial;
}

void PhaseProgramBuilder::release_staged() noexcept {
  // The records let go of the sequences they share with the tiles, which the tiles' next edits
  // would otherwise copy; the tile list's storage is kept for the next trial.
  if (!staged_) return;
  for (std::size_t i = 0; i < staged_->tiles.size(); ++i)
    TileProgramSchedule::commit(staged_trials_[i]);
  spare_tiles_ = std::move(staged_->tiles);
  staged_.reset();
}

void PhaseProgramBuilder::undo_trials() noexcept {
  for (std::size_t i = trial_count_; i-- > 0;) tile_states_[trials_[i].tile()].undo(trials_[i]);
  trial_count_ = 0;
}

Result<void> PhaseProgramBuilder::apply_transfer_at(
    const PreparedTransfer& transfer, std::uint32_t offset, bool validate,
    const std::vector<detail::ReceiveCursor>& windows) {
  try {
    if (auto applied = apply_transfer_trials(transfer, offset, validate, windows); !applied) {
      undo_trials();
      return fail(applied.error());
    }
  } catch (...) {
    undo_trials();
    throw;
  }
  return {};
}

Result<void> PhaseProgramBuilder::apply_transfer_trials(
    const PreparedTransfer& transfer, std::uint32_t offset, bool validate,
    const std::vector<detail::ReceiveCursor>& windows) {
  trial_count_ = 0;
  const TransferRoute* route = &transfer.route();
  const std::uint16_t source = route->source();
  VX_TRY(lookup(source));
  TileProgramSchedule& source_schedule = tile_states_[source];
  Trial& source_trial = next_trial(source);
  // Proving the current schedule first keeps a touched tile that no longer encodes (a deferred
  // placement's doing) failing with its own error.
  if (validate) VX_TRY(source_schedule.prove(source_trial));
  VX_TRY(source_schedule.trial_append_sender(source_trial, transfer.rows().sender,
                                             transfer.sender(), offset));
  if (validate) VX_TRY(source_schedule.prove(source_trial));

  for (std::size_t i = 0; i < route->receivers().size(); ++i) {
    const std::uint16_t tile = route->receivers()[i];
    if (std::find(route->receivers().begin(),
                  route->receivers().begin() + static_cast<std::ptrdiff_t>(i),
                  tile) != route->receivers().begin() + static_cast<std::ptrdiff_t>(i))
      return fail(ExchangeError::duplicate_tile());
    TileProgramSchedule& target = tile_states_[tile < tile_states_.size() ? tile : source];
    if (tile != source) {
      VX_TRY(lookup(tile));
      // Not a reference: a new record may move the earlier ones.
      const std::size_t index = trial_count_;
      next_trial(tile);
      if (validate) VX_TRY(target.prove(trials_[index]));
    }
    // A loopback receive lands on the source's own trial.
    Trial& trial = tile == source ? trials_[0] : trials_[trial_count_ - 1];
    // The sender's append leaves a loopback's receive stream as the window saw it.
    const bool known = i < windows.size() && windows[i].valid && windows[i].offset == offset;
    VX_TRY(target.trial_append_receiver(trial, transfer.receivers()[i],
                                        ReceiveWords{route->count()}, offset,
                                        known ? &windows[i].window : nullptr));
    if (validate) VX_TRY(target.prove(trial));
  }
  return {};
}

Result<PhaseTransferTiming> PhaseProgramBuilder::append_transfer_at(
    const PreparedTransfer& transfer, const TransferPlacement& placement) {
  const std::uint32_t schedule_offset = placement.offset();
  const std::span<const std::uint16_t> reserved_tiles = placement.reserved_tiles();
  const bool staged = staged_ && staged_->matches(transfer, schedule_offset);
  // The windows are computed once, for the timing and the tiles both; a staged trial has both
  // already, and a deferred search on these tiles left its windows at this offset.
  SearchWindows& searched = search_windows();
  std::vector<detail::ReceiveCursor>& windows =
      !staged && searched.hold(stamp_, transfer, schedule_offset) ? searched.cursors
                                                                  : placement_windows(transfer);
  PhaseTransferTiming timing;
  if (!staged) {
    VX_TRY_ASSIGN(timing, timing_with_windows(transfer, schedule_offset, windows));
  }
  const TransferRoute& route = transfer.route();

  // Every refusal comes before a tile changes, and a trial that fails is undone, so a refused
  // or interrupted append keeps the staged trial; the reservations below cannot fail.
  VX_TRY_ASSIGN(const std::vector<std::uint16_t> reserved,
                reserved_for_append(route, reserved_tiles, schedule_offset));
  if (staged) {
    // The staged trial's edits and encodings go back in as they were made.
    const std::size_t count = staged_->tiles.size();
    for (std::size_t i = 0; i < count; ++i)
      tile_states_[staged_trials_[i].tile()].reserve_reapply(staged_trials_[i]);
    for (std::size_t i = 0; i < count; ++i) {
      tile_states_[staged_trials_[i].tile()].reapply(staged_trials_[i]);
      TileProgramSchedule::commit(staged_trials_[i]);
    }
    timing = std::move(staged_timing_);
  } else {
    VX_TRY(apply_transfer_at(transfer, schedule_offset, false, windows));
    for (std::size_t i = 0; i < trial_count_; ++i) TileProgramSchedule::commit(trials_[i]);
    trial_count_ = 0;
  }
  finish_append(reserved, timing);
  return timing;
}

Result<PhaseTransferTiming> PhaseProgramBuilder::transfer_timing_at(
    const PreparedTransfer& transfer, std::uint32_t schedule_offset) const {
  return timing_with_windows(transfer, schedule_offset, placement_windows(transfer));
}

Result<PhaseTransferTiming> PhaseProgramBuilder::timing_with_windows(
    const PreparedTransfer& transfer, std::uint32_t offset,
    std::vector<detail::ReceiveCursor>& windows) const {
  const TransferRoute* route = &transfer.route();
  VX_TRY(lookup(route->source()));
  VX_TRY_ASSIGN(const ScheduledPayloadTiming sender, transfer.sender().at(offset));
  PhaseTransferTiming timing{
      sender.payload_start, sender.payload_end, sender.horizon, {}, sender.horizon};
  timing.receivers.reserve(route->receivers().size());
  for (std::size_t i = 0; i < route->receivers().size(); ++i) {
    VX_TRY_ASSIGN(const TileProgramSchedule* schedule, lookup(route->receivers()[i]));
    detail::ReceiveCursor& cursor = windows[i];
    if (!cursor.valid || cursor.offset != offset) {
      const auto& stream = schedule->receive_stream();
      cursor.valid = false;
      VX_TRY(timing::scheduled_receive_window_into(transfer.receivers()[i], offset, route->count(),
                                                   stream ? &*stream : nullptr, cursor.window));
      cursor.valid = true;
      cursor.offset = offset;
    }
    const ScheduledReceiverWindow& window = cursor.window;
    timing.receivers.push_back({window.payload_start, window.payload_end, window.horizon});
    timing.horizon = std::max(timing.horizon, window.horizon);
  }
  return timing;
}

Result<PhasePrograms> PhaseProgramBuilder::finish(const FinishOptions& options) const {
  PhasePrograms result;
  result.tile_event_cycles.reserve(tile_states_.size());
  std::size_t busy_tiles = 0;
  for (const auto& schedule : tile_states_) {
    result.tile_event_cycles.push_back(schedule.event_cycles());
    result.event_cycles = std::max(result.event_cycles, schedule.event_cycles());
    if (schedule.event_cycles() != 0) ++busy_tiles;
  }
  // Each tile writes only its own slot and reads only its own schedule; the schedule's
  // encoding cell takes concurrent encodings.
  result.programs.resize(tile_states_.size());
  const auto finish_one = [&](std::size_t tile) -> Result<void> {
    const TileProgramSchedule& schedule = tile_states_[tile];
    // A proven tile's words were checked as its proofs went, but for those its last proofs
    // emitted: only these are checked here. Any other tile (a deferred placement's) is encoded
    // and checked here.
    if (schedule.proven_) {
      if (schedule.event_cycles() == 0) return {};
      VX_TRY(schedule.check_unchecked(tile));
      result.programs[tile] = schedule.words_;
      return {};
    }
    VX_TRY_ASSIGN(result.programs[tile], finish_tile(tile, schedule));
    return {};
  };
  // A task finishes a run of neighbouring tiles, in order and up to its first failure, so the
  // lowest failing tile still decides; the threads share one counter per run, not per tile,
  // and each fetches its next tile's data ahead.
  constexpr std::size_t TILES_PER_TASK = 8;
  const std::size_t tasks = (tile_states_.size() + TILES_PER_TASK - 1) / TILES_PER_TASK;
  VX_TRY(parallel::for_each_index(
      tasks, parallel::thread_count(options.threads, std::min(busy_tiles, tasks)),
      [&](std::size_t task) -> Result<void> {
        const std::size_t end = std::min(tile_states_.size(), (task + 1) * TILES_PER_TASK);
        for (std::size_t tile = task * TILES_PER_TASK; tile < end; ++tile) {
          if (tile + 1 < end) tile_states_[tile + 1].prefetch_ends();
          if (auto done = finish_one(tile); !done) return done;
        }
        return {};
      }));
  return result;
}

Result<std::uint32_t> PhaseProgramBuilder::switch_outgoing_base(std::uint16_t tile,
                                                                std::uint8_t reg) {
  VX_TRY_ASSIGN(const std::uint32_t instruction, encode_put_special_m(0xA7, reg));
  if (tile >= tile_states_.size()) return fail(ExchangeError::tile(tile));
  // Each trial edits the tile in place, proves it from the checkpoint before the switch and
  // undoes itself when refused: the work of a switch does not grow with the tile.
  TileProgramSchedule& schedule = tile_states_[tile];
  trial_count_ = 0;
  // A tile that no longer encodes (a deferred placement's doing) fails with its own error.
  Trial& current = next_trial(tile);
  trial_count_ = 0;
  try {
    if (auto proof = schedule.prove(current); !proof) {
      schedule.undo(current);
      return fail(proof.error());
    }
  } catch (...) {
    schedule.undo(current);
    throw;
  }
  TileProgramSchedule::commit(current);
  VX_TRY_ASSIGN(const std::uint32_t end, detail::place_base_switch(schedule, [&](std::uint32_t at) {
                  schedule.begin_trial(current, tile);
                  return schedule.insert_base_switch_proven(current, at, instruction);
                }));
  // The switch changes a tile the staged trial was made on.
  release_staged();
  stamp_ = next_stamp();
  return end;
}

std::ostream& operator<<(std::ostream& out, const TransferPlacement& placement) {
  debug::Struct(out, "TransferPlacement")
      .field("offset", placement.offset())
      .field("reserved_tiles", placement.reserved_tiles())
      .finish();
  return out;
}

std::string to_string(const TransferPlacement& placement) {
  return debug::stream_to_string(placement);
}

std::ostream& operator<<(std::ostream& out, const PhaseProgramBuilder& builder) {
  debug::Struct(out, "PhaseProgramBuilder")
      .field("tile_count", builder.tile_count())
      .field("validation_budget", builder.remaining_validation_budget())
      .field("staged", builder.staged())
      .finish();
  return out;
}

std::string to_string(const PhaseProgramBuilder& builder) {
  return debug::stream_to_string(builder);
}

std::ostream& operator<<(std::ostream& out, const PhasePrograms& programs) {
  debug::Struct(out, "PhasePrograms")
      .field("programs", programs.programs)
      .field("tile_event_cycles", programs.tile_event_cycles)
      .field("event_cycles", programs.event_cycles)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const PhaseTransferTiming& timing) {
  debug::Struct(out, "PhaseTransferTiming")
      .field("payload_start", timing.payload_start)
      .field("payload_end", timing.payload_end)
      .field("sender_horizon", timing.sender_horizon)
      .field("receivers", timing.receivers)
      .field("horizon", timing.horizon)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const PlacedTransfer& placed) {
  debug::Struct(out, "PlacedTransfer")
      .field("offset", placed.offset)
      .field("timing", placed.timing)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const StagedTransfer& staged) {
  debug::Struct rendering(out, "StagedTransfer");
  if (staged.plan)
    rendering.field("plan", *staged.plan);
  else
    rendering.field("plan", std::optional<int>{});
  rendering.field("offset", staged.offset).field("updated_tiles", staged.tiles).finish();
  return out;
}

std::string to_string(const PhasePrograms& programs) {
  return debug::stream_to_string(programs);
}
std::string to_string(const PhaseTransferTiming& timing) {
  return debug::stream_to_string(timing);
}
std::string to_string(const PlacedTransfer& placed) {
  return debug::stream_to_string(placed);
}
std::string to_string(const StagedTransfer& staged) {
  return debug::stream_to_string(staged);
}

}  // namespace vessik_exchange
