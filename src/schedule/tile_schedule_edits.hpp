// The tile schedule edits reserved to the phase builder, opened to the self-checks and tests
// that drive a schedule the way the builder does. Not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vessik_exchange/error.hpp"
#include "vessik_exchange/tile_schedule.hpp"

namespace vessik_exchange::detail {

struct TileScheduleEdits {
  /// Raises the send lower bound and the horizon to `sender_horizon`, as a route's
  /// reservation does.
  static void reserve_senders_until(TileProgramSchedule& schedule, std::uint32_t sender_horizon) {
    schedule.reserve_senders_until(sender_horizon);
  }

  /// A placement trial's record, as the builder keeps one per touched tile.
  using Trial = TileProgramSchedule::Trial;
  /// Starts a trial on `schedule`.
  static void begin_trial(TileProgramSchedule& schedule, Trial& trial) {
    schedule.begin_trial(trial, 0);
  }
  /// Places a sender row within the trial.
  [[nodiscard]] static Result<void> trial_append_sender(TileProgramSchedule& schedule, Trial& trial,
                                                        const PlanRow& row,
                                                        const ScheduledPayloadTiming& base,
                                                        std::uint32_t offset) {
    return schedule.trial_append_sender(trial, row, base, offset);
  }
  /// Places a receiver row within the trial.
  [[nodiscard]] static Result<void> trial_append_receiver(TileProgramSchedule& schedule,
                                                          Trial& trial, const ReceiveRowTiming& row,
                                                          ReceiveWords words,
                                                          std::uint32_t offset) {
    return schedule.trial_append_receiver(trial, row, words, offset, nullptr);
  }
  /// Re-encodes the schedule in place and checks the words it keeps of the earlier proofs.
  [[nodiscard]] static Result<void> prove(TileProgramSchedule& schedule, Trial& trial) {
    return schedule.prove(trial);
  }
  /// Puts the schedule back as the trial found it.
  static void undo(TileProgramSchedule& schedule, Trial& trial) { schedule.undo(trial); }
  /// Keeps the trial's edits in its record and puts the schedule back as it was.
  static void stash(TileProgramSchedule& schedule, Trial& trial) { schedule.stash(trial); }
  /// Puts stashed edits back.
  static void reapply(TileProgramSchedule& schedule, Trial& trial) {
    schedule.reserve_reapply(trial);
    schedule.reapply(trial);
  }
  /// Ends a trial whose edits stay.
  static void commit(Trial& trial) { TileProgramSchedule::commit(trial); }
  /// Checks the words no proof has checked yet, as the builder's finish does.
  [[nodiscard]] static Result<void> check_unchecked(const TileProgramSchedule& schedule) {
    return schedule.check_unchecked(0);
  }
  /// Overwrites word `index` of the tile's own encoding, as a defect of the encoder would.
  static void overwrite_word(TileProgramSchedule& schedule, std::size_t index, std::uint32_t word) {
    schedule.words_.at(index) = word;
  }
};

}  // namespace vessik_exchange::detail
