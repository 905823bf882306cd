// Row timing: plan rows analysed into payload intervals and timed receive controls, and the
// continuity rules between consecutive receives on one tile.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vessik_exchange/error.hpp"
#include "vessik_exchange/exchange_words.hpp"

namespace vessik_exchange {

class MulticastPlan;
class TransferRoute;
namespace detail {
struct PlanAccess;
}  // namespace detail

/// Kind of one incoming control.
enum class ReceiveEventKind : std::uint8_t {
  OrdinarySource = 0,
  OrdinaryNeutral = 1,
  PairedSource = 2,
  PairedNeutral = 3,
  PairedPointer = 4,
  Pointer = 5,
  Format = 6,
  OutgoingBase = 7,
};

/// True for the XPIC kinds (mux source and teardown).
[[nodiscard]] constexpr bool is_xpic(ReceiveEventKind kind) {
  return static_cast<std::uint8_t>(kind) <= 3;
}
/// True for the PIC kinds (pointer and format).
[[nodiscard]] constexpr bool is_pic(ReceiveEventKind kind) {
  const auto v = static_cast<std::uint8_t>(kind);
  return v >= 4 && v <= 6;
}

/// Receive mode of a row.
enum class ReceiveMode : std::uint8_t { Ordinary = 0, Paired64 = 1 };

/// One timed incoming control and the delay word that carries it.
struct ReceiveEvent {
  std::uint32_t cycles = 0;
  std::uint32_t instruction = 0;
  ReceiveEventKind kind = ReceiveEventKind::OrdinarySource;

  /// Cycle at which the carrying instruction must begin (saturating at 0).
  [[nodiscard]] constexpr std::uint32_t issue_start() const {
    const std::uint32_t lead = kind == ReceiveEventKind::OutgoingBase ? 13u : 1u;
    return cycles >= lead ? cycles - lead : 0u;
  }
  bool operator==(const ReceiveEvent&) const = default;
};

/// Timed receive controls of one receiver row at a schedule offset.
struct ReceiveRowTiming {
  ReceiveMode mode = ReceiveMode::Ordinary;
  std::vector<ReceiveEvent> events;
  std::optional<std::uint32_t> neutral_cycles;
  std::optional<std::uint32_t> source_cycles;
  std::optional<std::uint32_t> format_start_cycles;
  std::optional<std::uint32_t> format_end_cycles;
  std::optional<std::uint32_t> pointer_cycles;
  std::uint32_t horizon_cycles = 0;
  std::optional<std::uint32_t> pointer_address;

  /// Value (1 or 2) of the format setup, absent for a row without one.
  [[nodiscard]] std::optional<std::uint32_t> paired_format() const;

  bool operator==(const ReceiveRowTiming&) const = default;
};

/// Payload interval and horizon of a sender row.
struct ScheduledPayloadTiming {
  std::uint32_t payload_start = 0;
  std::uint32_t payload_end = 0;
  std::uint32_t horizon = 0;

  /// All three cycles shifted by `offset` ("sender event horizon overflow").
  [[nodiscard]] Result<ScheduledPayloadTiming> at(std::uint32_t offset) const;

  bool operator==(const ScheduledPayloadTiming&) const = default;
};

/// A transfer's rows analysed at offset 0: the unit the phase builder places. Only `prepare`
/// makes one, after checking the rows against their route, so its rows, route and timings
/// always agree.
class PreparedTransfer {
 public:
  /// The rows analysed, with their route.
  [[nodiscard]] const MulticastPlan& rows() const { return *rows_; }
  /// The rows, owned and shared between copies, so a prepared transfer never outlives them.
  [[nodiscard]] const std::shared_ptr<const MulticastPlan>& shared_rows() const { return rows_; }
  /// The route the rows were made for.
  [[nodiscard]] const TransferRoute& route() const;
  /// Payload interval and horizon of the sender row.
  [[nodiscard]] const ScheduledPayloadTiming& sender() const { return sender_; }
  /// One timing per receiver row, in row order.
  [[nodiscard]] const std::vector<ReceiveRowTiming>& receivers() const { return receivers_; }

 private:
  friend struct detail::PlanAccess;
  PreparedTransfer(std::shared_ptr<const MulticastPlan> rows, ScheduledPayloadTiming sender,
                   std::vector<ReceiveRowTiming> receivers)
      : rows_(std::move(rows)), sender_(sender), receivers_(std::move(receivers)) {}

