// Every plan-time refusal of a phase at once, each as build_phase would report it alone.
#include <gtest/gtest.h>

#include <vector>

#include "support.hpp"
#include "vessik_exchange/phase.hpp"

namespace vessik_exchange {
namespace {

using testing_support::arvel;
using testing_support::multicast;

// Each refused step sits at an odd index behind a multicast that plans. check_steps must therefore
// give exactly one error per refused step, in order, and each error must match what build_phase
// reports for that step alone, except for the step index.
TEST(CheckSteps, ListsEveryRefusedStepAsBuildPhaseWouldAlone) {
  TransferStep addresses = multicast(0, {274, 1286}, 64);
  addresses.receive_addresses = {0x50000};
  const std::vector<PhaseStep> refused = {
      multicast(3, {412}, 0),
      BaseSwitchStep{5, 16},
      BaseSwitchStep{2000, 1},
      addresses,
      TransferStep{.kind = TransferKind::PointToPoint,
                   .source = 7,
                   .receivers = {8, 9},
                   .count = 4,
                   .send_address = 0x40000,
                   .receive_addresses = {0x60000, 0x60000}},
      TransferStep{.kind = TransferKind::Paired64,
                   .source = 0,
                   .receivers = {2, 3},
                   .count = 16,
                   .send_address = 0x40004,
                   .receive_addresses = {0x60000, 0x60000}},
  };
  // Refused steps between steps that plan, which must not appear.
  std::vector<PhaseStep> steps;
  for (const PhaseStep& step : refused) {
    steps.emplace_back(multicast(10, {11}, 8));
    steps.push_back(step);
  }
  // The list ends with a step that plans, so the last refused step is also followed by one.
  steps.emplace_back(BaseSwitchStep{10, 6});

  const auto errors = check_steps(arvel(), steps);
  ASSERT_EQ(errors.size(), refused.size());
  for (std::size_t i = 0; i < refused.size(); ++i) {
    const std::vector<PhaseStep> alone{refused[i]};
    const auto built = build_phase(arvel(), alone);
    // Every step in refused must fail on its own; if one does not, the message shows the error
    // check_steps gave for it.
    ASSERT_FALSE(built) << to_string(errors[i]);
    PhaseError expected = built.error();
    // Alone, a step is at index 0. Interleaved, refused step i sits at 2 * i + 1, so i = 2 is at
    // index 5, just after the planning multicast at 4.
    expected.step = 2 * i + 1;
    EXPECT_EQ(errors[i], expected);
  }
  // A list with no refused step gives no errors at all.
  EXPECT_TRUE(check_steps(arvel(), std::vector<PhaseStep>{multicast(0, {1}, 8)}).empty());
}

}  // namespace
}  // namespace vessik_exchange
