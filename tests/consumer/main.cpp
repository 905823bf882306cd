// A program using vessik_exchange the way an outside project does: plans a multicast, prints the
// sender's row and the library's version. Built against an installed library (find_package or
// pkg-config) and as an add_subdirectory consumer; see .ci/consume.
#include <cstdint>
#include <iostream>

#include <vessik_exchange/vessik_exchange.hpp>

int main() {
  using namespace vessik_exchange;
  const Topology topology = Topology::arvel();
  const std::uint16_t receivers[] = {274, 1286};
  const Result<MulticastPlan> plan = topology.multicast(0, receivers, 64, 0);
  if (!plan) {
    std::cerr << "multicast: " << to_string(plan.error()) << '\n';
    return 1;
  }
  std::cout << "vessik_exchange " << version() << '\n';
  std::cout << "sender row: " << row_to_string(plan->sender) << '\n';
  // Headers and library from different builds would disagree here.
  if (version() != VERSION_STRING) {
    std::cerr << "library " << version() << " but headers " << VERSION_STRING << '\n';
    return 1;
  }
  return 0;
}
