// Builds one exchange phase on the arvel topology with one call and prints its event horizon
// and the listing of one tile's program.
//
// The phase is a halo exchange on a ring of logical tiles: every tile sends a small block to its
// left and right neighbours in one multicast, and each neighbour stores it in its own halo slot.
// On top of that, tile 0 broadcasts a larger block to the first tile of every physical row of the
// chip, found through the tile map (logical numbers are scattered over the rows).
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "vessik_exchange/vessik_exchange.hpp"

namespace {

using namespace vessik_exchange;

// Words each tile sends to each of its neighbours.
inline constexpr std::uint32_t HALO_WORDS = 16;
// Where every tile keeps the block it sends to its neighbours.
inline constexpr std::uint32_t HALO_SEND_ADDRESS = 0x40000;
// Halo slots on the receiving side: data from the left neighbour, then from the right one.
inline constexpr std::uint32_t HALO_FROM_LEFT_ADDRESS = 0x50000;
inline constexpr std::uint32_t HALO_FROM_RIGHT_ADDRESS = HALO_FROM_LEFT_ADDRESS + 4 * HALO_WORDS;

// The broadcast: tile 0 sends a block to the first tile of every physical row.
inline constexpr std::uint16_t BROADCAST_SOURCE = 0;
inline constexpr std::uint16_t TILES_PER_ROW = 64;
inline constexpr std::uint32_t BROADCAST_WORDS = 256;
inline constexpr std::uint32_t BROADCAST_SEND_ADDRESS = 0x44000;
inline constexpr std::uint32_t BROADCAST_RECEIVE_ADDRESS = 0x54000;

// The tile whose program is listed, and the byte address its program is loaded at.
inline constexpr std::uint16_t LISTED_TILE = 0;
inline constexpr std::uint32_t PROGRAM_BASE_ADDRESS = 0x60000;

std::vector<PhaseStep> phase_steps(const Topology& topology) {
  const auto tile_count = static_cast<std::uint16_t>(topology.tile_count());
  std::vector<PhaseStep> steps;
  // Two tiles compete for a receiver only when they are two apart, so the tiles whose number is
  // 0 or 1 modulo 4 can all send at once, and then the others. Placing them in that order lets
  // the earliest-offset search pack the phase into two rounds instead of a chain along the ring.
  for (const std::uint32_t round : {0u, 2u}) {
    for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
      if (tile % 4 != round && tile % 4 != round + 1) continue;
      const auto left = static_cast<std::uint16_t>((tile + tile_count - 1) % tile_count);
      const auto right = static_cast<std::uint16_t>((tile + 1) % tile_count);
      // The left neighbour gets this tile's block from its right, and the other way round.
      steps.emplace_back(
          TransferStep{.kind = TransferKind::Multicast,
                       .source = static_cast<std::uint16_t>(tile),
                       .receivers = {left, right},
                       .count = HALO_WORDS,
                       .send_address = HALO_SEND_ADDRESS,
                       .receive_addresses = {HALO_FROM_RIGHT_ADDRESS, HALO_FROM_LEFT_ADDRESS}});
    }
  }
  TransferStep broadcast{.kind = TransferKind::Multicast,
                         .source = BROADCAST_SOURCE,
                         .count = BROADCAST_WORDS,
                         .send_address = BROADCAST_SEND_ADDRESS};
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    if (tile == BROADCAST_SOURCE || *topology.physical(tile) % TILES_PER_ROW != 0) continue;
    broadcast.receivers.push_back(tile);
    broadcast.receive_addresses.push_back(BROADCAST_RECEIVE_ADDRESS);
  }
  steps.emplace_back(std::move(broadcast));
  return steps;
}

}  // namespace

int main() {
  const Topology topology = Topology::arvel();
  const std::vector<PhaseStep> steps = phase_steps(topology);
  const auto phase = build_phase(topology, steps);
  if (!phase) {
    // For example: step 17 (multicast from tile 3 to 412): Schedule("...")
    std::cerr << to_string(phase.error()) << "\n";
    return EXIT_FAILURE;
  }

  std::size_t tiles_with_programs = 0;
  std::size_t total_words = 0;
  for (const auto& program : phase->programs.programs) {
    if (!program) continue;
    ++tiles_with_programs;
    total_words += program->size();
  }
  const auto& broadcast = std::get<PlacedTransfer>(phase->steps.back()).timing;
  std::cout << "steps placed: " << steps.size() << "\n"
            << "tiles with programs: " << tiles_with_programs << " of " << topology.tile_count()
            << "\n"
            << "program words in total: " << total_words << "\n"
            << "broadcast payload cycles: " << broadcast.payload_start << ".."
            << broadcast.payload_end << "\n"
            << "phase event horizon: " << phase->event_cycles() << " cycles\n";

  // Run the programs on the exchange model: every receiver must hold its source's words.
  const auto delivery = check_delivery(topology, steps, phase->programs.programs);
  if (!delivery || !delivery->delivered()) {
    std::cerr << "delivery differs: "
              << (delivery ? to_string(*delivery) : to_string(delivery.error())) << "\n";
    return EXIT_FAILURE;
  }
  std::cout << "words delivered: " << delivery->simulation.words_stored() << "\n";

  const auto& listed = phase->programs.programs[LISTED_TILE];
  const auto listing = diagnostic::diagnose_plan_program(*listed, PROGRAM_BASE_ADDRESS);
  if (!listing) {
    std::cerr << "listing tile " << LISTED_TILE << " failed: " << to_string(listing.error())
              << "\n";
    return EXIT_FAILURE;
  }
  std::cout << "\nprogram of tile " << LISTED_TILE << " (" << listed->size() << " words, "
            << phase->programs.tile_event_cycles[LISTED_TILE] << " cycles):\n"
            << listing->render();
  return EXIT_SUCCESS;
}
