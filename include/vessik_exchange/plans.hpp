// Transfer plans: the fixed nine-word instruction rows of one transfer, their builders, and the
// row-level address patching and time shifting.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vessik_exchange/error.hpp"
#include "vessik_exchange/exchange_words.hpp"
#include "vessik_exchange/row_timing.hpp"

namespace vessik_exchange {

/// The kind of transfer a plan carries.
enum class TransferKind : std::uint8_t {
  PointToPoint = 0,
  Multicast = 1,
  Paired64 = 2,
};

namespace detail {
struct PlanAccess;
}  // namespace detail

/// The tiles and count a plan was made for, in logical tile numbers, with their physical tiles.
/// Only the plan builders make one, so a route always names tiles of the topology that planned
/// it; the phase builder places a transfer by its route, so that a transfer cannot be placed
/// with other receivers, in another order or with another count than its rows were made for.
class TransferRoute {
 public:
  /// The kind of transfer the rows carry.
  [[nodiscard]] TransferKind kind() const { return kind_; }
  /// The sending tile (logical).
  [[nodiscard]] std::uint16_t source() const { return source_; }
  /// One tile per receiver row, in row order (logical).
  [[nodiscard]] const std::vector<std::uint16_t>& receivers() const { return receivers_; }
  /// Words each receiver takes, or 64-bit items for `Paired64`.
  [[nodiscard]] std::uint32_t count() const { return count_; }
  /// Tiles that must send nothing while the sender row runs. A paired transfer lists the
  /// source's pair partner: its sends would collide with the 64-bit send on their shared lane.
  [[nodiscard]] const std::vector<std::uint16_t>& reserved() const { return reserved_; }
  /// Physical tile of the source.
  [[nodiscard]] std::uint16_t source_physical() const { return source_physical_; }
  /// Physical tile of each receiver, in row order.
  [[nodiscard]] const std::vector<std::uint16_t>& receivers_physical() const {
    return receivers_physical_;
  }

  bool operator==(const TransferRoute&) const = default;

 private:
  friend struct detail::PlanAccess;
  TransferRoute() = default;

  TransferKind kind_ = TransferKind::Multicast;
  std::uint16_t source_ = 0;
  std::vector<std::uint16_t> receivers_;
  std::uint32_t count_ = 0;
  std::vector<std::uint16_t> reserved_;
  std::uint16_t source_physical_ = 0;
  std::vector<std::uint16_t> receivers_physical_;
};

/// A point-to-point transfer: sender row and the receiver row in its patchable form. The rows
/// may be patched freely; place it through `Topology::prepare`, which finalises the receiver row
/// for the route's source and checks the rows against the route.
class Plan {
 public:
  /// Hand-built rows without a route: they can be analysed and listed, not placed.
  Plan() = default;
  /// Hand-built rows without a route.
  Plan(const PlanRow& sender_row, const PlanRow& receiver_row)
      : sender(sender_row), receiver(receiver_row) {}

  PlanRow sender{};
  PlanRow receiver{};

  /// The tiles and count the rows were made for; absent for hand-built rows.
  [[nodiscard]] const std::optional<TransferRoute>& route() const { return route_; }

  bool operator==(const Plan&) const = default;

 private:
  friend struct detail::PlanAccess;
  std::optional<TransferRoute> route_{};
};

/// A multicast transfer: sender row and one receiver row per requested receiver, in order. The
/// rows may be patched freely; `prepare` checks them against the route.
class MulticastPlan {
 public:
  /// Hand-built rows without a route: they can be analysed and listed, not placed.
  MulticastPlan() = default;
  /// Hand-built rows without a route.
  MulticastPlan(const PlanRow& sender_row, std::vector<PlanRow> receiver_rows)
      : sender(sender_row), receivers(std::move(receiver_rows)) {}

  PlanRow sender{};
  std::vector<PlanRow> receivers{};

  /// The tiles and count the rows were made for; absent for hand-built rows.
  [[nodiscard]] const std::optional<TransferRoute>& route() const { return route_; }

  /// Analyses the rows into the timing the phase builder places. The result holds its own copy
  /// of the rows. Fails with `Schedule("transfer without route")` for rows without a route,
  /// and with `Schedule("route does not match rows")` when the rows disagree with the route:
  /// another number of receiver rows, another count than the sender sends, a receive mode of
  /// another kind, a receiver whose mux does not select the source's physical tile, or a
  /// receive control not timed by the time to mux from the source to that receiver.
  [[nodiscard]] Result<PreparedTransfer> prepare() const&;
  /// The same, moving the rows into the result.
  [[nodiscard]] Result<PreparedTransfer> prepare() &&;

