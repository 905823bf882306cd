#include "trace.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <variant>

namespace vessik_exchange::tool {
namespace {

using Json = nlohmann::ordered_json;

/// Cycles a base write takes before the new base holds.
inline constexpr std::uint32_t BASE_SWITCH_CYCLES = 13;

Json slice(std::string name, std::string_view category, std::uint16_t tile, std::uint32_t start,
           std::uint32_t end, Json args) {
  Json event;
  event["name"] = std::move(name);
  event["cat"] = category;
  event["ph"] = "X";
  event["pid"] = 0;
  event["tid"] = tile;
  event["ts"] = start;
  event["dur"] = end - start;
  event["args"] = std::move(args);
  return event;
}

Json metadata(std::string_view name, std::uint16_t tile, Json args) {
  Json event;
  event["name"] = name;
  event["ph"] = "M";
  event["pid"] = 0;
  event["tid"] = tile;
  event["args"] = std::move(args);
  return event;
}

}  // namespace

std::string format_phase_trace(const Topology& topology, const PhaseFile& file,
                               const Phase& phase) {
  std::vector<Json> slices;
  std::set<std::uint16_t> tiles;
  for (std::size_t i = 0; i < file.steps.size() && i < phase.steps.size(); ++i) {
    const std::string step = "step " + std::to_string(i);
    if (const auto* base_switch = std::get_if<BaseSwitchStep>(&file.steps[i])) {
      const auto end = std::get<PlacedBaseSwitch>(phase.steps[i]).end_cycles;
      const std::uint32_t start = end >= BASE_SWITCH_CYCLES ? end - BASE_SWITCH_CYCLES : 0;
      slices.push_back(slice(step + " base switch", "base switch", base_switch->tile, start, end,
                             {{"step", i}, {"register", base_switch->source_register}}));
      tiles.insert(base_switch->tile);
      continue;
    }
    const auto& transfer = std::get<TransferStep>(file.steps[i]);
    const auto& placed = std::get<PlacedTransfer>(phase.steps[i]);
    const std::string kind(step_kind_name(file.steps[i]));
    slices.push_back(slice(step + " send", "send", transfer.source, placed.timing.payload_start,
                           placed.timing.payload_end,
                           {{"step", i},
                            {"kind", kind},
                            {"count", transfer.count},
                            {"receivers", transfer.receivers.size()},
                            {"offset", placed.offset}}));
    tiles.insert(transfer.source);
    for (std::size_t r = 0; r < transfer.receivers.size() && r < placed.timing.receivers.size();
         ++r) {
      const auto& window = placed.timing.receivers[r];
      slices.push_back(slice(step + " receive", "receive", transfer.receivers[r],
                             window.payload_start, window.payload_end,
                             {{"step", i}, {"kind", kind}, {"source", transfer.source}}));
      tiles.insert(transfer.receivers[r]);
    }
  }

  std::string out = "{\"otherData\": ";
  out += Json{{"topology", file.topology},
              {"event_cycles", phase.event_cycles()},
              {"time", "1 us = 1 exchange cycle"}}
             .dump();
  out += ",\n\"traceEvents\": [\n";
  out += metadata("process_name", 0, {{"name", "exchange phase"}}).dump();
  for (const std::uint16_t tile : tiles) {
    std::string name = "tile " + std::to_string(tile);
    if (const auto physical = topology.physical(tile))
      name += " (physical " + std::to_string(*physical) + ")";
    out += ",\n" + metadata("thread_name", tile, {{"name", name}}).dump();
    out += ",\n" + metadata("thread_sort_index", tile, {{"sort_index", tile}}).dump();
  }
  for (const Json& event : slices) out += ",\n" + event.dump();
  out += "\n]}\n";
  return out;
}

}  // namespace vessik_exchange::tool
