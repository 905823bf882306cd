// The exchange word emitters: scheduled sender rows and receive events of one tile turned into
// instruction words on one cycle timeline. Every emitter only appends to its word sink and
// advances `event_cycles`, the cycle at which the next appended instruction starts.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "vessik_exchange/chunked.hpp"
#include "vessik_exchange/emission.hpp"
#include "vessik_exchange/error.hpp"
#include "vessik_exchange/row_timing.hpp"

namespace vessik_exchange {

/// Number of words in a plain word vector.
[[nodiscard]] inline std::size_t row_words_len(const std::vector<std::uint32_t>& words) {
  return words.size();
}
/// Appends one word to a plain word vector.
inline void row_words_push(std::vector<std::uint32_t>& words, std::uint32_t word) {
  words.push_back(word);
}
/// Number of words in a chunked word sequence.
[[nodiscard]] inline std::size_t row_words_len(const Chunked<std::uint32_t>& words) {
  return words.len();
}
/// Appends one word to a chunked word sequence.
inline void row_words_push(Chunked<std::uint32_t>& words, std::uint32_t word) {
  words.push(word);
}

/// Words of a program from position `base` on, held apart from the words before them: a
/// re-emission writes there before it is spliced into the program.
struct TailWords {
  std::vector<std::uint32_t>* words = nullptr;
  std::size_t base = 0;

  /// Program word `i`, at or after `base`.
  [[nodiscard]] std::uint32_t operator[](std::size_t i) const { return (*words)[i - base]; }
};
/// Program position after the last word of a tail.
[[nodiscard]] inline std::size_t row_words_len(const TailWords& words) {
  return words.base + words.words->size();
}
/// Appends one word to a tail.
inline void row_words_push(TailWords& words, std::uint32_t word) {
  words.words->push_back(word);
}

/// A word sink the emitters append to; positions in it are positions in the tile program. The
/// emitters below are compiled for `std::vector<std::uint32_t>`, `Chunked<std::uint32_t>` and
/// `TailWords`.
template <typename S>
concept RowWords = requires(S& sink, const S& view, std::uint32_t word) {
  { row_words_len(view) } -> std::same_as<std::size_t>;
  row_words_push(sink, word);
};

/// Called after each emitted receive-event group with (index after the group, words so far,
/// `event_cycles`, the boundary that limited a SENDPICP carrier or none); a callable returning
/// `bool` stops the emission there by returning false. It refers to a
/// callable that must outlive it, as an argument does its call: the encoder passes one per
/// sender, and a reference costs no allocation. An empty recorder records nothing.
class ReceiveGroupRecorder {
 public:
  ReceiveGroupRecorder() = default;
  template <typename F>
    requires(!std::same_as<std::remove_cvref_t<F>, ReceiveGroupRecorder> &&
             std::invocable<F&, std::size_t, std::size_t, std::uint32_t,
                            std::optional<std::uint32_t>>)
  // Implicit, as std::function's, so that a lambda can be passed where a recorder is taken.
  ReceiveGroupRecorder(F&& callable)
      : callable_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
        call_([](void* target, std::size_t after, std::size_t words, std::uint32_t cycles,
                 std::optional<std::uint32_t> lookahead) -> bool {
          auto& function = *static_cast<std::remove_reference_t<F>*>(target);
          if constexpr (std::same_as<
                            std::invoke_result_t<F&, std::size_t, std::size_t, std::uint32_t,
                                                 std::optional<std::uint32_t>>,
                            bool>) {
            return function(after, words, cycles, lookahead);
          } else {
            function(after, words, cycles, lookahead);
            return true;
          }
        }) {}

  /// True when a callable is attached.
  explicit operator bool() const { return call_ != nullptr; }
  /// Records one group; false when the emission is to stop there.
  bool operator()(std::size_t after, std::size_t words, std::uint32_t cycles,
                  std::optional<std::uint32_t> lookahead) const {
    return call_(callable_, after, words, cycles, lookahead);
  }

 private:
  void* callable_ = nullptr;
  bool (*call_)(void*, std::size_t, std::size_t, std::uint32_t,
                std::optional<std::uint32_t>) = nullptr;
};

/// Plain delays from `event_cycles` up to `target_cycles`.
template <RowWords S>
[[nodiscard]] Result<void> append_plain_delay(S& words, std::uint32_t& event_cycles,
                                              std::uint32_t target_cycles);

/// Plain delays up to `target_cycles` leaving the word count with parity `word_parity`.
template <RowWords S>
[[nodiscard]] Result<void> append_plain_delay_aligned(S& words, std::uint32_t& event_cycles,
                                                      std::uint32_t target_cycles,
                                                      std::size_t word_parity);

/// `count` payload words of one sender without controls, optionally ending on a word count of
/// parity `final_word_parity`.
template <RowWords S>
[[nodiscard]] Result<void> emit_sender_words(S& words, std::uint32_t& event_cycles,
                                             std::uint32_t initial_instruction,
                                             std::uint32_t direction, std::uint32_t& remaining,
                                             std::uint32_t& sent, bool& started,
                                             std::uint32_t count,
                                             std::optional<std::size_t> final_word_parity);

/// One sender with the receive controls that fall inside its payload fused into its sends;
/// `controls` sorted by cycles.
template <RowWords S>
[[nodiscard]] Result<void> append_sender_message(S& words, std::uint32_t& event_cycles,
                                                 const ScheduledSenderRow& sender,
                                                 std::span<const ReceiveEvent> controls);

/// Receive events outside any send, then plain delays up to `horizon_cycles`; `record` is
/// called after each group, and when it stops the emission nothing follows that group.
/// `events` sorted by cycles.
template <RowWords S>
[[nodiscard]] Result<void> append_receive_events_record(S& words, std::uint32_t& event_cycles,
                                                        std::span<const ReceiveEvent> events,
                                                        std::uint32_t horizon_cycles,
                                                        bool align_control_pairs,
                                                        const ReceiveGroupRecorder& record);

/// `append_receive_events_record` without a recorder.
template <RowWords S>
[[nodiscard]] Result<void> append_receive_events(S& words, std::uint32_t& event_cycles,
                                                 std::span<const ReceiveEvent> events,
                                                 std::uint32_t horizon_cycles,
                                                 bool align_control_pairs);

}  // namespace vessik_exchange
