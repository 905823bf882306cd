/*
 * Maps logical tile numbers to physical ones, finds each tile's pair partner, and derives route
 * timing from physical numbers. A Topology holds a logical-to-physical table, and its constructor
 * builds a paired-logical table from it. Lookups return a tile error outside the table or where no
 * partner exists. The plan methods pass this topology to the plans builders. prepare first checks
 * that a point-to-point route matches this map, then finalizes its receiver row. The free timing
 * functions read bit fields of physical numbers through shared extractors.
 */
#include "vessik_exchange/topology.hpp"

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <sstream>

#include "common/result.hpp"
#include "plans/builders.hpp"
#include "plans/plan_access.hpp"
#include "vessik_exchange/plans.hpp"
#include "vessik_exchange/row_timing.hpp"

namespace vessik_exchange {

// Two logical tiles share a pair, and lanes 0 and 1 land two physical numbers apart. Each block
// holds 23 pairs, and an even block and the odd block after it take adjacent columns of a
// four-column group. Example: logical 47 gives pair 23, lane 1, block 1 and row 0, reversed to 22,
// then column 1, so the physical number is 22*64+1+2 = 1411.
std::uint16_t arvel_logical_to_physical(std::uint16_t logical) {
  const unsigned pair = logical / 2u;
  const unsigned lane = logical % 2u;
  const unsigned block = pair / 23u;
  unsigned row = pair % 23u;
  // Odd blocks run the rows in the opposite direction.
  if (block % 2u == 1u) row = 22u - row;
  const unsigned column = (block / 2u) * 4u + block % 2u;
  return static_cast<std::uint16_t>(row * 64u + column + 2u * lane);
}

// The 1472 entries form 32 blocks of 23 pairs. The largest column is 15*4+1, plus lane offset 2,
// which is 63, so every physical number stays below 23*64.
Topology Topology::arvel() {
  std::vector<std::uint16_t> table(1472);
  for (std::size_t i = 0; i < table.size(); ++i)
    table[i] = arvel_logical_to_physical(static_cast<std::uint16_t>(i));
  return Topology(std::move(table));
}

Result<std::uint16_t> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical_.size()) return fail(ExchangeError::tile(logical));
  return logical_to_physical_[logical];
}

Topology::Topology(std::vector<std::uint16_t> table)
    : logical_to_physical_(std::move(table)), paired_logical_(logical_to_physical_.size(), -1) {
  // The first logical tile of each physical one, as a search in logical order finds it.
  std::size_t physical_count = 0;
  for (const std::uint16_t tile : logical_to_physical_)
    physical_count = std::max<std::size_t>(physical_count, std::size_t{tile} + 1);
  // A physical number that no logical tile reaches stays -1.
  std::vector<std::int32_t> logical_of(physical_count, -1);
  for (std::size_t i = logical_to_physical_.size(); i-- > 0;)
    logical_of[logical_to_physical_[i]] = static_cast<std::int32_t>(i);
  // The partner is the physical number with bit 1 flipped. A partner beyond the largest physical
  // number, or one that no logical tile maps to, leaves -1, which paired_logical reports as a tile
  // error.
  for (std::size_t i = 0; i < logical_to_physical_.size(); ++i)
    if (const std::size_t partner = logical_to_physical_[i] ^ 2u; partner < physical_count)
      paired_logical_[i] = logical_of[partner];
}

Result<std::uint16_t> Topology::paired_logical(std::uint16_t logical) const {
  if (logical >= paired_logical_.size() || paired_logical_[logical] < 0)
    return fail(ExchangeError::tile(logical));
  return static_cast<std::uint16_t>(paired_logical_[logical]);
}

Result<Plan> Topology::point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                      std::uint32_t count) const {
  return plans::build_point_to_point(*this, sender_logical, receiver_logical, count);
}

Result<PreparedTransfer> Topology::prepare(const Plan& plan) const {
  if (!plan.route()) return fail_schedule("transfer without route");
  const TransferRoute& route = *plan.route();
  // A route of another kind, or planned on another map, does not describe these rows.
  if (route.kind() != TransferKind::PointToPoint || route.receivers().size() != 1 ||
      physical(route.source()) != route.source_physical() ||
      physical(route.receivers()[0]) != route.receivers_physical()[0])
    return fail_schedule("route does not match rows");
  // The receiver row is finalized against the source's physical number. It is then wrapped with
  // the unchanged sender row into a one-receiver multicast that carries the same route, whose
  // prepare does the analysis.
  VX_TRY_ASSIGN(PlanRow receiver,
                vessik_exchange::finalize_point_receiver(plan.receiver, route.source_physical()));
  MulticastPlan rows(plan.sender, {receiver});
  detail::PlanAccess::set_route(rows, route);
  return std::move(rows).prepare();
}

Result<PlanRow> Topology::finalize_point_receiver_logical(const PlanRow& row,
                                                          std::uint16_t sender_logical) const {
  VX_TRY_ASSIGN(const std::uint16_t source_physical, physical(sender_logical));
  return vessik_exchange::finalize_point_receiver(row, source_physical);
}

