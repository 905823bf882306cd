// How short the phases `build_phase` emits are, and what scheduling them costs.
//
// Whole-chip workloads on `arvel` (1472 tiles), every buffer of its own (no two transfers touch
// the same bytes), drawn from a fixed seed:
// - Random/R: R (8 or 32) transfers per tile of 8 to 64 words, multicasts to 1 to 3 random
//   tiles, one in eight a paired 64-bit multicast to a random tile pair;
// - Neighbour: each tile multicasts 8 blocks of 16 words to both of its ring neighbours (a halo
//   exchange);
// - HotTiles: as Random/8, but a quarter of all receivers are drawn from 16 hot tiles.
// Each in four input orders: tile by tile, rounds (one transfer per tile at a time), tile by
// tile reversed, and shuffled.
// - Quality/<workload>/<order>: counters `scheduled_over_bound` and `as_given_over_bound`, the
//   event horizon of the scheduled and of the as-given phase over `phase_lower_bound`.
// - BuildTime/<R>: `build_phase` of Random/R in rounds order, scheduled and as given, each timed
//   once within every iteration in process CPU time (every thread's), each going first in every
//   other iteration (the first build after the other's teardown pays for growing the heap
//   again); counter `scheduled_over_as_given`, the fastest scheduled build over the fastest
//   as-given one.
//
// Measured (Release, shared 2-core machine at load about 1, median of three repetitions, six
// alternating runs in two sittings of `eb5dfb5` and of the scheduler's start-cycle buckets):
// `scheduled_over_as_given` at R = 8 1.51 to 1.58 before, 1.28 to 1.32 after; at R = 32 2.12 to
// 2.15 before, 1.43 to 1.48 after (scheduled build 0.59 to 0.61 s, then 0.39 to 0.41 s; as given
// 0.28 s). In instructions (callgrind, RelWithDebInfo, `build_scheduled` over `build_as_given`,
// four builds each): R = 32 1.70 before (10,104M over 5,937M), 1.46 after (8,683M over 5,938M);
// R = 8 1.20 after. Peak memory of the R = 32 run unchanged (116 MB). Quality: see README.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vessik_exchange/vessik_exchange.hpp"

