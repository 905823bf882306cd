// The buffer addresses a transfer step must name before it is planned or checked.
#pragma once

#include "common/result.hpp"
#include "vessik_exchange/phase.hpp"

namespace vessik_exchange::detail {

/// Refuses a step that leaves out its send address or a receiver's address: an address the
/// caller did not write would send from, or overwrite, memory nobody asked for.
[[nodiscard]] inline Result<void> check_transfer_addresses(const TransferStep& step) {
  if (!step.send_address) return fail_schedule("send address missing");
  if (step.receive_addresses.empty() && !step.receivers.empty())
    return fail_schedule("receive address missing");
  if (step.receive_addresses.size() != step.receivers.size())
    return fail_schedule("receive address count");
  return {};
}

}  // namespace vessik_exchange::detail