Result<MulticastPlan> Topology::multicast(std::uint16_t sender_logical,
                                          std::span<const std::uint16_t> receiver_logical,
                                          std::uint32_t count,
                                          std::uint32_t schedule_offset) const {
  return plans::build_multicast(*this, sender_logical, receiver_logical, count, schedule_offset);
}

Result<MulticastPlan> Topology::paired_multicast(std::uint16_t sender_logical,
                                                 std::span<const std::uint16_t> receivers,
                                                 std::uint32_t count) const {
  return plans::build_paired_multicast(*this, sender_logical, receivers, count);
}

Result<PlanRow> Topology::paired_receiver_row(std::uint16_t sender_logical,
                                              std::uint16_t receiver_logical, std::uint32_t count,
                                              std::int32_t minimum_double_mux) const {
  return plans::build_paired_receiver_row(*this, sender_logical, receiver_logical, count,
                                          minimum_double_mux);
}

Result<bool> Topology::paired_receiver_is_early(std::uint16_t receiver_logical,
                                                std::uint16_t sender_logical) const {
  return plans::build_paired_receiver_is_early(*this, receiver_logical, sender_logical);
}

namespace {
// The extractors read fields of a physical number: raw takes bits 2 to 5 (0..15), low takes bits 2
// to 4, and row_of takes bits 6 to 10.
constexpr std::int32_t raw(std::uint32_t t) {
  return static_cast<std::int32_t>((t >> 2) & 15u);
}
constexpr std::int32_t low(std::uint32_t t) {
  return static_cast<std::int32_t>((t >> 2) & 7u);
}
constexpr std::int32_t row_of(std::uint32_t t) {
  return static_cast<std::int32_t>((t >> 6) & 31u);
}
// column_of folds 8..15 back onto 7..0. edge_of always equals four times column_of, because 60 is
// 15*4; for example r=9 gives 36^60 = 24 = 6*4.
constexpr std::int32_t column_of(std::int32_t r) {
  return r > 7 ? r ^ 15 : r;
}
constexpr std::int32_t edge_of(std::int32_t r) {
  return r > 7 ? (r * 4) ^ 60 : r * 4;
}
}  // namespace

// The result is six per column step from the source's mux column to the destination's column, plus
// 1, 2, 4 or 5, chosen by the destination's lane bits and half. Example: from source 0 to
// destination 2 the base is 0 and the half matches bit 0, giving 2; to destination 1, lane 1
// differs from half 0, giving 5.
std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t source_raw = raw(source);
  const std::int32_t destination_raw = raw(destination);
  const std::int32_t source_mux =
      column_of(source_raw) + ((source_raw >> 3) ^ static_cast<std::int32_t>(source & 1u));
  const std::int32_t base = (column_of(destination_raw) - source_mux) * 6;
  const auto destination_lane = static_cast<std::int32_t>(destination & 3u);
  const std::int32_t destination_half = destination_raw >> 3;
  if (destination_lane >= 2)
    return base + (destination_half == static_cast<std::int32_t>(destination & 1u) ? 2 : 4);
  return base + (destination_half == destination_lane ? 1 : 5);
}

// The added offset is 1 to 5 and the base moves in steps of 6, so the result is 1 exactly when the
// destination column is not left of the source mux.
std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
  return route_displacement(source, destination) >= 1 ? 1u : 2u;
}

// Adds a crossing term, both edge positions, a turn that depends on whether bit 5 matches in both
// numbers, twice the row difference and the displacement's magnitude, then subtracts 34. Example:
// source and destination 0 give crossing 3, turn 1 and displacement 1, so the result is 3+1+1-34 =
// -29.
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t source_raw = raw(source);
  const std::int32_t destination_raw = raw(destination);
  const std::int32_t source_low = low(source);
  const std::int32_t displacement = route_displacement(source, destination);
  const auto local = static_cast<std::int32_t>(((source >> 2) & 8u) | ((source >> 3) & 3u));
  const std::int32_t crossing = local - destination_raw + ((source_low >> 1) ^ 3);
  const bool same_region = ((source >> 5) & 1u) == ((destination >> 5) & 1u);
  const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
  const std::int32_t group_delta = (row_of(source) - row_of(destination)) * 2;
  return crossing + edge_of(source_raw) + turn - edge_of(destination_raw) + group_delta +
         std::abs(displacement) - 34;
}

// Takes the later of the destination's two pair lanes, which differ in bit 1.
std::int32_t paired_time_to_mux(std::uint32_t source, std::uint32_t destination) {
  return std::max(time_to_mux(source, destination), time_to_mux(source, destination ^ 2u));
}

std::ostream& operator<<(std::ostream& out, const Topology& topology) {
  return out << "Topology { tile_count: " << topology.tile_count() << " }";
}

std::string to_string(const Topology& topology) {
  std::ostringstream out;
  out << topology;
  return out.str();
}

}  // namespace vessik_exchange