namespace {

using namespace vessik_exchange;
using vessik_exchange::bench::cpu_seconds;
using vessik_exchange::bench::Draw;

constexpr std::uint16_t CHIP_TILES = 1472;
constexpr std::uint64_t SEED = 0x5eed'0023;
constexpr std::uint32_t MIN_WORDS = 8;
constexpr std::uint32_t MAX_WORDS = 64;
constexpr std::uint32_t PAIRED_ONE_IN = 8;
constexpr std::uint16_t HOT_TILES = 16;
/// Each tile sends from its own bytes from here up, and receives from `RECEIVE_BASE` up.
constexpr std::uint32_t SEND_BASE = 0x10000;
constexpr std::uint32_t RECEIVE_BASE = 0x30000;

[[noreturn]] void stop(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

/// Hands out fresh byte ranges on every tile.
class Buffers {
 public:
  std::uint32_t send(std::uint16_t tile, std::uint32_t bytes) {
    return SEND_BASE + take(sent_, tile, bytes);
  }
  std::uint32_t receive(std::uint16_t tile, std::uint32_t bytes) {
    return RECEIVE_BASE + take(received_, tile, bytes);
  }

 private:
  static std::uint32_t take(std::vector<std::uint32_t>& used, std::uint16_t tile,
                            std::uint32_t bytes) {
    const std::uint32_t at = used[tile];
    used[tile] += (bytes + 7) / 8 * 8;
    return at;
  }
  std::vector<std::uint32_t> sent_ = std::vector<std::uint32_t>(CHIP_TILES, 0);
  std::vector<std::uint32_t> received_ = std::vector<std::uint32_t>(CHIP_TILES, 0);
};

/// One tile's steps, in the order it would write them.
using TileSteps = std::vector<std::vector<TransferStep>>;

/// A random transfer from `source`: a multicast to 1 to 3 tiles, or one in eight a paired one;
/// `receiver` draws a receiving tile.
template <typename Receiver>
TransferStep random_transfer(const Topology& topology, Draw& draw, Buffers& buffers,
                             std::uint16_t source, Receiver receiver) {
  const std::uint32_t words = draw.between(MIN_WORDS, MAX_WORDS);
  // Stand-in addresses until the count, and so each buffer, is known.
  TransferStep step{.source = source, .send_address = 0};
  if (draw.between(1, PAIRED_ONE_IN) == 1) {
    const std::uint16_t partner = *topology.paired_logical(source);
    for (;;) {
      const std::uint16_t first = receiver();
      const std::uint16_t second = *topology.paired_logical(first);
      if (first == source || first == partner || second == source || second == partner) continue;
      step.kind = TransferKind::Paired64;
      step.receivers = {first, second};
      step.receive_addresses = {0, 0};
      break;
    }
    // Some counts put two controls of a paired row on one cycle; the next count does not.
    for (step.count = words / 2; !prepare_transfer(topology, step); ++step.count) {
    }
  } else {
    const std::uint32_t count = draw.between(1, 3);
    while (step.receivers.size() < count) {
      const std::uint16_t tile = receiver();
      if (tile != source && std::ranges::find(step.receivers, tile) == step.receivers.end())
        step.receivers.push_back(tile);
    }
    step.count = words;
  }
  const std::uint32_t bytes = step.count * (step.kind == TransferKind::Paired64 ? 8 : 4);
  step.send_address = buffers.send(source, bytes);
  step.receive_addresses.clear();
  for (const std::uint16_t tile : step.receivers)
    step.receive_addresses.push_back(buffers.receive(tile, bytes));
  return step;
}

TileSteps random_workload(std::uint32_t per_tile, bool hot) {
  const Topology topology = Topology::arvel();
  Draw draw(SEED + per_tile + (hot ? 1000 : 0));
  Buffers buffers;
  TileSteps tiles(CHIP_TILES);
  const auto receiver = [&] {
    if (hot && draw.between(1, 4) == 1)
      return static_cast<std::uint16_t>(draw.between(0, HOT_TILES - 1) * (CHIP_TILES / HOT_TILES));
    return draw.tile();
  };
  for (std::uint32_t round = 0; round < per_tile; ++round)
    for (std::uint16_t tile = 0; tile < CHIP_TILES; ++tile)
      tiles[tile].push_back(random_transfer(topology, draw, buffers, tile, receiver));
  return tiles;
}

TileSteps neighbour_workload() {
  Buffers buffers;
  TileSteps tiles(CHIP_TILES);
  for (std::uint16_t tile = 0; tile < CHIP_TILES; ++tile)
    for (std::uint32_t block = 0; block < 8; ++block) {
      TransferStep step{
          .source = tile,
          .receivers = {static_cast<std::uint16_t>((tile + 1) % CHIP_TILES),
                        static_cast<std::uint16_t>((tile + CHIP_TILES - 1) % CHIP_TILES)},
          .count = 16};
      step.send_address = buffers.send(tile, 64);
      for (const std::uint16_t neighbour : step.receivers)
        step.receive_addresses.push_back(buffers.receive(neighbour, 64));
      tiles[tile].push_back(std::move(step));
    }
  return tiles;
}

enum class Order { TileByTile, Rounds, Reversed, Shuffled };

std::vector<PhaseStep> in_order(const TileSteps& tiles, Order order) {
  std::vector<PhaseStep> steps;
  if (order == Order::Rounds) {
    for (std::size_t round = 0;; ++round) {
      bool any = false;
      for (const auto& tile : tiles)
        if (round < tile.size()) {
          steps.emplace_back(tile[round]);
          any = true;
        }
      if (!any) break;
    }
    return steps;
  }
  for (const auto& tile : tiles)
    for (const auto& step : tile) steps.emplace_back(step);
  if (order == Order::Reversed) std::ranges::reverse(steps);
  if (order == Order::Shuffled) {
    Draw draw(SEED ^ 0xabcdef);
    for (std::size_t i = steps.size(); i > 1; --i) std::swap(steps[i - 1], steps[draw.next() % i]);
  }
  return steps;
}

const TileSteps& workload(int index) {
  static const TileSteps random8 = random_workload(8, false);
  static const TileSteps random32 = random_workload(32, false);
  static const TileSteps neighbour = neighbour_workload();
  static const TileSteps hot = random_workload(8, true);
  switch (index) {
    case 0:
      return random8;
    case 1:
      return random32;
    case 2:
      return neighbour;
    default:
      return hot;
  }
}

Phase build(const std::vector<PhaseStep>& steps, PlacementOrder order,
            unsigned finish_threads = 0) {
  auto phase =
      build_phase(Topology::arvel(), steps, {.order = order, .finish_threads = finish_threads});
  if (!phase) stop("build_phase failed: " + to_string(phase.error()));
  return std::move(*phase);
}

// The timed builds go through these, on one thread, so that a callgrind profile shows each
// whole on its own line.
[[gnu::noinline]] Phase build_scheduled(const std::vector<PhaseStep>& steps) {
  return build(steps, PlacementOrder::Scheduled, 1);
}
[[gnu::noinline]] Phase build_as_given(const std::vector<PhaseStep>& steps) {
  return build(steps, PlacementOrder::AsGiven, 1);
}

void Quality(benchmark::State& state) {
  const auto steps =
      in_order(workload(static_cast<int>(state.range(0))), static_cast<Order>(state.range(1)));
  const auto bound = phase_lower_bound(Topology::arvel(), steps);
  if (!bound || *bound == 0) stop("no bound");
  double scheduled = 0;
  double as_given = 0;
  for (auto _ : state) {
    scheduled = build(steps, PlacementOrder::Scheduled).event_cycles();
    as_given = build(steps, PlacementOrder::AsGiven).event_cycles();
  }
  state.counters["bound"] = *bound;
  state.counters["scheduled_over_bound"] = scheduled / *bound;
  state.counters["as_given_over_bound"] = as_given / *bound;
}

void BuildTime(benchmark::State& state) {
  const auto steps = in_order(workload(state.range(0) == 8 ? 0 : 1), Order::Rounds);
  double scheduled = std::numeric_limits<double>::max();
  double as_given = std::numeric_limits<double>::max();
  // The first build after the other's teardown pays for growing the heap again, so each goes
  // first in every other iteration.
  bool scheduled_first = true;
  for (auto _ : state) {
    const PlacementOrder first =
        scheduled_first ? PlacementOrder::Scheduled : PlacementOrder::AsGiven;
    const PlacementOrder second =
        scheduled_first ? PlacementOrder::AsGiven : PlacementOrder::Scheduled;
    scheduled_first = !scheduled_first;
    for (const PlacementOrder order : {first, second}) {
      const double start = cpu_seconds();
      benchmark::DoNotOptimize(order == PlacementOrder::Scheduled ? build_scheduled(steps)
                                                                  : build_as_given(steps));
      const double seconds = cpu_seconds() - start;
      double& fastest = order == PlacementOrder::Scheduled ? scheduled : as_given;
      fastest = std::min(fastest, seconds);
    }
  }
  state.counters["scheduled_s"] = scheduled;
  state.counters["as_given_s"] = as_given;
  state.counters["scheduled_over_as_given"] = scheduled / as_given;
}

void quality_arguments(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"workload", "order"});
  for (int workload = 0; workload < 4; ++workload)
    for (int order = 0; order < 4; ++order) bench->Args({workload, order});
}

}  // namespace

// workload: 0 Random/8, 1 Random/32, 2 Neighbour, 3 HotTiles; order: 0 tile by tile, 1 rounds,
// 2 reversed, 3 shuffled.
BENCHMARK(Quality)->Apply(quality_arguments)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BuildTime)->Arg(8)->Arg(32)->Iterations(4)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
