// The tool against the library: `vessik-exchange phase` on a whole-chip phase file, and
// `build_phase` on the same steps, each in a process of its own so that both are measured the
// same way (CPU time of all threads, and peak resident memory, from wait4).
//
// Whole chip: all 1472 tiles of `arvel` send 32 transfers each of 8 to 64 words (a multicast to
// 1 to 3 random tiles, or one in eight a paired 64-bit multicast to a random tile pair), every one
// with its addresses, and sixteen tiles switch their outgoing base half way through; drawn from a
// fixed seed. The tool reads the phase file, checks every step, builds the phase and writes the
// programs JSON; the library's process holds the same steps and runs `build_phase`.
// Counters: `cpu_ratio` and `memory_ratio` (tool over `build_phase`; targets: at most 1.3 and
// 1.5), and the absolute `tool_cpu_s`, `build_cpu_s`, `tool_peak_mb`, `build_peak_mb`, `file_mb`.
//
// Figures on the 2-core development machine (RelWithDebInfo, incremental cross-check off, shared
// with five other developers' builds, load about 10), one run: 47,120 steps, a 6.0 MB file;
// the tool 1.51 s CPU and 66 MB peak, build_phase 1.31 s and 59 MB: cpu_ratio 1.15,
// memory_ratio 1.13.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../bench_support.hpp"
#include "phase_file.hpp"
#include "vessik_exchange/phase.hpp"

extern char** environ;

namespace {

using namespace vessik_exchange;
using vessik_exchange::bench::Draw;

inline constexpr std::uint64_t SEED = 0x5EED7001;
inline constexpr std::uint32_t ROUNDS = 32;
inline constexpr std::uint32_t MIN_WORDS = 8;
inline constexpr std::uint32_t MAX_WORDS = 64;
inline constexpr std::uint32_t PAIRED_ONE_IN = 8;
inline constexpr std::uint16_t BASE_SWITCH_EVERY = 92;
inline constexpr std::uint32_t SEND_ADDRESS = 0x40000;
inline constexpr std::uint32_t RECEIVE_ADDRESS = 0x50000;

std::vector<PhaseStep> chip_steps(const Topology& topology) {
  const auto tiles = static_cast<std::uint16_t>(topology.tile_count());
  Draw draw(SEED);
  const auto tile = [&] { return static_cast<std::uint16_t>(draw.between(0, tiles - 1u)); };
  std::vector<PhaseStep> steps;
  for (std::uint32_t round = 0; round < ROUNDS; ++round) {
    for (std::uint16_t source = 0; source < tiles; ++source) {
      if (round == ROUNDS / 2 && source % BASE_SWITCH_EVERY == 0)
        steps.emplace_back(BaseSwitchStep{source, 6});
      const std::uint32_t words = draw.between(MIN_WORDS, MAX_WORDS);
      TransferStep step{.source = source, .send_address = SEND_ADDRESS};
      if (draw.between(1, PAIRED_ONE_IN) == 1) {
        const std::uint16_t partner = *topology.paired_logical(source);
        for (;;) {
          const std::uint16_t first = tile();
          const std::uint16_t second = *topology.paired_logical(first);
          if (first != source && first != partner && second != source && second != partner) {
            step.receivers = {first, second};
            break;
          }
        }
        step.kind = TransferKind::Paired64;
        step.receive_addresses = {RECEIVE_ADDRESS, RECEIVE_ADDRESS};
        // Some counts put two controls of a paired row on one cycle; the next count does not.
        for (step.count = words / 2; !prepare_transfer(topology, step); ++step.count) {
        }
      } else {
        const std::uint32_t count = draw.between(1, 3);
        while (step.receivers.size() < count) {
          const std::uint16_t receiver = tile();
          if (receiver != source &&
              std::ranges::find(step.receivers, receiver) == step.receivers.end())
            step.receivers.push_back(receiver);
        }
        step.receive_addresses.assign(count, RECEIVE_ADDRESS);
        step.count = words;
      }
      steps.emplace_back(std::move(step));
    }
  }
  return steps;
}

struct Usage {
  double cpu_seconds = 0;
  double peak_mb = 0;
};

Usage wait_for(pid_t pid) {
  int status = 0;
  struct rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the measured process failed\n");
    std::abort();
  }
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime),
          static_cast<double>(usage.ru_maxrss) / 1024.0};
}

/// `build_phase` in a child that holds the steps, as the tool's process holds them.
Usage measure_build_phase(const Topology& topology, const std::vector<PhaseStep>& steps) {
  const pid_t pid = fork();
  if (pid == 0) {
    const auto phase = build_phase(topology, steps);
    benchmark::DoNotOptimize(phase);
    _exit(phase ? 0 : 1);
  }
  return wait_for(pid);
}

Usage measure_tool(const std::string& phase_file, const std::string& output) {
  std::vector<std::string> args{VESSIK_EXCHANGE_TOOL, "phase", phase_file, "-o", output,
                                "--progress",         "never"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, VESSIK_EXCHANGE_TOOL, nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", VESSIK_EXCHANGE_TOOL);
    std::abort();
  }
  return wait_for(pid);
}

void BM_ToolOverBuildPhase(benchmark::State& state) {
  const Topology topology = Topology::arvel();
  tool::PhaseFile file;
  file.steps = chip_steps(topology);
  const auto dir = std::filesystem::temp_directory_path();
  const std::string phase_file =
      (dir / ("vessik-tool-bench-" + std::to_string(getpid()) + ".json")).string();
  const std::string output = phase_file + ".programs";
  double file_mb = 0;
  {
    const std::string text = tool::format_phase_file(file);
    file_mb = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    std::ofstream(phase_file, std::ios::binary) << text;
  }
  Usage tool_usage;
  Usage build_usage;
  for (auto _ : state) {
    tool_usage = measure_tool(phase_file, output);
    build_usage = measure_build_phase(topology, file.steps);
  }
  std::filesystem::remove(phase_file);
  std::filesystem::remove(output);
  state.counters["cpu_ratio"] = tool_usage.cpu_seconds / build_usage.cpu_seconds;
  state.counters["memory_ratio"] = tool_usage.peak_mb / build_usage.peak_mb;
  state.counters["tool_cpu_s"] = tool_usage.cpu_seconds;
  state.counters["build_cpu_s"] = build_usage.cpu_seconds;
  state.counters["tool_peak_mb"] = tool_usage.peak_mb;
  state.counters["build_peak_mb"] = build_usage.peak_mb;
  state.counters["file_mb"] = file_mb;
  state.counters["steps"] = static_cast<double>(file.steps.size());
}

BENCHMARK(BM_ToolOverBuildPhase)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