  bool operator==(const MulticastPlan&) const = default;

 private:
  friend struct detail::PlanAccess;
  std::optional<TransferRoute> route_{};
};

/// One sender address group: (word index in the row, byte offset from the group's SEND).
using SenderAddressGroup = std::vector<std::pair<std::size_t, std::uint32_t>>;

/// Accepts word counts 1 to 4148, else `Count(count)`.
[[nodiscard]] Result<void> validate_count(std::uint32_t count);
/// Sender row: SYNC, optional delay, SEND (and offset SEND), closing delay, RET. Refuses a count
/// outside 1 to 4148 (`Count(count)`), a `sender_delay` outside -1 (none) to 0x7FFFF
/// (`Schedule("sender delay")`), direction 0, which sends nowhere (`Schedule("send direction")`),
/// and a direction the SEND cannot hold.
[[nodiscard]] Result<PlanRow> primitive_sender_row(std::uint32_t count, std::uint32_t direction,
                                                   std::int32_t sender_delay);
/// The four closing words of an ordinary receiver row receiving at word `address`. Refuses a
/// count outside 1 to 4148 (`Count(count)`), a `receiver_phase` above 76
/// (`Schedule("receiver phase")`) and an address past 18 bits (`Schedule("receive word address")`).
[[nodiscard]] Result<std::array<std::uint32_t, 4>> ordinary_receiver_tail(
    std::uint32_t count, std::uint32_t receiver_phase, std::uint32_t address);
/// Replaces the send control of every payload-carrying word of a sender row.
[[nodiscard]] Result<void> set_sender_control(PlanRow& row, std::uint8_t send_control);
/// Event horizon of a row: the sum of its advances (a SENDPICP counted once).
[[nodiscard]] Result<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> row);

/// Patches `byte_address` into the first SEND of a sender row.
[[nodiscard]] Result<void> patch_sender_address(PlanRow& row, std::uint32_t byte_address);
/// Patches `byte_address` into one SEND or SENDPICP first word.
[[nodiscard]] Result<void> patch_sender_instruction(std::uint32_t& instruction,
                                                    std::uint32_t byte_address);
/// Patches the first receive address of a receiver row.
[[nodiscard]] Result<void> patch_receiver_address(PlanRow& row, std::uint32_t byte_address);
/// The address-carrying send words of a sender row, grouped by their SEND.
[[nodiscard]] Result<std::vector<SenderAddressGroup>> sender_address_instruction_groups(
    std::span<const std::uint32_t> row);
/// A copy of `row` with every address field cleared.
[[nodiscard]] std::vector<std::uint32_t> normalized_exchange_address_words(
    std::span<const std::uint32_t> row);
/// Delays a whole row by `cycles` by inserting plain delays after its entry word. The delays take
/// the place of zero words after the row's return; too few of them give `PlanOffsetRange`.
[[nodiscard]] Result<void> offset_plan(PlanRow& row, std::uint32_t cycles);
/// The directly executable form of a patchable point-to-point receiver row. Takes the source's
/// *physical* tile number; `Topology::finalize_point_receiver_logical` takes the logical one.
[[nodiscard]] Result<PlanRow> finalize_point_receiver(const PlanRow& row,
                                                      std::uint16_t source_physical);

/// Debug rendering of a row, words in decimal: `[1098907651, 1084227614, ...]`.
[[nodiscard]] std::string row_to_string(std::span<const std::uint32_t> row);
/// Enumerator name: `PointToPoint`, `Multicast`, `Paired64`.
[[nodiscard]] std::string to_string(TransferKind kind);
/// Debug rendering: `TransferRoute { kind: Multicast, source: 0, receivers: [274], ... }`.
[[nodiscard]] std::string to_string(const TransferRoute& route);
/// Writes the enumerator name.
std::ostream& operator<<(std::ostream& out, TransferKind kind);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const TransferRoute& route);
/// Debug rendering: `Plan { sender: [...], receiver: [...], route: ... }`.
[[nodiscard]] std::string to_string(const Plan& plan);
/// Debug rendering: `MulticastPlan { sender: [...], receivers: [[...], ...], route: ... }`.
[[nodiscard]] std::string to_string(const MulticastPlan& plan);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const Plan& plan);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const MulticastPlan& plan);

}  // namespace vessik_exchange
