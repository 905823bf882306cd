// What the tool writes for a built phase: a trace whose slices nest on every track, and the
// fields a consumer of the programs file needs beyond the words.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "phase_file.hpp"
#include "trace.hpp"

namespace vessik_exchange::tool {
namespace {

using Json = nlohmann::json;

struct Built {
  PhaseFile file;
  Phase phase;
};

Built build_sample(const std::string& name) {
  std::ifstream in(std::string(VESSIK_EXCHANGE_PHASES) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  auto file = parse_phase_file(text.str());
  EXPECT_TRUE(file) << name;
  auto phase = build_phase(Topology::arvel(), file->steps, file->options());
  EXPECT_TRUE(phase) << name;
  return {std::move(*file), std::move(*phase)};
}

TEST(TraceTest, SlicesNestOnEveryTrack) {
  for (const char* name : {"ring.json", "paired.json"}) {
    const Built built = build_sample(name);
    const Json trace = Json::parse(format_phase_trace(Topology::arvel(), built.file, built.phase));
    std::map<int, std::vector<std::pair<long, long>>> tracks;
    std::map<int, std::string> names;
    for (const Json& event : trace["traceEvents"]) {
      if (event["ph"] == "X")
        tracks[event["tid"].get<int>()].emplace_back(
            event["ts"].get<long>(), event["ts"].get<long>() + event["dur"].get<long>());
      else if (event["name"] == "thread_name")
        names[event["tid"].get<int>()] = event["args"]["name"].get<std::string>();
    }
    ASSERT_FALSE(tracks.empty()) << name;
    for (auto& [tid, slices] : tracks) {
      EXPECT_TRUE(names[tid].ends_with(tid % 2 == 0 ? " send" : " receive")) << names[tid];
      std::ranges::sort(slices, [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second > b.second;
      });
      // Viewers draw a track as a stack: each slice lies after or inside the open ones.
      std::vector<long> open;
      for (const auto& [start, end] : slices) {
        while (!open.empty() && open.back() <= start) open.pop_back();
        EXPECT_TRUE(open.empty() || end <= open.back())
            << name << ": " << names[tid] << " slice " << start << ".." << end
            << " overlaps one ending at " << open.back();
        open.push_back(end);
      }
    }
  }
}

TEST(ProgramsFileTest, TransfersSayTheirBaseReservationsAndMuxDrivers) {
  const Built built = build_sample("paired.json");
  const Json programs =
      Json::parse(format_phase_programs(Topology::arvel(), built.file, built.phase));
  EXPECT_EQ(programs["format_version"], PROGRAMS_FORMAT_VERSION);
  const Json& steps = programs["steps"];
  // Tile 8 switches its outgoing base (step 1) between its two paired transfers.
  EXPECT_TRUE(steps[0]["outgoing_base"].is_null());
  EXPECT_EQ(steps[2]["outgoing_base"], Json({{"step", 1}, {"register", 6}}));
  EXPECT_TRUE(steps[3]["outgoing_base"].is_null());
  // A paired transfer reserves its source's partner, tile 9.
  EXPECT_EQ(steps[0]["reserved"], Json({9}));
  // One tile of each receiving pair drives the pair's mux; every other receiver its own.
  for (const Json& step : steps) {
    if (!step.contains("receivers")) continue;
    const Json& receivers = step["receivers"];
    if (step["kind"] != "paired") {
      for (const Json& receiver : receivers) EXPECT_TRUE(receiver["drives_mux"].get<bool>());
      continue;
    }
    for (std::size_t r = 0; r + 1 < receivers.size(); r += 2)
      EXPECT_NE(receivers[r]["drives_mux"], receivers[r + 1]["drives_mux"])
          << "step " << step["index"] << ", pair " << receivers[r]["tile"];
  }
}

TEST(ProgramsFileTest, StepsSayWhenTheyWerePlaced) {
  // The ring sample's scheduled order differs from its file order; as given, the two agree.
  for (const PlacementOrder order : {PlacementOrder::Scheduled, PlacementOrder::AsGiven}) {
    Built built = build_sample("ring.json");
    built.file.order = order;
    auto phase = build_phase(Topology::arvel(), built.file.steps, built.file.options());
    ASSERT_TRUE(phase);
    const Json steps =
        Json::parse(format_phase_programs(Topology::arvel(), built.file, *phase))["steps"];
    ASSERT_EQ(steps.size(), phase->placement_positions.size());
    bool reordered = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(steps[i]["placement_position"], phase->placement_positions[i]) << "step " << i;
      reordered = reordered || phase->placement_positions[i] != i;
    }
    EXPECT_EQ(reordered, order == PlacementOrder::Scheduled) << to_string(order);
  }
}

}  // namespace
}  // namespace vessik_exchange::tool
