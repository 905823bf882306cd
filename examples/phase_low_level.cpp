// The model behind the one-call phase API, one transfer at a time: plan the rows, patch the
// buffer addresses in, prepare the rows into their timing, search the earliest offset the tiles
// accept, commit it, and finish the phase into programs.
//
// Tile 0 multicasts 64 words to tiles 274 and 1286; then tile 274 relays them to tile 5. The
// builder knows tiles and cycles, not data: the relay waits because it is told to start after
// tile 274's receive window has ended.
#include <cstdint>
#include <cstdlib>
#include <iostream>

#include "vessik_exchange/vessik_exchange.hpp"

namespace {

using namespace vessik_exchange;

inline constexpr std::uint32_t SEND_ADDRESS = 0x40000;
inline constexpr std::uint32_t RECEIVE_ADDRESS = 0x50000;
inline constexpr std::uint32_t WORDS = 64;

/// Plans one multicast, patches its buffers and places it at its earliest validated offset.
Result<PhaseTransferTiming> place(PhaseProgramBuilder& builder, const Topology& topology,
                                  std::uint16_t source, std::span<const std::uint16_t> receivers,
                                  std::uint32_t not_before) {
  // 1. The rows of each tile's part of the transfer, timed from cycle 0.
  auto plan = topology.multicast(source, receivers, WORDS, 0);
  if (!plan) return std::unexpected(plan.error());
  // 2. The buffers: rows come with address 0 on the sender and 0x50000 on the receivers.
  if (auto patched = patch_sender_address(plan->sender, SEND_ADDRESS); !patched)
    return std::unexpected(patched.error());
  for (PlanRow& row : plan->receivers)
    if (auto patched = patch_receiver_address(row, RECEIVE_ADDRESS); !patched)
      return std::unexpected(patched.error());
  // 3. The rows analysed into payload intervals and receive controls; the prepared transfer
  //    takes the rows over, with their route (source, receivers, count).
  const auto prepared = std::move(*plan).prepare();
  if (!prepared) return std::unexpected(prepared.error());
  // 4. The earliest placement all involved tiles accept, proven to encode; staged as a trial.
  //    It carries the request's reserved tiles, so the append applies them too.
  const auto placement = builder.earliest_transfer_offset(*prepared, {.not_before = not_before});
  if (!placement) return std::unexpected(placement.error());
  // 5. Committing that trial costs no second encoding.
  return builder.append_transfer_at(*prepared, *placement);
}

}  // namespace

int main() {
  const Topology topology = Topology::arvel();
  PhaseProgramBuilder builder(static_cast<std::uint16_t>(topology.tile_count()));
  const std::uint16_t first_receivers[] = {274, 1286};
  const auto first = place(builder, topology, 0, first_receivers, 0);
  if (!first) {
    std::cerr << "placing the multicast failed: " << to_string(first.error()) << "\n";
    return EXIT_FAILURE;
  }
  const std::uint16_t relay_receivers[] = {5};
  const auto relay = place(builder, topology, 274, relay_receivers, first->receivers[0].horizon);
  if (!relay) {
    std::cerr << "placing the relay failed: " << to_string(relay.error()) << "\n";
    return EXIT_FAILURE;
  }
  std::cout << "tile 0 sends at cycles " << first->payload_start << ".." << first->payload_end
            << ", tile 274 receives until " << first->receivers[0].payload_end << "\n"
            << "tile 274 relays at cycles " << relay->payload_start << ".." << relay->payload_end
            << "\n";
  // 6. Every tile with work encoded and validated against its schedule.
  const auto programs = builder.finish();
  if (!programs) {
    std::cerr << "finishing the phase failed: " << to_string(programs.error()) << "\n";
    return EXIT_FAILURE;
  }
  std::cout << "phase event horizon: " << programs->event_cycles << " cycles\n";
  return EXIT_SUCCESS;
}
