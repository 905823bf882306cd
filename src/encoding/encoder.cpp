#include <algorithm>
#include <ostream>
#include <sstream>

#include "common/debug_format.hpp"
#include "common/result.hpp"
#include "encoding/emitter.hpp"
#include "encoding/resume.hpp"
#include "vessik_exchange/detail/assert.hpp"
#include "vessik_exchange/encoding.hpp"
#include "vessik_exchange/exchange_words.hpp"

namespace vessik_exchange {

bool Checkpoint::reusable(const Chunked<ScheduledSenderRow>& sender_rows,
                          const Chunked<ReceiveEvent>& receive_events,
                          std::uint32_t horizon) const {
  if (senders > sender_rows.len() || events > receive_events.len()) return false;
  const std::uint32_t sender_start =
      senders < sender_rows.len() ? sender_rows[senders].start_cycles : horizon;
  const ReceiveEvent* next = events < receive_events.len() ? &receive_events[events] : nullptr;
  if (cycles > sender_start) return false;
  if (next != nullptr && cycles >= next->cycles) return false;
  // No event already emitted may belong to the next sender's payload.
  if (events > 0 && receive_events[events - 1].cycles >= sender_start) return false;
  if (lookahead) {
    // A SENDPICP carrier's length depends on the boundary it saw; a changed boundary means
    // the words after this point differ.
    // An event on the sender's start cycle (or on the horizon) is emitted before that point,
    // so the carrier saw its issue start too.
    const std::uint32_t boundary =
        next != nullptr && next->cycles <= sender_start ? next->issue_start() : sender_start;
    if (*lookahead != boundary) return false;
  }
  return true;
}

namespace {

// Sum of advances of the words from `first` on, a SENDPICP counted once.
template <typename Words>
std::uint64_t program_cycles(const Words& words, std::size_t first) {
  std::uint64_t total = 0;
  for (std::size_t i = first; i < row_words_len(words); ++i) {
    total += instruction_advance(words[i]);
    if (is_send_control_pair(words[i])) ++i;
  }
  return total;
}

}  // namespace

namespace detail {

struct EncodedScheduleAccess {
  static EncodedSchedule make(Chunked<Checkpoint> checkpoints, Chunked<std::uint32_t> words,
                              std::size_t resumed_words, const Chunked<ScheduledSenderRow>& senders,
                              const Chunked<ReceiveEvent>& receive_events) {
    return EncodedSchedule(std::move(checkpoints), std::move(words), resumed_words, senders,
                           receive_events);
  }
};

}  // namespace detail

namespace {

void push_checkpoint(Chunked<Checkpoint>& checkpoints, const Checkpoint& checkpoint) {
  checkpoints.push(checkpoint);
}
void push_checkpoint(std::vector<Checkpoint>& checkpoints, const Checkpoint& checkpoint) {
  checkpoints.push_back(checkpoint);
}

/// Validates the events from the first one that may differ from the encoded schedule's.
Result<void> validate_changed_events(const Chunked<ReceiveEvent>& receive_events,
                                     std::size_t same_events) {
  // Only the changed suffix needs validating; it starts at the first event of its cycle group
  // because same-cycle events are validated together.
  const std::size_t event_count = receive_events.len();
  std::size_t changed = std::min(same_events, event_count);
  while (changed > 0 && changed < event_count &&
         receive_events[changed - 1].cycles == receive_events[changed].cycles)
    --changed;
  if (changed < event_count) {
    if (changed > 0 && receive_events[changed - 1].cycles > receive_events[changed].cycles)
      return fail_schedule("receive event order");
    VX_TRY(receive_events.with_span(changed, event_count, [](std::span<const ReceiveEvent> window) {
      return validate_receive_events(window);
    }));
  }
  return {};
}

/// The last checkpoint inside the agreement from which the encoding may resume.
template <typename Checkpoints>
detail::ResumePoint resume_point(const Checkpoints& previous,
                                 const Chunked<ScheduledSenderRow>& senders,
                                 const Chunked<ReceiveEvent>& receive_events,
                                 std::uint32_t horizon_cycles, std::size_t same_senders,
                                 std::size_t same_events) {
  // Checkpoints are in emission order, so their sender and event counts never decrease: those
  // inside the agreement come first, and the search starts at the last of them. The agreement
  // mostly ends near the end, so the search gallops back from there before it halves: it reads
  // the last checkpoints, not lines spread over the whole list.
  const auto is_inside = [&](std::size_t k) {
    return previous[k].senders <= same_senders && previous[k].events <= same_events;
  };
  std::size_t inside = 0;
  std::size_t hi = previous.size();
  for (std::size_t step = 1; inside < hi; step *= 2) {
    const std::size_t probe = hi - std::min(step, hi - inside);
    if (is_inside(probe)) {
      inside = probe + 1;
      break;
    }
    hi = probe;
  }
  while (inside < hi) {
    const std::size_t mid = inside + (hi - inside) / 2;
    if (is_inside(mid))
      inside = mid + 1;
    else
      hi = mid;
  }
  for (std::size_t k = inside; k-- > 0;) {
    const Checkpoint& candidate = previous[k];
    if (candidate.reusable(senders, receive_events, horizon_cycles)) return {candidate, k + 1};
  }
  return {};
}

/// A stop that never stops.
constexpr auto NEVER_STOP = [](const auto&) { return false; };

/// Whether an emission sums the cycles of what it emitted to assert that they end at the
/// horizon, or leaves that to a check of the words that follows it.
enum class HorizonSum : bool { Assert, CheckedAfter };

/// Emits the schedule from `resume` on into sinks holding exactly the words up to it; `stop`,
/// given each checkpoint as it is pushed, ends the emission there by returning true. Returns
/// whether it did.
template <typename Words, typename Checkpoints, typename Stop>
Result<bool> emit_tail(const Chunked<ScheduledSenderRow>& senders,
                       const Chunked<ReceiveEvent>& receive_events, std::uint32_t horizon_cycles,
                       const Checkpoint& resume, Words& words, Checkpoints& checkpoints,
                       Stop&& stop, HorizonSum horizon_sum = HorizonSum::Assert) {
  // Senders before the resume point were checked by the encoding that emitted them.
  for (std::size_t i = std::max<std::size_t>(resume.senders, 1); i < senders.len(); ++i)
    if (senders[i - 1].end_cycles > senders[i].start_cycles)
      return fail_schedule("overlapping outgoing messages");

  const std::size_t resumed_words = resume.words;
  const std::size_t event_count = receive_events.len();
  std::uint32_t event_cycles = resume.cycles;
  std::size_t event_index = resume.events;
  bool stopped = false;
  // The emission moves forward: the point mostly lies a few events past the current one.
  const auto first_event_after = [&](std::uint32_t cycles) {
    return receive_events.partition_point_near(
        event_index, [cycles](const ReceiveEvent& e) { return e.cycles <= cycles; });
  };
  const auto push = [&](const Checkpoint& checkpoint) {
    push_checkpoint(checkpoints, checkpoint);
    stopped = stop(checkpoint);
    return !stopped;
  };
  const auto emit_events = [&](std::size_t sender_index, std::size_t split,
                               std::uint32_t horizon) -> Result<void> {
    const std::size_t base = event_index;
    return receive_events.with_span(base, split, [&](std::span<const ReceiveEvent> events) {
      return append_receive_events_record(
          words, event_cycles, events, horizon, true,
          [&](std::size_t after, std::size_t word_count, std::uint32_t cycles,
              std::optional<std::uint32_t> lookahead) {
            return push(Checkpoint{sender_index, base + after, word_count, cycles, lookahead});
          });
    });
  };

  for (std::size_t i = resume.senders; i < senders.len(); ++i) {
    const ScheduledSenderRow& sender = senders[i];
    // Events on the sender's start cycle are issued before its payload.
    const std::size_t before = std::max(event_index, first_event_after(sender.start_cycles));
    VX_TRY(emit_events(i, before, sender.start_cycles));
    if (stopped) return true;
    event_index = before;
    const std::size_t inside = std::max(event_index, first_event_after(sender.end_cycles));
    VX_TRY(
        receive_events.with_span(event_index, inside, [&](std::span<const ReceiveEvent> controls) {
          return append_sender_message(words, event_cycles, sender, controls);
        }));
    event_index = inside;
    if (!push(Checkpoint{i + 1, event_index, row_words_len(words), event_cycles, std::nullopt}))
      return true;
  }
  VX_TRY(emit_events(senders.len(), event_count, horizon_cycles));
  if (stopped) return true;
  row_words_push(words, RET_WORD);

  // Emission places every instruction by cycle, so the program must end exactly at the horizon.
  // The resumed words end exactly at the checkpoint's cycle, so only the tail is summed.
  if (horizon_sum == HorizonSum::Assert)
    VX_ASSERT(resume.cycles + program_cycles(words, resumed_words) == horizon_cycles);
  return false;
}

/// Where a re-emission may join the encoding it replaces. The words after a checkpoint depend
/// only on its cycle, the parity of its word count (SENDPICP words are aligned), the senders
/// and events after it and the horizon: a new checkpoint matching an old one in all of these is
/// followed by the old words, shifted by the words and items inserted before it.
class Convergence {
 public:
  Convergence(const Chunked<ScheduledSenderRow>& senders,
              const Chunked<ReceiveEvent>& receive_events, std::uint32_t horizon_cycles,
              const detail::ResumePoint& resume, const detail::PreviousEncoding& previous)
      : previous_(previous),
        cursor_(resume.kept_checkpoints),
        new_senders_(senders.len()),
        new_events_(receive_events.len()) {
    // The old words end at the old horizon, so a changed one leaves nothing to join.
    if (previous.horizon != horizon_cycles) return;
    const auto& old_senders = previous.senders;
    const auto& old_events = previous.events;
    // The common suffixes, no further back than the resume point: what follows a joining point
    // must lie inside them.
    const auto suffix = [](const auto& now, const auto& before, std::size_t from) {
      const std::size_t limit = std::min(now.len() - std::min(from, now.len()), before.len());
      // An unedited sequence is its own suffix.
      if (before.from == now.len() && before.replaced.empty()) return limit;
      std::size_t same = 0;
      while (same < limit && now[now.len() - 1 - same] == before[before.len() - 1 - same]) ++same;
      return same;
    };
    same_senders_ = suffix(senders, old_senders, resume.checkpoint.senders);
    same_events_ = suffix(receive_events, old_events, resume.checkpoint.events);
    // The last old event sharing its cycle with the next one starts the last group whose words
    // depend on the parity of the word count; none before the resume point can matter.
    const std::size_t first = std::max<std::size_t>(resume.checkpoint.events, 1);
    for (std::size_t i = old_events.len(); i-- > first;) {
      if (old_events[i - 1].cycles == old_events[i].cycles) {
        last_pair_ = i - 1;
        break;
      }
    }
    enabled_ = true;
  }

