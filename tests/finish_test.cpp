// The finish on several threads: the same programs and the same error as on one.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/parallel.hpp"
#include "support.hpp"
#include "vessik_exchange/vessik_exchange.hpp"

namespace vessik_exchange {
namespace {

using testing_support::arvel;
using testing_support::multicast;

constexpr std::uint16_t CHIP_TILES = 1472;
constexpr std::array<unsigned, 3> THREAD_COUNTS{1, 2, 4};

/// Transfers spread over the whole chip, two rounds of them, with paired transfers and a few
/// base switches between the rounds.
std::vector<PhaseStep> chip_steps() {
  std::vector<PhaseStep> steps;
  for (std::uint32_t round = 0; round < 2; ++round) {
    for (std::uint32_t tile = 0; tile < CHIP_TILES; tile += 3) {
      const auto source = static_cast<std::uint16_t>(tile);
      const auto count = 8 + (tile + 11 * round) % 57;
      if (tile % 24 == 0) {
        const auto receiver = static_cast<std::uint16_t>((tile + 100 + round) % CHIP_TILES);
        const auto partner = arvel().paired_logical(receiver);
        const auto own_partner = arvel().paired_logical(source);
        EXPECT_TRUE(partner && own_partner);
        const std::array<std::uint16_t, 2> own{source, *own_partner};
        if (std::ranges::find(own, receiver) != own.end() ||
            std::ranges::find(own, *partner) != own.end())
          continue;
        steps.emplace_back(TransferStep{.kind = TransferKind::Paired64,
                                        .source = source,
                                        .receivers = {receiver, *partner},
                                        .count = 16,
                                        .send_address = 0x40000,
                                        .receive_addresses = {0x60000, 0x60000}});
        continue;
      }
      steps.emplace_back(
          multicast(source,
                    {static_cast<std::uint16_t>((tile * 7 + 1 + round) % CHIP_TILES),
                     static_cast<std::uint16_t>((tile * 13 + 5 + round) % CHIP_TILES)},
                    count));
    }
    if (round == 0)
      for (std::uint16_t tile = 0; tile < CHIP_TILES; tile += 230)
        steps.emplace_back(BaseSwitchStep{tile, 6});
  }
  return steps;
}

/// How `place_steps` places each transfer.
enum class Placement { Validated, Deferred, Replayed };

/// Places `steps` in order: at their earliest offsets, validated or deferred, or replayed at
/// `offsets` (one per transfer). Returns the offsets used, or nothing after a failure.
std::optional<std::vector<std::uint32_t>> place_steps(
    PhaseProgramBuilder& builder, const std::vector<PhaseStep>& steps, Placement placement,
    const std::vector<std::uint32_t>& offsets = {}) {
  std::vector<std::uint32_t> placed;
  for (const PhaseStep& step : steps) {
    if (const auto* base_switch = std::get_if<BaseSwitchStep>(&step)) {
      const auto end =
          builder.switch_outgoing_base(base_switch->tile, base_switch->source_register);
      EXPECT_TRUE(end) << to_string(end.error());
      if (!end) return std::nullopt;
      continue;
    }
    const auto& transfer = std::get<TransferStep>(step);
    const auto prepared = prepare_transfer(arvel(), transfer);
    EXPECT_TRUE(prepared) << to_string(transfer) << ": " << to_string(prepared.error());
    if (!prepared) return std::nullopt;
    const PlacementRequest request{.not_before = transfer.not_before};
    Result<TransferPlacement> offset = std::unexpected(ExchangeError::schedule("no offset"));
    switch (placement) {
      case Placement::Validated:
        offset = builder.earliest_transfer_offset(*prepared, request);
        break;
      case Placement::Deferred:
        offset = builder.earliest_transfer_offset_deferred(*prepared, request);
        break;
      case Placement::Replayed:
        offset = TransferPlacement::at(offsets.at(placed.size()));
        break;
    }
    EXPECT_TRUE(offset) << to_string(offset.error());
    if (!offset) return std::nullopt;
    const auto timing = builder.append_transfer_at(*prepared, *offset);
    EXPECT_TRUE(timing) << to_string(timing.error());
    if (!timing) return std::nullopt;
    placed.push_back(offset->offset());
  }
  return placed;
}

TEST(ConcurrentFinish, ProgramsAreTheSameForEveryThreadCount) {
  const auto steps = chip_steps();
  PhaseProgramBuilder validated(CHIP_TILES);
  const auto offsets = place_steps(validated, steps, Placement::Validated);
  ASSERT_TRUE(offsets);
  // The same schedules placed again without validation hold no encodings, so each finish of a
  // copy below encodes every tile on its threads.
  PhaseProgramBuilder replayed(CHIP_TILES);
  ASSERT_TRUE(place_steps(replayed, steps, Placement::Replayed, *offsets));
  const auto reference = validated.finish(FinishOptions{.threads = 1});
  ASSERT_TRUE(reference) << to_string(reference.error());
  std::size_t busy = 0;
  for (const auto& program : reference->programs)
    if (program) ++busy;
  ASSERT_GT(busy, CHIP_TILES / 2);
  // Run on the exchange model, the whole chip's programs deliver what the steps ask for.
  const auto delivery = check_delivery(arvel(), steps, reference->programs);
  ASSERT_TRUE(delivery) << to_string(delivery.error());
  EXPECT_TRUE(delivery->delivered())
      << delivery->faults.size() << " faults, " << delivery->differences.size() << " differences";

  for (const unsigned threads : THREAD_COUNTS) {
    // A copy made before any finish shares no encoding with the others.
    const PhaseProgramBuilder fresh = replayed;
    EXPECT_EQ(fresh.finish(FinishOptions{.threads = threads}), reference) << threads;
    EXPECT_EQ(validated.finish(FinishOptions{.threads = threads}), reference) << threads;
  }
  // The hardware's own count, and more threads than there are tiles.
  EXPECT_EQ(PhaseProgramBuilder(replayed).finish(), reference);
  EXPECT_EQ(PhaseProgramBuilder(replayed).finish(FinishOptions{.threads = 4096}), reference);

  const auto one =
      build_phase(arvel(), steps, {.order = PlacementOrder::AsGiven, .finish_threads = 1});
  ASSERT_TRUE(one) << to_string(one.error());
  EXPECT_EQ(one->programs, *reference);
  for (const unsigned threads : THREAD_COUNTS)
    EXPECT_EQ(
        build_phase(arvel(), steps, {.order = PlacementOrder::AsGiven, .finish_threads = threads}),
        one)
        << threads;
  // Scheduled placement, too, depends on nothing but the steps.
  const auto scheduled = build_phase(arvel(), steps, {.finish_threads = 1});
  ASSERT_TRUE(scheduled) << to_string(scheduled.error());
  for (const unsigned threads : THREAD_COUNTS)
    EXPECT_EQ(build_phase(arvel(), steps, {.finish_threads = threads}), scheduled) << threads;
}

// Deferred placement leaves tile `k` unable to encode: the second receive lands where its fused
// controls cannot be aligned. The tile map repeats every 184 logical tiles, and so does this.
std::vector<PhaseStep> unencodable_group(std::uint16_t k) {
  return {multicast(static_cast<std::uint16_t>(k + 5), {k}, 1, 256),
          multicast(static_cast<std::uint16_t>(k + 2), {k}, 52, 160)};
}
constexpr std::uint16_t GROUP_STRIDE = 184;

TEST(ConcurrentFinish, FailingTilesAnywhereFailTheFinishOnEveryThreadCount) {
  const auto broken = ExchangeError::schedule("SENDPICP instruction alignment");
  // Every group alone, or from some group on, among work on most tiles that encodes. These
  // tiles all fail alike; that the lowest one's error wins is checked on the runner below, with
  // errors that tell the tiles apart.
  struct Case {
    std::string name;
    std::vector<std::uint16_t> groups;
  };
  std::vector<Case> cases;
  for (std::uint16_t first = 0; first < CHIP_TILES; first += GROUP_STRIDE) {
    std::vector<std::uint16_t> from_first;
    for (std::uint16_t k = first; k < CHIP_TILES; k += GROUP_STRIDE) from_first.push_back(k);
    cases.push_back({"only " + std::to_string(first), {first}});
    cases.push_back({"from " + std::to_string(first), from_first});
  }
  for (const Case& c : cases) {
    PhaseProgramBuilder builder(CHIP_TILES);
    std::vector<PhaseStep> steps;
    for (const std::uint16_t k : c.groups)
      for (PhaseStep& step : unencodable_group(k)) steps.push_back(std::move(step));
    // Tiles with work below, between and above the failing ones.
    for (std::uint32_t tile = 8; tile < CHIP_TILES; tile += 16)
      steps.push_back(
          multicast(static_cast<std::uint16_t>(tile), {static_cast<std::uint16_t>(tile + 1)}, 24));
    ASSERT_TRUE(place_steps(builder, steps, Placement::Deferred)) << c.name;

    // The lowest group's tile is the one that fails; tiles of later groups fail the same way.
    const auto lowest = builder.tile_schedule(c.groups.front())->get().encoded();
    ASSERT_FALSE(lowest) << c.name;
    EXPECT_EQ(lowest.error(), broken) << c.name;
    for (const unsigned threads : {1u, 2u, 4u, 8u}) {
      // Fresh copies, so that no encoding cached by an earlier finish decides the race.
      for (int run = 0; run < 4; ++run) {
        const PhaseProgramBuilder copy = builder;
        const auto programs = copy.finish(FinishOptions{.threads = threads});
        ASSERT_FALSE(programs) << c.name << ", " << threads << " threads";
        EXPECT_EQ(programs.error(), broken) << c.name << ", " << threads << " threads";
      }
    }
  }
}

TEST(ConcurrentFinish, DeferredBuildFallsBackWhateverTheThreadCount) {
  std::vector<PhaseStep> steps;
  for (std::uint16_t k = 0; k < CHIP_TILES; k += GROUP_STRIDE)
    for (PhaseStep& step : unencodable_group(k)) steps.push_back(std::move(step));
  const auto validated = build_phase(arvel(), steps, {.finish_threads = 1});
  ASSERT_TRUE(validated) << to_string(validated.error());
  for (const unsigned threads : THREAD_COUNTS) {
    const auto deferred =
        build_phase(arvel(), steps, {.defer_validation = true, .finish_threads = threads});
    ASSERT_TRUE(deferred) << to_string(deferred.error());
    EXPECT_TRUE(deferred->fell_back_to_validated);
    EXPECT_EQ(deferred->programs, validated->programs);
  }
}

// The runner under the finish, with errors that tell the indices apart.

/// Which failure the runner should see first when several are in flight.
enum class Order { LowestFirst, LowestLast };

/// Waits until `flag` is set, or a while at most (for a count of threads that never runs the
/// other task at the same time).
void await(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!flag.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

/// Runs one task per index with failures at `failing` (sorted) and counts how often each index
/// ran. The lowest failing task and the next one hold each other up, so that both run at once
/// and the runner meets their failures in `order`: a runner that kept the first or the last
/// failure it met, rather than the lowest, gives the wrong error in one of the two orders.
Result<void> run_counting(std::size_t count, unsigned threads,
                          const std::vector<std::size_t>& failing, Order order,
                          std::vector<std::atomic<int>>& runs) {
  std::atomic<bool> next_started{false};
  std::atomic<bool> next_failed{false};
  std::atomic<bool> lowest_failed{false};
  // The pause lets the runner record a failure that was just returned.
  const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  return parallel::for_each_index(count, threads, [&](std::size_t i) -> Result<void> {
    runs[i].fetch_add(1, std::memory_order_relaxed);
    if (std::ranges::find(failing, i) == failing.end()) return {};
    const auto error = std::unexpected(ExchangeError::tile(static_cast<std::uint16_t>(i)));
    if (threads == 1 || failing.size() < 2) return error;
    if (i == failing[0]) {
      if (order == Order::LowestLast) {
        await(next_failed);
        pause();
      } else {
        await(next_started);
      }
      lowest_failed = true;
    } else if (i == failing[1]) {
      next_started = true;
      if (order == Order::LowestFirst) {
        await(lowest_failed);
        pause();
      }
      next_failed = true;
    }
    return error;
  });
}

TEST(ConcurrentForEachIndex, LowestFailingIndexWinsAndEveryIndexBelowItRunsOnce) {
  constexpr std::size_t COUNT = 300;
  const std::vector<std::vector<std::size_t>> patterns{
      {}, {0}, {COUNT - 1}, {5, 17, 160, 299}, {40, 41, 42, 43, 44}, {3, 150}, {0, 1}};
  for (const auto& failing : patterns) {
    for (const Order order : {Order::LowestFirst, Order::LowestLast}) {
      for (const unsigned threads : {1u, 2u, 3u, 8u}) {
        std::vector<std::atomic<int>> runs(COUNT);
        const auto outcome = run_counting(COUNT, threads, failing, order, runs);
        const std::size_t lowest = failing.empty() ? COUNT : failing.front();
        const std::string context = "lowest " + std::to_string(lowest) + ", " +
                                    std::to_string(threads) + " threads, order " +
                                    std::to_string(static_cast<int>(order));
        if (failing.empty()) {
          EXPECT_TRUE(outcome) << context;
        } else {
          ASSERT_FALSE(outcome) << context;
          EXPECT_EQ(outcome.error(), ExchangeError::tile(static_cast<std::uint16_t>(lowest)))
              << context;
        }
        for (std::size_t i = 0; i < COUNT; ++i) {
          // Above the lowest failure an index may run (on another thread) or not, but once.
          const int most = i <= lowest ? 1 : threads == 1 ? 0 : 1;
          const int least = i <= lowest ? 1 : 0;
          EXPECT_GE(runs[i].load(), least) << "index " << i << ", " << context;
          EXPECT_LE(runs[i].load(), most) << "index " << i << ", " << context;
        }
      }
    }
  }
}

TEST(ConcurrentForEachIndex, ThreadCountsAndAThrowingTask) {
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  const struct {
    unsigned requested;
    std::size_t tasks;
    unsigned expected;
  } counts[] = {
      {0, 1000, hardware}, {1, 1000, 1},           {8, 3, std::min(3u, hardware)}, {8, 0, 1},
      {0, 0, 1},           {4096, 1472, hardware}, {hardware + 1, 1000, hardware}};
  for (const auto& c : counts)
    EXPECT_EQ(parallel::thread_count(c.requested, c.tasks), c.expected)
        << c.requested << " for " << c.tasks;

  // An exception reaches the caller only after every thread has stopped.
  for (const unsigned threads : {1u, 4u}) {
    std::atomic<int> running{0};
    const auto run = [&] {
      return parallel::for_each_index(64, threads, [&](std::size_t i) -> Result<void> {
        running.fetch_add(1);
        if (i == 9) {
          running.fetch_sub(1);
          throw std::runtime_error("task failed");
        }
        std::this_thread::yield();
        running.fetch_sub(1);
        return {};
      });
    };
    EXPECT_THROW(static_cast<void>(run()), std::runtime_error) << threads;
    EXPECT_EQ(running.load(), 0) << threads;
  }
}

}  // namespace
}  // namespace vessik_exchange
