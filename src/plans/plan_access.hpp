// The one way into the private state of routes, plans and prepared transfers: the plan builders
// make routes, `prepare` makes prepared transfers, and nothing else can.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "vessik_exchange/plans.hpp"
#include "vessik_exchange/row_timing.hpp"

namespace vessik_exchange::detail {

struct PlanAccess {
  /// A route; the caller has checked every tile against its topology.
  [[nodiscard]] static TransferRoute route(TransferKind kind, std::uint16_t source,
                                           std::uint16_t source_physical,
                                           std::vector<std::uint16_t> receivers,
                                           std::vector<std::uint16_t> receivers_physical,
                                           std::uint32_t count,
                                           std::vector<std::uint16_t> reserved) {
    TransferRoute made;
    made.kind_ = kind;
    made.source_ = source;
    made.source_physical_ = source_physical;
    made.receivers_ = std::move(receivers);
    made.receivers_physical_ = std::move(receivers_physical);
    made.count_ = count;
    made.reserved_ = std::move(reserved);
    return made;
  }
  /// The same route as another kind with other reservations.
  [[nodiscard]] static TransferRoute route_as(TransferRoute route, TransferKind kind,
                                              std::vector<std::uint16_t> reserved) {
    route.kind_ = kind;
    route.reserved_ = std::move(reserved);
    return route;
  }
  static void set_route(Plan& plan, TransferRoute route) { plan.route_ = std::move(route); }
  static void set_route(MulticastPlan& plan, TransferRoute route) {
    plan.route_ = std::move(route);
  }
  /// A prepared transfer; `prepare` has checked the rows against their route.
  [[nodiscard]] static PreparedTransfer prepared(std::shared_ptr<const MulticastPlan> rows,
                                                 ScheduledPayloadTiming sender,
                                                 std::vector<ReceiveRowTiming> receivers) {
    return PreparedTransfer(std::move(rows), sender, std::move(receivers));
  }
};

}  // namespace vessik_exchange::detail