  std::shared_ptr<const MulticastPlan> rows_;
  ScheduledPayloadTiming sender_;
  std::vector<ReceiveRowTiming> receivers_;
};

/// The receive window a receiver row contributes at an offset, after the previous stream.
struct ScheduledReceiverWindow {
  bool continues_format = false;
  std::vector<ReceiveEvent> events;
  std::uint32_t source_start = 0;
  std::uint32_t source_end = 0;
  std::uint32_t payload_start = 0;
  std::uint32_t payload_end = 0;
  std::uint32_t horizon = 0;
  std::optional<std::uint32_t> pointer_address;

  bool operator==(const ScheduledReceiverWindow&) const = default;
};

/// Continuity state left by the latest receive on a tile.
struct ReceiveStream {
  ReceiveMode mode = ReceiveMode::Ordinary;
  std::optional<std::uint32_t> paired_format;
  std::optional<std::uint32_t> format_end_cycles;
  std::uint32_t source_end_cycles = 0;
  std::uint32_t pointer_end_cycles = 0;
  std::optional<std::uint32_t> next_address;

  bool operator==(const ReceiveStream&) const = default;
};

/// Analyses a receiver row whose first instruction after its entry starts at `schedule_offset`.
[[nodiscard]] Result<ReceiveRowTiming> receive_row_timing(const PlanRow& row,
                                                          std::uint32_t schedule_offset);
/// The same analysis shifted by `offset` without re-reading the row.
[[nodiscard]] Result<ReceiveRowTiming> receive_row_timing_from_base(const ReceiveRowTiming& base,
                                                                    std::uint32_t offset);
/// Payload interval and horizon of a sender row at `schedule_offset`. A payload send with send
/// control 0, which moves nothing, is refused with `Schedule("sender send control")`.
[[nodiscard]] Result<ScheduledPayloadTiming> scheduled_sender_timing(const PlanRow& row,
                                                                     std::uint32_t schedule_offset);
/// Rejects same-cycle controls that cannot share one instruction, and events out of cycle order
/// (`Schedule("receive event order")`).
[[nodiscard]] Result<void> validate_receive_events(std::span<const ReceiveEvent> events);
/// True when one fused send-control pair can carry both controls on their common cycle.
[[nodiscard]] bool receive_events_can_share_instruction(const ReceiveEvent& left,
                                                        const ReceiveEvent& right);

/// The window of a receive of `received_words` placed at `schedule_offset` after `previous`. A
/// `base` holding an outgoing-base event (rows never do) is refused with
/// `Schedule("base switch in a receive row")`.
[[nodiscard]] Result<ScheduledReceiverWindow> scheduled_receive_window(
    const ReceiveRowTiming& base, std::uint32_t schedule_offset, std::uint32_t received_words,
    const ReceiveStream* previous);
/// True when the already scheduled `event` is made redundant by the new window `timing`.
[[nodiscard]] bool replaces_receive_event(const ReceiveEvent& event, ReceiveMode mode,
                                          const ScheduledReceiverWindow& timing,
                                          const ReceiveStream& previous);

/// Enumerator name, e.g. `PairedPointer`.
[[nodiscard]] std::string to_string(ReceiveEventKind kind);
/// Enumerator name, e.g. `Paired64`.
[[nodiscard]] std::string to_string(ReceiveMode mode);
/// Debug rendering: `ReceiveEvent { cycles: 113, instruction: 1679556608, kind: OrdinarySource }`.
[[nodiscard]] std::string to_string(const ReceiveEvent& event);
/// Debug rendering with every field.
[[nodiscard]] std::string to_string(const ReceiveRowTiming& timing);
/// Debug rendering with every field.
[[nodiscard]] std::string to_string(const ScheduledPayloadTiming& timing);
/// Debug rendering with every field.
[[nodiscard]] std::string to_string(const PreparedTransfer& transfer);
/// Debug rendering with every field.
[[nodiscard]] std::string to_string(const ScheduledReceiverWindow& window);
/// Debug rendering with every field.
[[nodiscard]] std::string to_string(const ReceiveStream& stream);
std::ostream& operator<<(std::ostream& out, ReceiveEventKind kind);
std::ostream& operator<<(std::ostream& out, ReceiveMode mode);
std::ostream& operator<<(std::ostream& out, const ReceiveEvent& event);
std::ostream& operator<<(std::ostream& out, const ReceiveRowTiming& timing);
std::ostream& operator<<(std::ostream& out, const ScheduledPayloadTiming& timing);
std::ostream& operator<<(std::ostream& out, const PreparedTransfer& transfer);
std::ostream& operator<<(std::ostream& out, const ScheduledReceiverWindow& window);
std::ostream& operator<<(std::ostream& out, const ReceiveStream& stream);

}  // namespace vessik_exchange