  /// True when the old words follow `checkpoint`, just emitted; `joined()` then names the old
  /// checkpoint.
  bool operator()(const Checkpoint& checkpoint) {
    if (!enabled_) return false;
    const std::span<const Checkpoint> old = previous_.checkpoints;
    while (cursor_ < old.size() && old[cursor_].cycles < checkpoint.cycles) ++cursor_;
    const std::size_t old_senders = previous_.senders.len();
    const std::size_t old_events = previous_.events.len();
    // What remains after the new checkpoint must be the old suffix, whole.
    if (new_senders_ - checkpoint.senders > same_senders_ ||
        new_events_ - checkpoint.events > same_events_)
      return false;
    for (std::size_t k = cursor_; k < old.size() && old[k].cycles == checkpoint.cycles; ++k) {
      const Checkpoint& candidate = old[k];
      if (old_senders - candidate.senders != new_senders_ - checkpoint.senders ||
          old_events - candidate.events != new_events_ - checkpoint.events)
        continue;
      const bool same_parity = (checkpoint.words - candidate.words) % 2 == 0;
      if (!same_parity && last_pair_ && *last_pair_ >= candidate.events) continue;
      joined_ = k;
      return true;
    }
    return false;
  }

  /// The old checkpoint the emission joined.
  [[nodiscard]] std::optional<std::size_t> joined() const { return joined_; }

