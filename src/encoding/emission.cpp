/*
 * Turns one tile's scheduled sender rows and receive events into exchange instruction words on a
 * single cycle timeline. sender_payload reads a row's initial SEND and its total payload length.
 * The two encode functions pack receive controls into a one-word or two-word send. The delay
 * emitters fill cycle gaps, and append_sender_message, through emit_sender_words, splits a
 * sender's payload around the controls fused into it. append_receive_events_record emits events
 * that fall outside any send and reports each group to a recorder; every emitter advances
 * event_cycles by what it appends and fails with fail_schedule on a schedule it cannot encode.
 */
#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <ostream>

#include "common/debug_format.hpp"
#include "common/result.hpp"
#include "common/row_walk.hpp"
#include "encoding/emitter.hpp"
#include "vessik_exchange/exchange_words.hpp"

namespace vessik_exchange {
namespace {

// Events [begin, end) sharing the cycle of events[begin].
std::size_t group_end(std::span<const ReceiveEvent> events, std::size_t begin) {
  std::size_t end = begin + 1;
  while (end < events.size() && events[end].cycles == events[begin].cycles) ++end;
  return end;
}

// Parity of the sink's word count; a SENDPICP pair must start at parity 0.
template <RowWords S>
std::size_t parity_of(const S& words) {
  return row_words_len(words) % 2;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ScheduledSenderRow& sender) {
  debug::Struct(out, "ScheduledSenderRow")
      .field("row", sender.row)
      .field("start_cycles", sender.start_cycles)
      .field("end_cycles", sender.end_cycles)
      .finish();
  return out;
}

std::string to_string(const ScheduledSenderRow& sender) {
  return debug::stream_to_string(sender);
}

// Sums the advances of the SEND and send-off words up to the return. The second word of a
// send-control pair is skipped, and every other word is ignored. Exactly one SEND is allowed: it
// becomes the returned initial word, and a second SEND or none fails.
Result<std::pair<std::uint32_t, std::uint32_t>> sender_payload(const PlanRow& row) {
  std::optional<std::uint32_t> initial;
  std::uint32_t payload = 0;
  // The instructions up to the return, as the row's timing reads them.
  const std::size_t end = rows::return_index(row).value_or(row.size());
  for (std::size_t i = 0; i < end; ++i) {
    const std::uint32_t word = row[i];
    if (is_send_control_pair(word)) {
      // Together with the loop's ++i, this steps over the pair's second word, which is an operand
      // and not an instruction.
      ++i;
      continue;
    }
    if (is_send(word)) {
      if (initial) return fail_schedule("multiple initial sends");
      initial = word;
    } else if (!is_send_off(word)) {
      continue;
    }
    if (__builtin_add_overflow(payload, instruction_advance(word), &payload))
      return fail_schedule("sender payload overflow");
  }
  if (!initial) return fail_schedule("sender payload");
  return std::pair{*initial, payload};
}

// count_minus_one is a 6-bit field, so at most 64 words ride on one control.
Result<std::uint32_t> encode_send_control(std::uint32_t count_minus_one,
                                          const ReceiveEvent& event) {
  if (count_minus_one >= 64) return fail_schedule("SENDPIC count");
  if (event.kind == ReceiveEventKind::OutgoingBase) return fail_schedule("base switch inside send");
  std::uint32_t selector = 0;
  std::uint32_t operand = 0;
  // An XPIC event gives a selector of 0 or 1 from its bit 13 and a 13-bit operand. A PIC event
  // gives a selector of 2 or 3 from its bit 18 and an 18-bit operand.
  if (is_xpic(event.kind)) {
    selector = (event.instruction >> 13) & 1u;
    operand = event.instruction & 0x1FFFu;
  } else {
    selector = 2u + ((event.instruction >> 18) & 1u);
    operand = event.instruction & 0x3FFFFu;
  }
  // Example: count_minus_one 3 and an XPIC with bit 13 clear and operand 5 give 0x70100000 |
  // 0x600000 | 5 = 0x70700005.
  return 0x70100000u | count_minus_one << 21 | selector << 18 | operand;
}

Result<std::pair<std::uint32_t, std::uint32_t>> encode_send_control_pair(
    std::uint32_t count_minus_one, std::uint32_t source_word_address, std::uint32_t send_control,
    std::span<const ReceiveEvent> events) {
  // The source is an 18-bit word address, and send_control is the 3-bit direction.
  if (count_minus_one >= 64 || source_word_address > 0x3FFFFu || send_control > 7 ||
      events.size() != 2)
    return fail_schedule("SENDPICP operand");
  // The pair needs one PIC and one XPIC on the same cycle, found in either order.
  const auto pic = std::ranges::find_if(events, [](const auto& e) { return is_pic(e.kind); });
  if (pic == events.end()) return fail_schedule("SENDPICP PIC control");
  const auto xpic = std::ranges::find_if(events, [](const auto& e) { return is_xpic(e.kind); });
  if (xpic == events.end()) return fail_schedule("SENDPICP XPIC control");
  if (pic->cycles != xpic->cycles) return fail_schedule("SENDPICP event time");
  // PIC bit 18 goes to bit 27 and the count to bits 21 to 26. For count 42, source 0x14021 and
  // control 1 the word is 0xF0000000 | 0x5400000 | 0xA0108 | 1 = 0xF54A0109.
  const std::uint32_t first = 0xF0000000u | ((pic->instruction >> 18) & 1u) << 27 |
                              count_minus_one << 21 | ((source_word_address << 3) & 0x1FFFF8u) |
                              send_control;
  // Bits of the XPIC instruction above bit 13 are shifted out of the word.
  const std::uint32_t second = (xpic->instruction << 18) | (pic->instruction & 0x3FFFFu);
  return std::pair{first, second};
}

// delay(n) advances n + 1 cycles, so a gap of 2 * MAX_DELAY_ADVANCE + 1 becomes three words: MAX,
// MAX and 1. A zero gap emits nothing.
template <RowWords S>
Result<void> append_plain_delay(S& words, std::uint32_t& event_cycles,
                                std::uint32_t target_cycles) {
  if (target_cycles < event_cycles) return fail_schedule("plan delay order");
  std::uint32_t distance = target_cycles - event_cycles;
  while (distance > 0) {
    const std::uint32_t chunk = std::min(distance, MAX_DELAY_ADVANCE);
    row_words_push(words, delay(chunk - 1));
    event_cycles += chunk;
    distance -= chunk;
  }
  return {};
}

template <RowWords S>
Result<void> append_plain_delay_aligned(S& words, std::uint32_t& event_cycles,
                                        std::uint32_t target_cycles, std::size_t word_parity) {
  if (target_cycles < event_cycles) return fail_schedule("plan delay order");
  std::uint32_t remaining = target_cycles - event_cycles;
  // With no gap, no word can be added, so the parity must already match.
  if (remaining == 0) {
    if (parity_of(words) != word_parity) return fail_schedule("SENDPICP instruction alignment");
    return {};
  }
  // Starts from the fewest delays, the ceiling of remaining / MAX_DELAY_ADVANCE, and adds one if
  // that count leaves the wrong parity.
  std::uint32_t delay_words = remaining / MAX_DELAY_ADVANCE + (remaining % MAX_DELAY_ADVANCE != 0);
  if ((row_words_len(words) + delay_words) % 2 != word_parity) ++delay_words;
  // Each delay advances at least one cycle. For a one-cycle gap on an even word count with parity
  // 0, two delays are needed, so the call fails.
  if (remaining < delay_words) return fail_schedule("SENDPICP instruction alignment");
  // Each delay takes as much as it can while leaving one cycle for every delay after it.
  for (std::uint32_t k = delay_words; k >= 1; --k) {
    // For remaining 5, two delays and a MAX of at least 4, the chunks are 4 and then 1.
    const std::uint32_t chunk = std::min(remaining - (k - 1), MAX_DELAY_ADVANCE);
    row_words_push(words, delay(chunk - 1));
    event_cycles += chunk;
    remaining -= chunk;
  }
  return {};
}

template <RowWords S>
Result<void> emit_sender_words(S& words, std::uint32_t& event_cycles,
                               std::uint32_t initial_instruction, std::uint32_t direction,
                               std::uint32_t& remaining, std::uint32_t& sent, bool& started,
                               std::uint32_t count, std::optional<std::size_t> final_word_parity) {
  // count may not exceed the payload still unsent, and event_cycles + count must not overflow.
  if (count > remaining || count > std::numeric_limits<std::uint32_t>::max() - event_cycles)
    return fail_schedule("sender payload overflow");
  if (count == 0) {
    // The first payload word always goes out with the resized initial SEND, never with a control.
    if (!started) return fail_schedule("unencodable initial send control");
    if (final_word_parity && parity_of(words) != *final_word_parity)
      return fail_schedule("SENDPICP instruction alignment");
    return {};
  }

  std::vector<std::uint32_t> chunks;
  std::uint32_t left = count;
  while (left > 0) {
    // The first chunk of an unstarted sender is the resized initial SEND, capped at 64. Later
    // send-offs take up to 4096. An unstarted count of 100 gives chunks 64 and 36.
    const std::uint32_t limit = !started && chunks.empty() ? 64u : 4096u;
    const std::uint32_t chunk = std::min(left, limit);
    chunks.push_back(chunk);
    left -= chunk;
  }
  if (final_word_parity && (row_words_len(words) + chunks.size()) % 2 != *final_word_parity) {
    // One extra word fixes the parity: split the last chunk that can spare a word.
    const auto splittable =
        std::find_if(chunks.rbegin(), chunks.rend(), [](std::uint32_t c) { return c > 1; });
    // A list made only of 1-word chunks cannot gain a word.
    if (splittable == chunks.rend()) return fail_schedule("SENDPICP instruction alignment");
    // at is the forward iterator of the chunk found; {64, 36} becomes {64, 1, 35}. Shrinking a
    // chunk keeps it within its limit.
    const auto at = std::prev(splittable.base());
    const std::uint32_t rest = *at - 1;
    *at = 1;
    chunks.insert(std::next(at), rest);
  }

  // Each chunk advances the timeline and moves words from remaining to sent; sent later sets a
  // pair's source address.
  for (const std::uint32_t chunk : chunks) {
    if (!started) {
      VX_TRY_ASSIGN(const std::uint32_t initial, resize_send(initial_instruction, chunk));
      row_words_push(words, initial);
      started = true;
    } else {
      row_words_push(words, send_off(chunk - 1, direction, 0));
    }
    event_cycles += chunk;
    remaining -= chunk;
    sent += chunk;
  }
  // Rechecked because a chunk list that already had the right parity skipped the split.
  if (final_word_parity && parity_of(words) != *final_word_parity)
    return fail_schedule("SENDPICP instruction alignment");
  return {};
}

template <RowWords S>
Result<void> append_sender_message(S& words, std::uint32_t& event_cycles,
                                   const ScheduledSenderRow& sender,
                                   std::span<const ReceiveEvent> controls) {
  // Plain delays cover the gap before the sender's start cycle.
  VX_TRY(append_plain_delay(words, event_cycles, sender.start_cycles));
  VX_TRY_ASSIGN(const auto payload, sender_payload(sender.row));
  const auto [initial, payload_words] = payload;
  // The direction is the SEND's low 3 bits, and the source word address its bits 3 to 20.
  const std::uint32_t direction = initial & 7u;
  const std::uint32_t initial_source = (initial & 0x1FFFF8u) >> 3;
  std::uint32_t remaining = payload_words;
  std::uint32_t sent = 0;
  bool started = false;

  for (std::size_t begin = 0; begin < controls.size();) {
    const std::size_t end = group_end(controls, begin);
    const auto group = controls.subspan(begin, end - begin);
    const bool pair = group.size() > 1;
    const std::uint32_t cycles = group.front().cycles;

    if (cycles == 0) return fail_schedule("send control at phase entry");
    // A control's word issues one cycle before its event cycle. The plain payload before it
    // therefore covers exactly distance cycles.
    const std::uint32_t control_start = cycles - 1;
    if (control_start < event_cycles) return fail_schedule("send control order");
    const std::uint32_t distance = control_start - event_cycles;
    // A control needs at least its own word of payload.
    if (distance >= remaining) return fail_schedule("send control beyond payload");

    // A pair must start at an even word position, so its preceding payload words end at parity 0.
    VX_TRY(emit_sender_words(words, event_cycles, initial, direction, remaining, sent, started,
                             distance, pair ? std::optional<std::size_t>(0) : std::nullopt));

    // The control's payload runs until the next control issues, or until the sender ends.
    const std::uint32_t next_boundary =
        end < controls.size() ? controls[end].issue_start() : sender.end_cycles;
    if (next_boundary < event_cycles) return fail_schedule("send control order");
    std::uint32_t available = next_boundary - event_cycles;
    // Leave one plain send word before a following pair that would otherwise start odd.
    const bool next_is_pair =
        end + 1 < controls.size() && controls[end].cycles == controls[end + 1].cycles;
    // group.size() is the number of words this control adds. available > 1 keeps at least one word
    // for this control.
    if (next_is_pair && (row_words_len(words) + group.size()) % 2 == 1 && available > 1)
      --available;

    // Capped at 64 by the 6-bit count field.
    const std::uint32_t chunk = std::min({available, 64u, remaining});
    if (chunk == 0) return fail_schedule("empty receive-control continuation");
    if (pair) {
      std::uint32_t source = 0;
      // The pair resumes the payload at the word after those already sent.
      if (__builtin_add_overflow(initial_source, sent, &source))
        return fail_schedule("SENDPICP source overflow");
      VX_TRY_ASSIGN(const auto encoded,
                    encode_send_control_pair(chunk - 1, source, direction, group));
      row_words_push(words, encoded.first);
      row_words_push(words, encoded.second);
    } else {
      VX_TRY_ASSIGN(const std::uint32_t encoded, encode_send_control(chunk - 1, group.front()));
      row_words_push(words, encoded);
    }
    event_cycles += chunk;
    remaining -= chunk;
    sent += chunk;
    begin = end;
  }

  // The rest of the payload; an inconsistent row cannot run past the end of the cycle range.
  const auto advance = [&](std::uint32_t chunk) -> bool {
    if (__builtin_add_overflow(event_cycles, chunk, &event_cycles)) return false;
    remaining -= chunk;
    sent += chunk;
    return true;
  };
  // With no control before it, the initial SEND still has to go out, carrying at most 64 words.
  if (!started) {
    const std::uint32_t chunk = std::min(remaining, 64u);
    VX_TRY_ASSIGN(const std::uint32_t first, resize_send(initial, chunk));
    row_words_push(words, first);
    started = true;
    if (!advance(chunk)) return fail_schedule("sender payload horizon");
  }
  while (remaining > 0) {
    const std::uint32_t chunk = std::min(remaining, 4096u);
    row_words_push(words, send_off(chunk - 1, direction, 0));
    if (!advance(chunk)) return fail_schedule("sender payload horizon");
  }
  // The payload must fill the sender's cycle range exactly.
  if (event_cycles != sender.end_cycles) return fail_schedule("sender payload horizon");
  return {};
}

template <RowWords S>
Result<void> append_receive_events_record(S& words, std::uint32_t& event_cycles,
                                          std::span<const ReceiveEvent> events,
                                          std::uint32_t horizon_cycles, bool align_control_pairs,
                                          const ReceiveGroupRecorder& record) {
  for (std::size_t begin = 0; begin < events.size();) {
    const std::size_t end = group_end(events, begin);
    const auto group = events.subspan(begin, end - begin);
    const ReceiveEvent& first = group.front();
    const std::uint32_t next_start =
        end < events.size() ? events[end].issue_start() : horizon_cycles;
    std::optional<std::uint32_t> lookahead;

    // The base write word is placed 13 cycles early, and event_cycles jumps straight to the event
    // cycle. It must be alone on its cycle.
    if (first.kind == ReceiveEventKind::OutgoingBase) {
      if (group.size() != 1) return fail_schedule("base write overlaps receive control");
      // A base write takes 13 cycles; a schedule handed to the encoder may place one too early.
      if (first.cycles < 13) return fail_schedule("base switch before phase entry");
      VX_TRY(append_plain_delay(words, event_cycles, first.cycles - 13));
      row_words_push(words, first.instruction);
      event_cycles = first.cycles;
    } else if (group.size() > 1) {
      if (first.cycles == 0) return fail_schedule("receive control at phase entry");
      const std::uint32_t instruction_start = first.cycles - 1;
      // With alignment on, the carrier pair starts at an even word count.
      VX_TRY(align_control_pairs
                 ? append_plain_delay_aligned(words, event_cycles, instruction_start, 0)
                 : append_plain_delay(words, event_cycles, instruction_start));
      if (next_start < event_cycles) return fail_schedule("receive control order");
      // The carrier spans up to the next group's issue start, or up to the horizon, capped at 64.
      const std::uint32_t count = std::min(next_start - event_cycles, 64u);
      if (count == 0) return fail_schedule("empty SENDPICP interval");
      // A SENDPICP from address 0 without payload direction serves as a timed carrier.
      VX_TRY_ASSIGN(const auto encoded, encode_send_control_pair(count - 1, 0, 0, group));
      row_words_push(words, encoded.first);
      row_words_push(words, encoded.second);
      event_cycles += count;
      // Records the boundary that sized the carrier; a different boundary later would change its
      // length.
      lookahead = next_start;
    } else {
      if (first.cycles < event_cycles) return fail_schedule("receive event order");
      // The event's own instruction carries the advance up to its cycle.
      std::uint32_t advance = first.cycles - event_cycles;
      // The carrying delay needs at least one cycle.
      if (advance == 0) return fail_schedule("receive control issue interval");
      const auto maximum = maximum_timed_instruction_advance(first.instruction);
      if (!maximum) return fail_schedule("receive timed event");
      // Example: with an event at 100, event_cycles 10 and a maximum of 32, plain delays reach 68,
      // then the instruction advances 32.
      if (advance > *maximum) {
        VX_TRY(append_plain_delay(words, event_cycles, first.cycles - *maximum));
        advance = *maximum;
      }
      std::uint32_t instruction = first.instruction;
      VX_TRY(set_instruction_advance(instruction, advance));
      row_words_push(words, instruction);
      event_cycles = first.cycles;
    }
    // A recorder returning false ends with success, emitting no trailing delay to the horizon.
    if (record && !record(end, row_words_len(words), event_cycles, lookahead)) return {};
    begin = end;
  }
  // The horizon must not lie before the last event.
  return append_plain_delay(words, event_cycles, horizon_cycles);
}

template <RowWords S>
Result<void> append_receive_events(S& words, std::uint32_t& event_cycles,
                                   std::span<const ReceiveEvent> events,
                                   std::uint32_t horizon_cycles, bool align_control_pairs) {
  // An empty recorder is never called, so every group is emitted.
  return append_receive_events_record(words, event_cycles, events, horizon_cycles,
                                      align_control_pairs, ReceiveGroupRecorder{});
}

// The templates are defined in this file, so a sink type needs an instantiation line here to link.
#define VX_EMISSION_INSTANTIATE(S)                                                                 \
  template Result<void> append_plain_delay<S>(S&, std::uint32_t&, std::uint32_t);                  \
  template Result<void> append_plain_delay_aligned<S>(S&, std::uint32_t&, std::uint32_t,           \
                                                      std::size_t);                                \
  template Result<void> emit_sender_words<S>(S&, std::uint32_t&, std::uint32_t, std::uint32_t,     \
                                             std::uint32_t&, std::uint32_t&, bool&, std::uint32_t, \
                                             std::optional<std::size_t>);                          \
  template Result<void> append_sender_message<S>(S&, std::uint32_t&, const ScheduledSenderRow&,    \
                                                 std::span<const ReceiveEvent>);                   \
  template Result<void> append_receive_events_record<S>(                                           \
      S&, std::uint32_t&, std::span<const ReceiveEvent>, std::uint32_t, bool,                      \
      const ReceiveGroupRecorder&);                                                                \
  template Result<void> append_receive_events<S>(                                                  \
      S&, std::uint32_t&, std::span<const ReceiveEvent>, std::uint32_t, bool);
VX_EMISSION_INSTANTIATE(std::vector<std::uint32_t>)
VX_EMISSION_INSTANTIATE(Chunked<std::uint32_t>)
VX_EMISSION_INSTANTIATE(TailWords)
#undef VX_EMISSION_INSTANTIATE

}  // namespace vessik_exchange
