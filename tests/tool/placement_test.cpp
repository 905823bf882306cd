// The tool's own placement loop, which reports progress, against the library's build_phase on
// random phases: same programs, same placements, same refusals.
#include "placement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "phase_file.hpp"
#include "vessik_exchange/phase.hpp"

namespace vessik_exchange::tool {
namespace {

// Few tiles, so that transfers compete for them and some phases are refused.
inline constexpr std::uint16_t TILES = 16;

std::vector<PhaseStep> random_steps(std::mt19937& random, const Topology& topology) {
  const auto pick = [&random](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  const auto tile = [&] { return static_cast<std::uint16_t>(pick(0, TILES - 1)); };
  // Now and then a value the library refuses.
  const auto count = [&](std::uint32_t high) { return pick(0, 80) == 0 ? 5000 : pick(1, high); };
  const auto other_tile = [&](std::uint16_t source) {
    const std::uint16_t receiver = tile();
    return receiver != source || pick(0, 40) == 0
               ? receiver
               : static_cast<std::uint16_t>((source + 1) % TILES);
  };
  std::vector<PhaseStep> steps(pick(1, 30));
  for (PhaseStep& step : steps) {
    const std::uint32_t kind = pick(0, 19);
    if (kind < 3) {
      step = BaseSwitchStep{tile(), static_cast<std::uint8_t>(pick(0, 7))};
      continue;
    }
    TransferStep transfer;
    transfer.source = tile();
    if (kind < 6) {
      transfer.kind = TransferKind::PointToPoint;
      transfer.receivers = {other_tile(transfer.source)};
      transfer.count = count(48);
    } else if (kind < 10) {
      transfer.kind = TransferKind::Paired64;
      const auto first = static_cast<std::uint16_t>(pick(0, TILES / 2 - 1) * 2);
      transfer.receivers = {first, *topology.paired_logical(first)};
      transfer.count = count(24);
    } else {
      transfer.kind = TransferKind::Multicast;
      for (std::uint32_t n = pick(1, 3); n > 0; --n) {
        const std::uint16_t receiver = n == 1 ? other_tile(transfer.source) : tile();
        if (std::ranges::find(transfer.receivers, receiver) == transfer.receivers.end())
          transfer.receivers.push_back(receiver);
      }
      transfer.count = count(64);
    }
    if (pick(0, 3) == 0) transfer.not_before = pick(0, 80);
    if (pick(0, 5) == 0) transfer.reserved_tiles = {tile()};
    step = std::move(transfer);
  }
  return steps;
}

std::string describe(const std::expected<Phase, PhaseError>& outcome) {
  if (!outcome) return to_string(outcome.error());
  return "event horizon " + std::to_string(outcome->event_cycles()) +
         (outcome->fell_back_to_validated ? ", fell back to validated" : "");
}

/// A ring of 16 tiles exchanging twice: placed deferred, it fails the finish.
std::vector<PhaseStep> deferral_failing_steps() {
  std::ifstream in(std::string(VESSIK_EXCHANGE_TEST_DATA) + "/ring16_twice.json");
  std::stringstream text;
  text << in.rdbuf();
  const auto file = parse_phase_file(text.str());
  EXPECT_TRUE(file);
  return file ? file->steps : std::vector<PhaseStep>{};
}

TEST(PlacementTest, StepLoopBuildsWhatBuildPhaseBuilds) {
  const Topology topology = Topology::arvel();
  std::size_t built = 0;
  std::size_t refused = 0;
  std::size_t fell_back = 0;
  // Seed 0 is the known deferral failure; the others are random.
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    std::mt19937 random(seed);
    const std::vector<PhaseStep> steps =
        seed == 0 ? deferral_failing_steps() : random_steps(random, topology);
    PhaseOptions options;
    options.defer_validation = seed == 0 || random() % 2 == 0;
    if (seed != 0 && random() % 4 == 0) options.validation_budget = random() % 400;

    const auto expected = build_phase(topology, steps, options);
    std::vector<std::pair<std::size_t, bool>> reports;
    const auto actual = build_phase_with_progress(
        topology, steps, options, [&](std::size_t placed, std::size_t total, bool again) {
          EXPECT_EQ(total, steps.size());
          reports.emplace_back(placed, again);
        });
    EXPECT_TRUE(actual == expected)
        << "seed " << seed << ": " << describe(actual) << " instead of " << describe(expected);

    // One report per placed step, counting up, and again from 1 when placed a second time.
    for (std::size_t i = 0; i < reports.size(); ++i) {
      const bool again = i >= steps.size();
      EXPECT_EQ(reports[i], std::pair(again ? i - steps.size() + 1 : i + 1, again))
          << "seed " << seed;
    }
    if (expected) {
      EXPECT_EQ(reports.size(), steps.size() * (expected->fell_back_to_validated ? 2 : 1));
      ++built;
      if (expected->fell_back_to_validated) ++fell_back;
    } else {
      ++refused;
    }
  }
  // The random phases reach every outcome.
  EXPECT_GT(built, 0u);
  EXPECT_GT(refused, 0u);
  EXPECT_GT(fell_back, 0u);
}

}  // namespace
}  // namespace vessik_exchange::tool
