// Tile topology (logical to physical tile map) and route timing between physical tiles.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "vessik_exchange/error.hpp"

namespace vessik_exchange {

class Plan;
class MulticastPlan;
class PreparedTransfer;

/// The `arvel` map of logical tile `logical` (0 to 1471) to its physical tile.
[[nodiscard]] std::uint16_t arvel_logical_to_physical(std::uint16_t logical);

/// Map from logical to physical tile numbers; plan builders hang off it.
class Topology {
 public:
  /// The 1472-tile `arvel` topology.
  [[nodiscard]] static Topology arvel();

  /// Number of logical tiles.
  [[nodiscard]] std::size_t tile_count() const { return logical_to_physical_.size(); }
  /// Physical tile of `logical`, or `Tile(logical)`.
  [[nodiscard]] Result<std::uint16_t> physical(std::uint16_t logical) const;
  /// Logical tile whose physical number is this tile's with bit 1 flipped, or `Tile(logical)`.
  [[nodiscard]] Result<std::uint16_t> paired_logical(std::uint16_t logical) const;

  /// Plan of `count` words from one tile to another; the receiver row is patchable.
  [[nodiscard]] Result<Plan> point_to_point(std::uint16_t sender_logical,
                                            std::uint16_t receiver_logical,
                                            std::uint32_t count) const;
  /// A point-to-point plan made ready for the phase builder: its receiver row finalised for the
  /// route's source, both rows analysed and checked against the route. Fails with
  /// `Schedule("transfer without route")` for hand-built rows and with
  /// `Schedule("route does not match rows")` as `MulticastPlan::prepare` does.
  [[nodiscard]] Result<PreparedTransfer> prepare(const Plan& plan) const;
  /// The directly executable form of a patchable point-to-point receiver row, given the
  /// source's *logical* tile; the free `finalize_point_receiver` takes the physical one.
  [[nodiscard]] Result<std::array<std::uint32_t, 9>> finalize_point_receiver_logical(
      const std::array<std::uint32_t, 9>& row, std::uint16_t sender_logical) const;
  /// Plan of `count` words from one tile to several, delayed by `schedule_offset` cycles.
  /// A loopback (the sender among the receivers) whose count equals the negated time to mux
  /// from the sender to itself (28 or 29 words on `arvel`) is refused with
  /// `Schedule("loopback count unencodable")`: its own receive control would fall on its first
  /// payload word, and no placement could encode it.
  [[nodiscard]] Result<MulticastPlan> multicast(std::uint16_t sender_logical,
                                                std::span<const std::uint16_t> receiver_logical,
                                                std::uint32_t count,
                                                std::uint32_t schedule_offset) const;
  /// Plan of `count` 64-bit items from one tile to complete tile pairs. Counts whose receive
  /// controls would coincide are refused with `Schedule("paired receive coincident controls")`.
  /// The plan's route reserves the sender's pair partner.
  [[nodiscard]] Result<MulticastPlan> paired_multicast(std::uint16_t sender_logical,
                                                       std::span<const std::uint16_t> receivers,
                                                       std::uint32_t count) const;
  /// Receiver row of one tile of a pair in a paired 64-bit multicast.
  [[nodiscard]] Result<std::array<std::uint32_t, 9>> paired_receiver_row(
      std::uint16_t sender_logical, std::uint16_t receiver_logical, std::uint32_t count,
      std::int32_t minimum_double_mux) const;
  /// True when `receiver_logical` is the tile of its pair that the sender reaches first.
  [[nodiscard]] Result<bool> paired_receiver_is_early(std::uint16_t receiver_logical,
                                                      std::uint16_t sender_logical) const;

  bool operator==(const Topology&) const = default;

 private:
  explicit Topology(std::vector<std::uint16_t> table);
  std::vector<std::uint16_t> logical_to_physical_;
  // Each tile's pair partner (see `paired_logical`), -1 for none: planning a paired transfer
  // asks for it per receiver.
  std::vector<std::int32_t> paired_logical_;
};

/// Signed route displacement from `source` to `destination` (physical tiles); never 0.
[[nodiscard]] std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);
/// Send direction mask towards a single receiver: 1 for a positive displacement, else 2.
[[nodiscard]] std::uint32_t direction(std::uint32_t source, std::uint32_t destination);
/// Cycles from the sender's first payload cycle to the receiver's mux selection.
[[nodiscard]] std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);
/// The later time to mux of the two tiles of the destination's pair.
[[nodiscard]] std::int32_t paired_time_to_mux(std::uint32_t source, std::uint32_t destination);

/// Debug rendering: `Topology { tile_count: 1472 }`.
[[nodiscard]] std::string to_string(const Topology& topology);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const Topology& topology);

}  // namespace vessik_exchange