 private:
  const detail::PreviousEncoding& previous_;
  std::size_t cursor_;
  std::size_t new_senders_;
  std::size_t new_events_;
  bool enabled_ = false;
  std::size_t same_senders_ = 0;
  std::size_t same_events_ = 0;
  std::optional<std::size_t> last_pair_;
  std::optional<std::size_t> joined_;
};

}  // namespace

Result<EncodedSchedule> build_scheduled_program(const Chunked<ScheduledSenderRow>& senders,
                                                const Chunked<ReceiveEvent>& receive_events,
                                                std::uint32_t horizon_cycles,
                                                const EncodedSchedule* prefix) {
  // How far this schedule agrees with the one the prefix encodes; found here rather than taken
  // from the caller, so that no claim about the edits can yield a stale program.
  const std::size_t same_senders =
      prefix != nullptr ? senders.common_prefix_len(prefix->senders()) : 0;
  const std::size_t same_events =
      prefix != nullptr ? receive_events.common_prefix_len(prefix->receive_events()) : 0;
  VX_TRY(validate_changed_events(receive_events, same_events));

  Chunked<std::uint32_t> words;
  Chunked<Checkpoint> checkpoints;
  detail::ResumePoint resume;
  if (prefix != nullptr) {
    resume = resume_point(prefix->checkpoints(), senders, receive_events, horizon_cycles,
                          same_senders, same_events);
    if (resume.kept_checkpoints > 0) {
      words = prefix->word_sequence();
      words.truncate(resume.checkpoint.words);
      checkpoints = prefix->checkpoints();
      checkpoints.truncate(resume.kept_checkpoints);
    }
  }
  VX_TRY(emit_tail(senders, receive_events, horizon_cycles, resume.checkpoint, words, checkpoints,
                   NEVER_STOP));
  return detail::EncodedScheduleAccess::make(std::move(checkpoints), std::move(words),
                                             resume.checkpoint.words, senders, receive_events);
}

namespace detail {

Result<ResumePoint> find_resume_point(const Chunked<ScheduledSenderRow>& senders,
                                      const Chunked<ReceiveEvent>& receive_events,
                                      std::uint32_t horizon_cycles,
                                      std::span<const Checkpoint> checkpoints,
                                      std::size_t same_senders, std::size_t same_events) {
  VX_TRY(validate_changed_events(receive_events, same_events));
  return resume_point(checkpoints, senders, receive_events, horizon_cycles, same_senders,
                      same_events);
}

Result<std::optional<std::size_t>> emit_from(const Chunked<ScheduledSenderRow>& senders,
                                             const Chunked<ReceiveEvent>& receive_events,
                                             std::uint32_t horizon_cycles,
                                             const ResumePoint& resume, TailWords words,
                                             std::vector<Checkpoint>& checkpoints,
                                             const PreviousEncoding* previous) {
  // The proof this emission serves checks its words, where they end included.
  if (previous == nullptr) {
    VX_TRY(emit_tail(senders, receive_events, horizon_cycles, resume.checkpoint, words, checkpoints,
                     NEVER_STOP, HorizonSum::CheckedAfter));
    return std::nullopt;
  }
  Convergence convergence(senders, receive_events, horizon_cycles, resume, *previous);
  VX_TRY(emit_tail(senders, receive_events, horizon_cycles, resume.checkpoint, words, checkpoints,
                   convergence, HorizonSum::CheckedAfter));
  return convergence.joined();
}

Result<EncodedSchedule> encode_resumed(const Chunked<ScheduledSenderRow>& senders,
                                       const Chunked<ReceiveEvent>& receive_events,
                                       std::uint32_t horizon_cycles,
                                       std::span<const Checkpoint> checkpoints,
                                       std::span<const std::uint32_t> words,
                                       std::size_t same_senders, std::size_t same_events) {
  VX_TRY_ASSIGN(const ResumePoint resume,
                find_resume_point(senders, receive_events, horizon_cycles, checkpoints,
                                  same_senders, same_events));
  Chunked<std::uint32_t> resumed_words;
  resumed_words.extend(words.first(resume.checkpoint.words));
  Chunked<Checkpoint> resumed_checkpoints;
  resumed_checkpoints.extend(checkpoints.first(resume.kept_checkpoints));
  VX_TRY(emit_tail(senders, receive_events, horizon_cycles, resume.checkpoint, resumed_words,
                   resumed_checkpoints, NEVER_STOP));
  return EncodedScheduleAccess::make(std::move(resumed_checkpoints), std::move(resumed_words),
                                     resume.checkpoint.words, senders, receive_events);
}

EncodedSchedule encoded_as_is(const Chunked<ScheduledSenderRow>& senders,
                              const Chunked<ReceiveEvent>& receive_events,
                              std::span<const Checkpoint> checkpoints,
                              std::span<const std::uint32_t> words, std::size_t resumed_words) {
  Chunked<std::uint32_t> word_sequence;
  word_sequence.extend(words);
  Chunked<Checkpoint> checkpoint_sequence;
  checkpoint_sequence.extend(checkpoints);
  return EncodedScheduleAccess::make(std::move(checkpoint_sequence), std::move(word_sequence),
                                     resumed_words, senders, receive_events);
}

}  // namespace detail

std::ostream& operator<<(std::ostream& out, const Checkpoint& checkpoint) {
  debug::Struct(out, "Checkpoint")
      .field("senders", checkpoint.senders)
      .field("events", checkpoint.events)
      .field("words", checkpoint.words)
      .field("cycles", checkpoint.cycles)
      .field("lookahead", checkpoint.lookahead)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const EncodedSchedule& encoded) {
  debug::Struct(out, "EncodedSchedule")
      .field("checkpoints", encoded.checkpoints().to_vec())
      .field("words", encoded.words())
      .field("resumed_words", encoded.resumed_words())
      .finish();
  return out;
}

std::string to_string(const Checkpoint& checkpoint) {
  return debug::stream_to_string(checkpoint);
}
std::string to_string(const EncodedSchedule& encoded) {
  return debug::stream_to_string(encoded);
}

}  // namespace vessik_exchange
