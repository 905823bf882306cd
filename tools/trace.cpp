#include "trace.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <variant>

#include "phase_work.hpp"

namespace vessik_exchange::tool {
namespace {

using Json = nlohmann::ordered_json;

Json metadata(std::string_view name, std::uint16_t tile, Json args) {
  Json event;
  event["name"] = name;
  event["ph"] = "M";
  event["pid"] = 0;
  event["tid"] = tile;
  event["args"] = std::move(args);
  return event;
}

/// What a slice's step was, for the viewer's details pane.
Json slice_args(const PhaseStep& step, const PlacedStep& placed, const WorkSlice& slice) {
  Json args;
  args["step"] = slice.step;
  args["kind"] = step_kind_name(step);
  if (const auto* base_switch = std::get_if<BaseSwitchStep>(&step)) {
    args["register"] = base_switch->source_register;
    return args;
  }
  const auto& transfer = std::get<TransferStep>(step);
  args["count"] = transfer.count;
  if (slice.work == Work::Send) {
    args["receivers"] = transfer.receivers.size();
    args["offset"] = std::get<PlacedTransfer>(placed).offset;
  } else {
    args["source"] = transfer.source;
  }
  return args;
}

}  // namespace

std::string format_phase_trace(const Topology& topology, const PhaseFile& file,
                               const Phase& phase) {
  const std::vector<WorkSlice> slices = work_slices(file, phase);
  std::set<std::uint16_t> tiles;
  for (const WorkSlice& slice : slices) tiles.insert(slice.tile);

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
  for (const WorkSlice& slice : slices) {
    Json event;
    event["name"] = "step " + std::to_string(slice.step) + " " + work_name(slice.work);
    event["cat"] = work_name(slice.work);
    event["ph"] = "X";
    event["pid"] = 0;
    event["tid"] = slice.tile;
    event["ts"] = slice.start;
    event["dur"] = slice.end - slice.start;
    event["args"] = slice_args(file.steps[slice.step], phase.steps[slice.step], slice);
    out += ",\n" + event.dump();
  }
  out += "\n]}\n";
  return out;
}

}  // namespace vessik_exchange::tool
