// Scheduled placement keeps the meaning of the given order, and the reported bound is never
// above a phase built from any order of the same steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "harness/rng.hpp"
#include "phase/step_order.hpp"
#include "support.hpp"
#include "vessik_exchange/phase.hpp"
#include "vessik_exchange/simulation.hpp"

namespace vessik_exchange {
namespace {

using testing_support::arvel;
using testing_support::multicast;

TransferStep buffered(TransferStep step, std::uint32_t send, std::uint32_t receive) {
  step.send_address = send;
  step.receive_addresses.assign(step.receivers.size(), receive);
  return step;
}

/// Shortest horizon over every order of `steps` placed as given; 0 when none builds.
std::uint32_t best_order_horizon(const std::vector<PhaseStep>& steps) {
  std::vector<std::size_t> order(steps.size());
  std::iota(order.begin(), order.end(), 0);
  std::uint32_t best = 0;
  do {
    std::vector<PhaseStep> permuted;
    for (const std::size_t i : order) permuted.push_back(steps[i]);
    const auto phase =
        build_phase(arvel(), permuted, {.order = PlacementOrder::AsGiven, .finish_threads = 1});
    if (phase && (best == 0 || phase->event_cycles() < best)) best = phase->event_cycles();
  } while (std::next_permutation(order.begin(), order.end()));
  return best;
}

/// Small phases whose every order is tried: contended receivers, a hot sender, late starts,
/// a paired transfer and its reserved partner, a loopback, a base switch.
std::vector<std::vector<PhaseStep>> small_phases() {
  std::vector<std::vector<PhaseStep>> phases{
      {multicast(0, {5}, 64), multicast(1, {5}, 8), multicast(2, {5}, 40), multicast(3, {6}, 30)},
      {multicast(0, {1, 2}, 16), multicast(0, {3}, 48), multicast(0, {70}, 4),
       multicast(4, {0}, 20)},
      {multicast(0, {1}, 10, 300), multicast(2, {1}, 90), multicast(1, {0}, 12, 40)},
      {TransferStep{.kind = TransferKind::Paired64,
                    .source = 100,
                    .receivers = {4, 5},
                    .count = 32,
                    .send_address = 0x40000,
                    .receive_addresses = {0x60000, 0x60000}},
       multicast(101, {4}, 20), multicast(0, {0, 274, 1286}, 64), BaseSwitchStep{101, 6},
       multicast(101, {9}, 8)},
  };
  // Random phases on a few neighbouring tiles, so that most transfers contend.
  harness::SeededRng rng(23);
  const std::uint16_t tiles[] = {0, 1, 2, 3, 4, 64, 65, 130};
  for (int phase = 0; phase < 12; ++phase) {
    std::vector<PhaseStep> steps;
    const std::size_t count = rng.range<std::size_t>(3, 5);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint16_t source = tiles[rng.below<std::size_t>(0, std::size(tiles))];
      std::vector<std::uint16_t> receivers;
      for (const std::uint16_t tile : tiles)
        if (tile != source && rng.range<int>(0, 3) == 0) receivers.push_back(tile);
      if (receivers.empty()) receivers.push_back(source == 0 ? 1 : 0);
      steps.emplace_back(multicast(source, receivers, rng.range<std::uint32_t>(1, 80),
                                   rng.boolean() ? 0 : rng.range<std::uint32_t>(0, 150)));
    }
    phases.push_back(std::move(steps));
  }
  return phases;
}

TEST(PhaseLowerBound, NeverAboveTheBestOrder) {
  for (const auto& steps : small_phases()) {
    const auto bound = phase_lower_bound(arvel(), steps);
    ASSERT_TRUE(bound) << to_string(bound.error());
    const std::uint32_t best = best_order_horizon(steps);
    ASSERT_NE(best, 0u);
    EXPECT_LE(*bound, best) << to_string(steps.front());
    // A bound is only worth reporting when it says something.
    EXPECT_GE(*bound * 2, best) << to_string(steps.front());
    const auto scheduled = build_phase(arvel(), steps, {.finish_threads = 1});
    ASSERT_TRUE(scheduled) << to_string(scheduled.error());
    EXPECT_EQ(scheduled->lower_bound_cycles, *bound);
    EXPECT_GE(scheduled->event_cycles(), *bound);
  }
}

TEST(PhaseLowerBound, EmptyAndRefusedPhases) {
  EXPECT_EQ(phase_lower_bound(arvel(), {}), 0u);
  const std::vector<PhaseStep> refused{multicast(0, {1}, 8), multicast(3, {1472}, 8)};
  EXPECT_EQ(to_string(phase_lower_bound(arvel(), refused).error()),
            "step 1 (multicast from tile 3): ReceiverSet");
}

/// Where each transfer's payload starts on its sender, by step.
std::uint32_t send_start(const Phase& phase, std::size_t step) {
  return std::get<PlacedTransfer>(phase.steps[step]).timing.payload_start;
}

TEST(ScheduledPlacement, KeepsEachBaseSwitchBetweenTheSameSends) {
  // Tile 0's second send waits for a busy receiver, so the scheduler would place the third
  // first; the switch between them must stay after the first two and before the third.
  const std::vector<PhaseStep> steps{multicast(1, {2}, 200), multicast(0, {3}, 8),
                                     multicast(0, {2}, 8), BaseSwitchStep{0, 6},
                                     multicast(0, {4}, 8)};
  const auto phase = build_phase(arvel(), steps);
  ASSERT_TRUE(phase) << to_string(phase.error());
  const auto& positions = phase->placement_positions;
  EXPECT_LT(positions[1], positions[3]);
  EXPECT_LT(positions[2], positions[3]);
  EXPECT_LT(positions[3], positions[4]);
  const std::uint32_t end = std::get<PlacedBaseSwitch>(phase->steps[3]).end_cycles;
  for (const std::size_t before : {std::size_t{1}, std::size_t{2}})
    EXPECT_LE(std::get<PlacedTransfer>(phase->steps[before]).timing.payload_end + 13, end);
  EXPECT_GE(send_start(*phase, 4), end);
}

TEST(ScheduledPlacement, KeepsTheOrderOfOverlappingBuffersWithAWriter) {
  // Step 0 waits for cycle 400; everything after it could start at once, but only the steps
  // that touch none of its bytes may overtake it.
  const struct {
    const char* name;
    TransferStep later;
    bool keeps_order;
  } cases[] = {
      {"same receive buffer", buffered(multicast(2, {5}, 16), 0x40000, 0x50000), true},
      {"partly overlapping receive", buffered(multicast(2, {5}, 16), 0x40000, 0x5003C), true},
      {"send from the written buffer", buffered(multicast(5, {6}, 16), 0x50000, 0x50000), true},
      {"disjoint receive buffer", buffered(multicast(2, {5}, 16), 0x40000, 0x50040), false},
      {"same buffer on another tile", buffered(multicast(2, {6}, 16), 0x40000, 0x50000), false},
  };
  for (const auto& c : cases) {
    const std::vector<PhaseStep> steps{buffered(multicast(0, {5}, 16, 400), 0x40000, 0x50000),
                                       c.later};
    const auto phase = build_phase(arvel(), steps);
    ASSERT_TRUE(phase) << c.name << ": " << to_string(phase.error());
    EXPECT_EQ(phase->placement_positions[0] < phase->placement_positions[1], c.keeps_order)
        << c.name;
    if (c.keeps_order && c.later.receivers[0] == 5) {
      // The later writer's data lands last.
      const auto& first = std::get<PlacedTransfer>(phase->steps[0]).timing.receivers[0];
      const auto& second = std::get<PlacedTransfer>(phase->steps[1]).timing.receivers[0];
      EXPECT_GE(second.payload_start, first.payload_end) << c.name;
    }
  }
}

TEST(ScheduledPlacement, OrdersEveryRangeInsideAnEarlierWriter) {
  // Steps 1 and 2 each write inside step 0's receive buffer, apart from each other: step 2
  // overlaps no range that starts just before it but step 0's, and must wait for it all the same.
  const std::vector<PhaseStep> steps{buffered(multicast(0, {5}, 64, 400), 0x40000, 0x50000),
                                     buffered(multicast(2, {5}, 4), 0x40000, 0x50010),
                                     buffered(multicast(3, {5}, 4), 0x40000, 0x50080),
                                     buffered(multicast(4, {5}, 4), 0x40000, 0x50100)};
  const auto phase = build_phase(arvel(), steps);
  ASSERT_TRUE(phase) << to_string(phase.error());
  const auto& positions = phase->placement_positions;
  EXPECT_LT(positions[0], positions[1]);
  EXPECT_LT(positions[0], positions[2]);
  // Just past step 0's bytes: free to go first.
  EXPECT_LT(positions[3], positions[0]);
}

TEST(ScheduledPlacement, HoldsNotBeforeAndReportsRefusalsByStepIndex) {
  // Starts far apart as well as close together.
  const std::uint32_t not_before[] = {500, 0, 300, 0, 100, 0, 5000, 70000, 4000};
  std::vector<PhaseStep> steps;
  for (std::uint16_t tile = 0; tile < std::size(not_before); ++tile)
    steps.emplace_back(
        multicast(tile, {static_cast<std::uint16_t>(tile + 10)}, 32, not_before[tile]));
  const auto phase = build_phase(arvel(), steps);
  ASSERT_TRUE(phase) << to_string(phase.error());
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_GE(std::get<PlacedTransfer>(phase->steps[i]).offset,
              std::get<TransferStep>(steps[i]).not_before);
  // The refused switch is placed first (it waits for nothing) but keeps its index.
  steps.emplace_back(BaseSwitchStep{40, 16});
  EXPECT_EQ(to_string(build_phase(arvel(), steps).error()),
            R"(step 9 (base switch on tile 40): Schedule("put source register"))");
}

/// Every tile of a ring of `tiles` multicasts `blocks` blocks of 16 words to both neighbours,
/// tile by tile, each block into buffers of its own.
std::vector<PhaseStep> neighbour_exchange(std::uint16_t tiles, std::uint32_t blocks) {
  std::vector<PhaseStep> steps;
  for (std::uint16_t tile = 0; tile < tiles; ++tile)
    for (std::uint32_t block = 0; block < blocks; ++block) {
      TransferStep step = multicast(tile,
                                    {static_cast<std::uint16_t>((tile + 1) % tiles),
                                     static_cast<std::uint16_t>((tile + tiles - 1) % tiles)},
                                    16);
      step.send_address = 0x40000 + block * 64;
      step.receive_addresses = {0x50000 + block * 128, 0x50040 + block * 128};
      steps.emplace_back(std::move(step));
    }
  return steps;
}

TEST(ScheduledPlacement, NeighbourExchangeComesCloseToTheBound) {
  const auto steps = neighbour_exchange(64, 8);
  const auto given = build_phase(arvel(), steps, {.order = PlacementOrder::AsGiven});
  const auto scheduled = build_phase(arvel(), steps);
  ASSERT_TRUE(given && scheduled);
  EXPECT_EQ(given->lower_bound_cycles, scheduled->lower_bound_cycles);
  EXPECT_LE(scheduled->event_cycles(), scheduled->lower_bound_cycles * 3 / 2);
  // Each tile's receives wait for both neighbours at once: file order chains them round the
  // ring.
  EXPECT_LT(scheduled->event_cycles() * 4, given->event_cycles());
  // Positions are a permutation; as given they are the identity.
  std::vector<std::size_t> positions = scheduled->placement_positions;
  std::ranges::sort(positions);
  for (std::size_t i = 0; i < positions.size(); ++i) {
    EXPECT_EQ(positions[i], i);
    EXPECT_EQ(given->placement_positions[i], i);
  }
}

TEST(ScheduledPlacement, PhasesDeliverWhatTheStepsAsk) {
  // Whatever order the scheduler picks, every receiver ends up holding its source's bytes, sent
  // under the base the given order switched the source to.
  std::vector<std::vector<PhaseStep>> phases = small_phases();
  phases.push_back(neighbour_exchange(32, 4));
  phases.push_back({multicast(1, {2}, 200), multicast(0, {3}, 8), multicast(0, {2}, 8),
                    BaseSwitchStep{0, 6}, multicast(0, {4}, 8), BaseSwitchStep{0, 7},
                    multicast(0, {5}, 8, 300)});
  for (const auto& steps : phases) {
    const auto phase = build_phase(arvel(), steps, {.finish_threads = 1});
    ASSERT_TRUE(phase) << to_string(phase.error());
    const auto report = check_delivery(arvel(), steps, phase->programs.programs);
    ASSERT_TRUE(report) << to_string(report.error());
    EXPECT_TRUE(report->delivered()) << to_string(steps.front());
  }
}

TEST(StartQueue, HandsOutWhatASingleQueueWould) {
  // The scheduler's pattern (take the first, mostly queue it again a little later) mixed with
  // starts before the window, far beyond the buckets and at the end of the range, ties, and runs
  // of one start long enough to be sorted by digits (one whose leads share their high bits).
  harness::SeededRng rng(24);
  step_order::StartQueue queue;
  std::set<std::pair<std::uint64_t, std::uint32_t>> reference;
  std::uint64_t last_start = 0;
  std::uint32_t next_lead = 0;
  const auto push = [&](std::uint64_t start, std::uint32_t lead) {
    const std::uint64_t tie_break =
        rng.boolean() ? rng.range<std::uint64_t>(0, 3) : rng.range<std::uint64_t>(0, 0xFFFFFFFF);
    const std::uint64_t rank = std::min<std::uint64_t>(start, 0xFFFFFFFF) << 32 | tie_break;
    queue.push({rank, lead});
    reference.emplace(rank, lead);
  };
  for (int i = 0; i < 200; ++i) push(rng.range<std::uint64_t>(0, 40), next_lead++);
  for (int i = 0; i < 600; ++i) push(45, rng.boolean() ? next_lead++ : 0xFFFFFFFF - next_lead++);
  for (std::uint32_t i = 0; i < 300; ++i) push(0xFFFFFFF0, 0x50000 + i);
  for (int op = 0; op < 40000; ++op) {
    const int kind = rng.range<int>(0, 19);
    if (kind < 2 || reference.empty()) {
      const std::uint64_t start = kind == 0 ? rng.range<std::uint64_t>(0, last_start)
                                  : rng.boolean()
                                      ? last_start + rng.range<std::uint64_t>(900, 20000)
                                      : std::uint64_t{0xFFFFFFFF} - rng.range<std::uint64_t>(0, 2);
      push(start, next_lead++);
      continue;
    }
    const auto first = queue.pop();
    ASSERT_TRUE(first);
    ASSERT_EQ(std::pair(first->rank, first->lead), *reference.begin()) << "operation " << op;
    reference.erase(reference.begin());
    last_start = first->start();
    if (kind < 17) push(last_start + rng.range<std::uint64_t>(0, 300), first->lead);
  }
  while (!reference.empty()) {
    const auto first = queue.pop();
    ASSERT_TRUE(first);
    ASSERT_EQ(std::pair(first->rank, first->lead), *reference.begin());
    reference.erase(reference.begin());
  }
  EXPECT_FALSE(queue.pop());
}

TEST(PlacementOrder, TextForms) {
  EXPECT_EQ(to_string(PlacementOrder::Scheduled), "scheduled");
  EXPECT_EQ(to_string(PlacementOrder::AsGiven), "as_given");
}

}  // namespace
}  // namespace vessik_exchange
