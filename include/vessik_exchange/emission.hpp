// Exchange word emission: the sender rows placed in a tile's phase and the send words that carry
// receive controls. The emitters that turn a whole tile schedule into words are internal to the
// encoder.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <utility>

#include "vessik_exchange/error.hpp"
#include "vessik_exchange/exchange_words.hpp"
#include "vessik_exchange/row_timing.hpp"

namespace vessik_exchange {

/// A sender row placed in a tile's phase: its payload runs from `start_cycles` to `end_cycles`.
struct ScheduledSenderRow {
  PlanRow row{};
  std::uint32_t start_cycles = 0;
  std::uint32_t end_cycles = 0;

  bool operator==(const ScheduledSenderRow&) const = default;
};

/// Debug rendering: `ScheduledSenderRow { row: [...], start_cycles: 5354, end_cycles: 5382 }`.
[[nodiscard]] std::string to_string(const ScheduledSenderRow& sender);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const ScheduledSenderRow& sender);

/// The initial SEND of a sender row and its total payload words (offset SENDs included), read
/// from the instructions up to the row's return.
[[nodiscard]] Result<std::pair<std::uint32_t, std::uint32_t>> sender_payload(const PlanRow& row);

/// SENDPIC of `count_minus_one + 1` words carrying the control of `event`.
[[nodiscard]] Result<std::uint32_t> encode_send_control(std::uint32_t count_minus_one,
                                                        const ReceiveEvent& event);

/// The two words of a SENDPICP carrying one PIC and one XPIC control due on the same cycle.
[[nodiscard]] Result<std::pair<std::uint32_t, std::uint32_t>> encode_send_control_pair(
    std::uint32_t count_minus_one, std::uint32_t source_word_address, std::uint32_t send_control,
    std::span<const ReceiveEvent> events);

}  // namespace vessik_exchange
