// The encoder's steps, opened to a tile schedule that keeps its encoding as its own mutable
// state: where an edited schedule's encoding resumes, and the emission from there on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

/// Emits the schedule from `resume` on, appending to `words` (which hold exactly the words up
/// to it) and `checkpoints`; on error both may hold part of the tail.
[[nodiscard]] Result<void> emit_from(const Chunked<ScheduledSenderRow>& senders,
                                     const Chunked<ReceiveEvent>& receive_events,
                                     std::uint32_t horizon_cycles, const Checkpoint& resume,
                                     std::vector<std::uint32_t>& words,
                                     std::vector<Checkpoint>& checkpoints);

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
