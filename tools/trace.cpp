/*
 * Writes a phase as trace-event JSON: first metadata events naming the process and each track,
 * then one complete ("X") event per work slice, with cycles used as microsecond timestamps. Tracks
 * are gathered first into an ordered set, so only tracks with work get names and sort indices.
 * Tile t uses track 2t for sends and base switches and 2t + 1 for receives. write_phase_trace
 * streams to any ostream, and format_phase_trace collects that output into a string.
 */
#include "trace.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <variant>

#include "phase_work.hpp"

namespace vessik_exchange::tool {
namespace {

using Json = nlohmann::ordered_json;

// Base switches share the send track.
std::uint32_t track(std::uint16_t tile, Work work) {
  return work == Work::Receive ? receive_track(tile) : send_track(tile);
}

// A metadata ("M") event for process 0, naming it or one of its tracks.
Json metadata(std::string_view name, std::uint32_t tid, Json args) {
  Json event;
  event["name"] = name;
  event["ph"] = "M";
  event["pid"] = 0;
  event["tid"] = tid;
  event["args"] = std::move(args);
  return event;
}

/// What a slice's step was, for the viewer's details pane.
Json slice_args(const PhaseStep& step, const PlacedStep& placed, const WorkSlice& slice) {
  Json args;
  args["step"] = slice.step;
  args["kind"] = step_kind_name(step);
  // A base switch records only its register; a transfer records its count plus side-specific
  // fields.
  if (const auto* base_switch = std::get_if<BaseSwitchStep>(&step)) {
    args["register"] = base_switch->source_register;
    return args;
  }
  // Any other step is read as a TransferStep; std::get throws std::bad_variant_access if it holds
  // a different alternative.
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

void write_phase_trace(std::ostream& out, const Topology& topology, const PhaseFile& file,
                       const Phase& phase) {
  const std::vector<WorkSlice> slices = work_slices(file, phase);
  std::set<std::uint32_t> tracks;
  for (const WorkSlice& slice : slices) tracks.insert(track(slice.tile, slice.work));

  // The outer JSON is written by hand around small ordered_json fragments, so events stream one at
  // a time instead of building one document.
  out << "{\"otherData\": "
      << Json{{"topology", file.topology},
              {"event_cycles", phase.event_cycles()},
              {"time", "1 us = 1 exchange cycle"}}
             .dump();
  out << ",\n\"traceEvents\": [\n";
  out << metadata("process_name", 0, {{"name", "exchange phase"}}).dump();
  for (const std::uint32_t tid : tracks) {
    // Halving the track recovers the tile; the parity gives the side.
    const auto tile = static_cast<std::uint16_t>(tid / 2);
    std::string name = "tile " + std::to_string(tile);
    if (const auto physical = topology.physical(tile))
      name += " (physical " + std::to_string(*physical) + ")";
    name += tid % 2 == 0 ? " send" : " receive";
    out << ",\n" << metadata("thread_name", tid, {{"name", name}}).dump();
    // Using tid as sort_index orders tracks by tile, with the send track before the receive track.
    out << ",\n" << metadata("thread_sort_index", tid, {{"sort_index", tid}}).dump();
  }
  for (const WorkSlice& slice : slices) {
    Json event;
    event["name"] = "step " + std::to_string(slice.step) + " " + work_name(slice.work);
    event["cat"] = work_name(slice.work);
    event["ph"] = "X";
    event["pid"] = 0;
    event["tid"] = track(slice.tile, slice.work);
    event["ts"] = slice.start;
    event["dur"] = slice.end - slice.start;
    // slice.step indexes both file.steps and phase.steps, so the two lists must line up.
    event["args"] = slice_args(file.steps[slice.step], phase.steps[slice.step], slice);
    out << ",\n" << event.dump();
  }
  out << "\n]}\n";
}

// A tile's sends (and base switches) and its receives overlap in time, and slices on one track
// must nest: each tile has a track for each side.
std::uint32_t send_track(std::uint16_t tile) {
  return 2u * tile;
}
std::uint32_t receive_track(std::uint16_t tile) {
  return 2u * tile + 1u;
}

std::string format_phase_trace(const Topology& topology, const PhaseFile& file,
                               const Phase& phase) {
  std::ostringstream out;
  write_phase_trace(out, topology, file, phase);
  // Moving out of the stream takes its buffer without a copy.
  return std::move(out).str();
}

}  // namespace vessik_exchange::tool
