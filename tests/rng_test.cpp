// The seeded generator draws the same values from the same seed with any standard library.
#include "harness/rng.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace vessik_exchange::harness {
namespace {

TEST(SeededRng, DrawsTheDocumentedReductionOfTheStandardEngine) {
  // Expected values computed outside the library: the outputs of std::mt19937_64 seeded with
  // 42 (a sequence the standard fixes) reduced by multiply-shift with rejection.
  SeededRng rng(42);
  EXPECT_EQ(rng.range<std::uint32_t>(0, 9), 7u);
  EXPECT_EQ(rng.range<std::uint32_t>(0, 9), 6u);
  EXPECT_EQ(rng.below<std::uint16_t>(0, 10), 7u);
  EXPECT_EQ(rng.range<std::uint64_t>(1000, 1000 + (std::uint64_t{1} << 40)), 149833401202u);
  EXPECT_TRUE(rng.boolean());
  EXPECT_EQ(rng.range<int>(-5, 5), -4);
}

TEST(SeededRng, DrawsStayInTheirRangesAndReachBothEnds) {
  SeededRng rng(7);
  std::array<int, 7> seen{};
  for (int i = 0; i < 2000; ++i) {
    const int value = rng.range<int>(-3, 3);
    ASSERT_GE(value, -3);
    ASSERT_LE(value, 3);
    ++seen[static_cast<std::size_t>(value + 3)];
  }
  for (const int count : seen) EXPECT_GT(count, 0);
  EXPECT_EQ(rng.range<std::uint8_t>(200, 200), 200u);
}

}  // namespace
}  // namespace vessik_exchange::harness
