// What proving delivery costs against building: a whole-chip phase built with `build_phase` and
// then run on the exchange model with `check_delivery`.
//
// The phase: all 1472 tiles of `arvel` each send R (8 or 32) transfers of 8 to 64 words, in
// rounds of one transfer per tile: multicasts to 1 to 3 random tiles, one in eight a paired
// 64-bit multicast to a random pair, sixteen tiles switching their outgoing base half way
// through; every receive goes to its own address. Drawn once from a fixed seed.
// - ChipBuildAndSimulate/R: times `build_phase` (validated, finish on the hardware's threads)
//   and `check_delivery` on its programs in every iteration. Counters: `simulate_over_build`,
//   the fastest check over the fastest build; `delivered` (1 when everything arrived) and
//   `faults` and `differences`, which must be 0.
//
// Figures on the 2-core development machine (RelWithDebInfo, incremental cross-check off, two
// iterations, shared with other builds at a load of about 10): both phases delivered everything
// (0 faults, 0 differences; 0.85 and 3.4 million words stored).
//   ChipBuildAndSimulate/8    simulate_over_build   0.17   (0.83 s an iteration)
//   ChipBuildAndSimulate/32   simulate_over_build   0.24   (7.0 s an iteration)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "bench_support.hpp"
#include "vessik_exchange/vessik_exchange.hpp"

namespace {

using namespace vessik_exchange;
using vessik_exchange::bench::Draw;
using vessik_exchange::bench::must;
using Clock = std::chrono::steady_clock;

inline constexpr std::uint16_t CHIP_TILES = 1472;
inline constexpr std::uint64_t SEED = 0x5eed'1472;
inline constexpr std::uint32_t MIN_WORDS = 8;
inline constexpr std::uint32_t MAX_WORDS = 64;
inline constexpr std::uint32_t PAIRED_ONE_IN = 8;
inline constexpr std::uint16_t BASE_SWITCH_EVERY = 92;
inline constexpr std::uint8_t BASE_REGISTER = 6;
inline constexpr std::uint32_t FIRST_RECEIVE_ADDRESS = 0x40000;

/// Gives each receiver the next free 8-byte aligned stretch of its memory.
TransferStep with_addresses(TransferStep step, std::vector<std::uint32_t>& next_free) {
  const std::uint32_t bytes = step.count * (step.kind == TransferKind::Paired64 ? 8 : 4);
  step.receive_addresses.clear();
  for (const std::uint16_t receiver : step.receivers) {
    step.receive_addresses.push_back(next_free[receiver]);
    next_free[receiver] += (bytes + 7) / 8 * 8;
  }
  return step;
}

std::vector<PhaseStep> chip_steps(std::uint32_t rounds) {
  const Topology topology = Topology::arvel();
  Draw draw(SEED);
  std::vector<std::uint32_t> next_free(CHIP_TILES, FIRST_RECEIVE_ADDRESS);
  std::vector<PhaseStep> steps;
  for (std::uint32_t round = 0; round < rounds; ++round) {
    for (std::uint16_t tile = 0; tile < CHIP_TILES; ++tile) {
      if (round == rounds / 2 && tile % BASE_SWITCH_EVERY == 0)
        steps.emplace_back(BaseSwitchStep{tile, BASE_REGISTER});
      const std::uint32_t words = draw.between(MIN_WORDS, MAX_WORDS);
      const std::uint32_t send_address = 8 * draw.between(0, 0x7FF);
      if (draw.between(1, PAIRED_ONE_IN) == 1) {
        const std::uint16_t partner = must(topology.paired_logical(tile), "pair lookup");
        for (;;) {
          const std::uint16_t first = draw.tile();
          const std::uint16_t second = must(topology.paired_logical(first), "pair lookup");
          if (first == tile || first == partner || second == tile || second == partner) continue;
          // Some counts put two controls of a paired row on one cycle; the next count does not.
          TransferStep step{.kind = TransferKind::Paired64,
                            .source = tile,
                            .receivers = {first, second},
                            .send_address = send_address,
                            // Stand-ins until the count, and so each buffer, is known.
                            .receive_addresses = {FIRST_RECEIVE_ADDRESS, FIRST_RECEIVE_ADDRESS}};
          for (step.count = words / 2; !prepare_transfer(topology, step); ++step.count) {
          }
          steps.emplace_back(with_addresses(std::move(step), next_free));
          break;
        }
        continue;
      }
      TransferStep step{.kind = TransferKind::Multicast,
                        .source = tile,
                        .count = words,
                        .send_address = send_address};
      const std::uint32_t receivers = draw.between(1, 3);
      while (step.receivers.size() < receivers) {
        const std::uint16_t receiver = draw.tile();
        if (receiver != tile && std::ranges::find(step.receivers, receiver) == step.receivers.end())
          step.receivers.push_back(receiver);
      }
      steps.emplace_back(with_addresses(std::move(step), next_free));
    }
  }
  return steps;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ChipBuildAndSimulate(benchmark::State& state) {
  const Topology topology = Topology::arvel();
  const auto steps = chip_steps(static_cast<std::uint32_t>(state.range(0)));
  double build = std::numeric_limits<double>::max();
  double simulate = std::numeric_limits<double>::max();
  DeliveryReport report;
  for (auto _ : state) {
    auto start = Clock::now();
    auto phase = build_phase(topology, steps);
    build = std::min(build, seconds_since(start));
    if (!phase) {
      state.SkipWithError(to_string(phase.error()).c_str());
      return;
    }
    start = Clock::now();
    report = must(check_delivery(topology, steps, phase->programs.programs), "check_delivery");
    simulate = std::min(simulate, seconds_since(start));
  }
  state.counters["simulate_over_build"] = simulate / build;
  state.counters["delivered"] = report.delivered() ? 1 : 0;
  state.counters["faults"] = static_cast<double>(report.faults.size());
  state.counters["differences"] = static_cast<double>(report.differences.size());
  state.counters["words_delivered"] = static_cast<double>(report.simulation.words_stored());
}

BENCHMARK(BM_ChipBuildAndSimulate)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
