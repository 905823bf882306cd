// The encoder's steps, opened to a tile schedule that keeps its encoding as its own mutable
// state: where an edited schedule's encoding resumes, and the emission from there on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "encoding/emitter.hpp"
#include "vessik_exchange/chunked.hpp"
#include "vessik_exchange/encoding.hpp"
#include "vessik_exchange/error.hpp"
#include "vessik_exchange/row_timing.hpp"

namespace vessik_exchange::detail {

/// Where an encoding resumes: the checkpoint (all zero for a full encoding) and how many of the
/// earlier checkpoints, that one included, stay.
struct ResumePoint {
  Checkpoint checkpoint;
  std::size_t kept_checkpoints = 0;
};

/// Validates the events from the first one that may have changed (index `same_events`) and
/// finds the last of `checkpoints` within the first `same_senders` senders and `same_events`
/// events from which the schedule's encoding may resume.
[[nodiscard]] Result<ResumePoint> find_resume_point(const Chunked<ScheduledSenderRow>& senders,
                                                    const Chunked<ReceiveEvent>& receive_events,
                                                    std::uint32_t horizon_cycles,
                                                    std::span<const Checkpoint> checkpoints,
                                                    std::size_t same_senders,
                                                    std::size_t same_events);

/// A sequence as it was before an edit that replaced its elements from `from` on: the elements
/// of `now` before `from`, then the `replaced` ones.
template <typename T>
struct EarlierSequence {
  const Chunked<T>* now = nullptr;
  std::size_t from = 0;
  std::span<const T> replaced;

  /// Number of elements.
  [[nodiscard]] std::size_t len() const { return from + replaced.size(); }
  /// Element `i`.
  [[nodiscard]] const T& operator[](std::size_t i) const {
    return i < from ? (*now)[i] : replaced[i - from];
  }
};

/// An encoding about to be replaced: the senders, events and horizon it encoded, and its
/// checkpoints. What it refers to must outlive the emission it is given to.
struct PreviousEncoding {
  EarlierSequence<ScheduledSenderRow> senders;
  EarlierSequence<ReceiveEvent> events;
  std::uint32_t horizon = 0;
  std::span<const Checkpoint> checkpoints;
};

/// Emits the schedule from `resume` on, appending to `words` (the tail from the resume point's
/// word on) and `checkpoints`. Given the `previous` encoding, the emission stops at the first
/// checkpoint after which the previous encoding's words follow (shifted by the words, senders
/// and events inserted before it), which is then the last one appended; returns the index of
/// the matching previous checkpoint, or none when the tail was emitted to its end. On error both
/// may hold part of the tail. The caller checks the words against the schedule, where they end
/// included: unlike a whole encoding, the emission does not sum their cycles itself.
[[nodiscard]] Result<std::optional<std::size_t>> emit_from(
    const Chunked<ScheduledSenderRow>& senders, const Chunked<ReceiveEvent>& receive_events,
    std::uint32_t horizon_cycles, const ResumePoint& resume, TailWords words,
    std::vector<Checkpoint>& checkpoints, const PreviousEncoding* previous);

/// An encoding of the schedule resumed from words and checkpoints held in plain vectors, which
/// encode it in its first `same_senders` senders and `same_events` events.
[[nodiscard]] Result<EncodedSchedule> encode_resumed(
    const Chunked<ScheduledSenderRow>& senders, const Chunked<ReceiveEvent>& receive_events,
    std::uint32_t horizon_cycles, std::span<const Checkpoint> checkpoints,
    std::span<const std::uint32_t> words, std::size_t same_senders, std::size_t same_events);

/// The encoding held in `words` and `checkpoints`, which encode the schedule exactly.
[[nodiscard]] EncodedSchedule encoded_as_is(const Chunked<ScheduledSenderRow>& senders,
                                            const Chunked<ReceiveEvent>& receive_events,
                                            std::span<const Checkpoint> checkpoints,
                                            std::span<const std::uint32_t> words,
                                            std::size_t resumed_words);

}  // namespace vessik_exchange::detail
