#include "phase_work.hpp"

#include <variant>

namespace vessik_exchange::tool {

std::vector<WorkSlice> work_slices(const PhaseFile& file, const Phase& phase) {
  std::vector<WorkSlice> slices;
  for (std::size_t i = 0; i < file.steps.size() && i < phase.steps.size(); ++i) {
    if (const auto* base_switch = std::get_if<BaseSwitchStep>(&file.steps[i])) {
      const auto end = std::get<PlacedBaseSwitch>(phase.steps[i]).end_cycles;
      const std::uint32_t start = end >= BASE_SWITCH_CYCLES ? end - BASE_SWITCH_CYCLES : 0;
      slices.push_back({Work::BaseSwitch, base_switch->tile, start, end, i});
      continue;
    }
    const auto& transfer = std::get<TransferStep>(file.steps[i]);
    const auto& timing = std::get<PlacedTransfer>(phase.steps[i]).timing;
    slices.push_back({Work::Send, transfer.source, timing.payload_start, timing.payload_end, i});
    for (std::size_t r = 0; r < transfer.receivers.size() && r < timing.receivers.size(); ++r)
      slices.push_back({Work::Receive, transfer.receivers[r], timing.receivers[r].payload_start,
                        timing.receivers[r].payload_end, i});
  }
  return slices;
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
