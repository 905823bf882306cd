// Plan builders: any tiles, counts and offsets through the point-to-point, multicast and paired
// builders. Every plan that is built prepares, its rows list, its route names what was asked
// for, and it places on an empty phase whose finish validates.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_input.hpp"
#include "vessik_exchange/diagnostics.hpp"
#include "vessik_exchange/phase_builder.hpp"
#include "vessik_exchange/plans.hpp"
#include "vessik_exchange/topology.hpp"

using namespace vessik_exchange;

namespace {

const Topology& arvel() {
  static const Topology topology = Topology::arvel();
  return topology;
}

/// A tile number: mostly a real one, sometimes just past the topology or anything.
std::uint16_t draw_tile(fuzz::FuzzInput& in) {
  const std::uint16_t raw = in.u16();
  switch (raw & 7u) {
    case 0:
      return raw;
    case 1:
      return static_cast<std::uint16_t>(1472 + (raw >> 3) % 8);
    default:
      return static_cast<std::uint16_t>((raw >> 3) % 1472);
  }
}

bool rows_list(const PlanRow& row) {
  return diagnostic::diagnose_plan_program(row, 0x60000).has_value();
}

/// The prepared transfer of a built plan lists, and places on an empty phase.
void check_prepared(const PreparedTransfer& prepared, const TransferRoute& route) {
  FUZZ_REQUIRE(rows_list(prepared.rows().sender));
  for (const PlanRow& row : prepared.rows().receivers) FUZZ_REQUIRE(rows_list(row));
  FUZZ_REQUIRE(prepared.receivers().size() == route.receivers().size());

  // Only the route's tiles matter: a builder just large enough keeps each run cheap.
  std::uint16_t largest = route.source();
  for (const std::uint16_t tile : route.receivers()) largest = std::max(largest, tile);
  for (const std::uint16_t tile : route.reserved()) largest = std::max(largest, tile);
  PhaseProgramBuilder builder(static_cast<std::uint16_t>(largest + 1));
  const auto placement = builder.earliest_transfer_offset(prepared);
  FUZZ_REQUIRE(placement.has_value());
  FUZZ_REQUIRE(builder.append_transfer_at(prepared, *placement).has_value());
  // One thread: for a few tiles, starting threads costs more than the work.
  const auto programs = builder.finish(FinishOptions{.threads = 1});
  FUZZ_REQUIRE(programs.has_value());
  FUZZ_REQUIRE(programs->programs[route.source()].has_value());
  for (const std::uint16_t tile : route.receivers())
    FUZZ_REQUIRE(programs->programs[tile].has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const auto kind = static_cast<std::uint8_t>(in.below(3));
  const std::uint16_t sender = draw_tile(in);
  const std::uint32_t count = in.biased(kind == 2 ? 600 : 4200);
  const std::uint32_t offset = in.biased(5000);
  std::vector<std::uint16_t> receivers(in.below(6));
  for (std::uint16_t& receiver : receivers) receiver = draw_tile(in);
  // Paired receivers come in pairs more often than chance would give.
  if (kind == 2 && in.boolean()) {
    const std::size_t singles = receivers.size();
    for (std::size_t i = 0; i < singles; ++i)
      if (const auto partner = arvel().paired_logical(receivers[i])) receivers.push_back(*partner);
  }

  switch (kind) {
    case 0: {
      const std::uint16_t receiver = receivers.empty() ? draw_tile(in) : receivers[0];
      const auto plan = arvel().point_to_point(sender, receiver, count);
      if (!plan) return 0;
      FUZZ_REQUIRE(plan->route() && plan->route()->source() == sender &&
                   plan->route()->count() == count);
      FUZZ_REQUIRE(plan->route()->receivers() == std::vector<std::uint16_t>{receiver});
      FUZZ_REQUIRE(rows_list(plan->sender));
      const auto prepared = arvel().prepare(*plan);
      FUZZ_REQUIRE(prepared.has_value());
      check_prepared(*prepared, *plan->route());
      const auto physical = arvel().physical(sender);
      FUZZ_REQUIRE(physical && finalize_point_receiver(plan->receiver, *physical) ==
                                   arvel().finalize_point_receiver_logical(plan->receiver, sender));
      return 0;
    }
    case 1: {
      const auto plan = arvel().multicast(sender, receivers, count, offset);
      if (!plan) return 0;
      FUZZ_REQUIRE(plan->route() && plan->route()->source() == sender &&
                   plan->route()->count() == count);
      FUZZ_REQUIRE(plan->route()->receivers() == receivers);
      FUZZ_REQUIRE(plan->receivers.size() == receivers.size());
      const auto prepared = plan->prepare();
      FUZZ_REQUIRE(prepared.has_value());
      check_prepared(*prepared, *plan->route());
      return 0;
    }
    default: {
      const auto plan = arvel().paired_multicast(sender, receivers, count);
      if (!plan) return 0;
      FUZZ_REQUIRE(plan->route() && plan->route()->source() == sender &&
                   plan->route()->count() == count);
      FUZZ_REQUIRE(plan->route()->receivers() == receivers);
      const auto prepared = plan->prepare();
      FUZZ_REQUIRE(prepared.has_value());
      check_prepared(*prepared, *plan->route());
      for (const std::uint16_t receiver : receivers) {
        // Of the two tiles of a pair, the sender reaches at most one first.
        const auto early = arvel().paired_receiver_is_early(receiver, sender);
        const auto partner = arvel().paired_logical(receiver);
        FUZZ_REQUIRE(early && partner);
        const auto partner_early = arvel().paired_receiver_is_early(*partner, sender);
        FUZZ_REQUIRE(partner_early && !(*early && *partner_early));
        const auto row = arvel().paired_receiver_row(sender, receiver, count,
                                                     static_cast<std::int32_t>(in.u16()) - 32768);
        if (row) FUZZ_REQUIRE(rows_list(*row));
      }
      return 0;
    }
  }
}
