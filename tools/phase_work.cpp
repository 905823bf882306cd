/*
 * Turns a built phase into per-tile intervals of cycles and scores the phase from them.
 * work_slices walks the phase file's steps and the placed phase's steps together by index, so both
 * must list the same steps in the same order. phase_quality merges each tile's send and receive
 * intervals into busy cycles and compares them with the phase's horizon. ratio_text and work_name
 * format values for text output.
 */
#include "phase_work.hpp"

#include <algorithm>
#include <cstdio>
#include <variant>

namespace vessik_exchange::tool {

std::vector<WorkSlice> work_slices(const PhaseFile& file, const Phase& phase) {
  std::vector<WorkSlice> slices;
  for (std::size_t i = 0; i < file.steps.size() && i < phase.steps.size(); ++i) {
    // A base switch has only an end cycle, so its slice is the BASE_SWITCH_CYCLES before that end,
    // clamped at 0. An end of 10 gives 0..10 rather than wrapping below zero.
    if (const auto* base_switch = std::get_if<BaseSwitchStep>(&file.steps[i])) {
      const auto end = std::get<PlacedBaseSwitch>(phase.steps[i]).end_cycles;
      const std::uint32_t start = end >= BASE_SWITCH_CYCLES ? end - BASE_SWITCH_CYCLES : 0;
      slices.push_back({Work::BaseSwitch, base_switch->tile, start, end, i});
      continue;
    }
    const auto& transfer = std::get<TransferStep>(file.steps[i]);
    const auto& timing = std::get<PlacedTransfer>(phase.steps[i]).timing;
    slices.push_back({Work::Send, transfer.source, timing.payload_start, timing.payload_end, i});
    // Receivers pair with timing windows by position, and the shorter of the two lists bounds the
    // loop.
    for (std::size_t r = 0; r < transfer.receivers.size() && r < timing.receivers.size(); ++r)
      slices.push_back({Work::Receive, transfer.receivers[r], timing.receivers[r].payload_start,
                        timing.receivers[r].payload_end, i});
  }
  return slices;
}

PhaseQuality phase_quality(const PhaseFile& file, const Phase& phase, std::size_t tile_count) {
  // ratio keeps its initial 1 when the bound is 0, so an empty phase never divides by zero.
  PhaseQuality quality{phase.event_cycles(), phase.lower_bound_cycles, 1, 0};
  if (quality.lower_bound_cycles > 0)
    quality.ratio = static_cast<double>(quality.event_cycles) / quality.lower_bound_cycles;
  std::vector<WorkSlice> slices = work_slices(file, phase);
  // Base switches are left out, so busy counts only cycles spent sending or receiving.
  std::erase_if(slices, [](const WorkSlice& slice) { return slice.work == Work::BaseSwitch; });
  std::ranges::sort(slices, [](const WorkSlice& a, const WorkSlice& b) {
    return std::pair(a.tile, a.start) < std::pair(b.tile, b.start);
  });
  // A tile sending and receiving at once is busy once.
  std::uint64_t busy = 0;
  // Sorting by tile, then start, puts each tile's slices in one run. Overlapping or touching
  // intervals merge, and a gap closes the span before it. Tile 3 with 0..10 and 5..20 counts 20;
  // with 0..10 and 15..20 it counts 10 + 5 = 15.
  for (std::size_t i = 0; i < slices.size();) {
    std::uint32_t start = slices[i].start;
    std::uint32_t end = slices[i].end;
    std::size_t j = i + 1;
    for (; j < slices.size() && slices[j].tile == slices[i].tile; ++j) {
      if (slices[j].start > end) {
        busy += end - start;
        start = slices[j].start;
      }
      end = std::max(end, slices[j].end);
    }
    busy += end - start;
    i = j;
  }
  // With no tiles or a zero horizon the product is 0, and utilisation keeps its initial 0.
  const double tile_cycles = static_cast<double>(tile_count) * quality.event_cycles;
  if (tile_cycles > 0) quality.utilisation = static_cast<double>(busy) / tile_cycles;
  return quality;
}

std::string ratio_text(double ratio) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", ratio);
  return text;
}

const char* work_name(Work work) {
  switch (work) {
    case Work::Send:
      return "send";
    case Work::Receive:
      return "receive";
    case Work::BaseSwitch:
      return "base switch";
  }
  return "";
}

}  // namespace vessik_exchange::tool
