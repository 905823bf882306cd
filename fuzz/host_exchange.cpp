// Host exchange: any tiles, addresses, offsets and sizes through the headers, both planners and
// every program assembler. A plan covers exactly the requested bytes in order, in page-bounded
// packets whose headers are the ones the header builders give; assembled programs list.
#include "vessik_exchange/host_exchange.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_input.hpp"
#include "vessik_exchange/diagnostics.hpp"

using namespace vessik_exchange;

namespace {

/// A byte count or offset: aligned and small most of the time, so that plans succeed often.
std::uint32_t draw_bytes(fuzz::FuzzInput& in, std::uint32_t small_bound) {
  const std::uint32_t value = in.biased(small_bound);
  // About 200 draws in 256 clear the low two bits, giving a multiple of four (0x1237 becomes
  // 0x1234); the rest keep whatever low bits the draw had.
  return in.u8() < 200 ? value & ~3u : value;
}

std::uint16_t draw_physical_tile(fuzz::FuzzInput& in) {
  const std::uint16_t raw = in.u16();
  // One raw value in four (low two bits zero) is kept as drawn, so any 16-bit tile number can
  // appear; the rest are reduced into [0, 4200), e.g. raw 0x1235 gives 0x48D = 1165.
  return (raw & 3u) == 0 ? raw : static_cast<std::uint16_t>((raw >> 2) % 4200);
}

bool lists(std::span<const std::uint32_t> words) {
  // A program counts as listed when diagnose_plan_program accepts its words at base 0x60000.
  return diagnostic::diagnose_plan_program(words, 0x60000).has_value();
}

// Follows an accepted plan chunk by chunk with 64-bit counters, so that a plan ending past 2^32
// cannot wrap back into agreement. Each chunk must start where the last ended on both the tile and
// host side. It must be non-empty and at most long_max bytes. Its header must equal what the given
// builder makes. A refused plan is not checked.
void check_plan(const Result<std::vector<HostTransferChunk>>& plan, std::uint32_t tile_address,
                std::uint32_t host_offset, std::uint32_t bytes, std::uint32_t long_max,
                const HostPacketBuilder& packet) {
  if (!plan) return;
  std::uint64_t tile = tile_address;
  std::uint64_t host = host_offset;
  std::uint64_t covered = 0;
  for (const HostTransferChunk& chunk : *plan) {
    FUZZ_REQUIRE(chunk.tile_address == tile && chunk.host_offset == host);
    FUZZ_REQUIRE(chunk.bytes > 0 && chunk.bytes <= long_max);
    // No packet crosses a host page.
    FUZZ_REQUIRE(chunk.host_offset / HOST_PAGE_BYTES ==
                 (std::uint64_t{chunk.host_offset} + chunk.bytes - 1) / HOST_PAGE_BYTES);
    // A chunk must also fall in a size class that host_packet_size accepts.
    FUZZ_REQUIRE(host_packet_size(chunk.host_offset, chunk.bytes).has_value());
    const auto header = packet(chunk.tile_address, chunk.host_offset, chunk.bytes);
    FUZZ_REQUIRE(header && *header == chunk.header);
    tile += chunk.bytes;
    host += chunk.bytes;
    covered += chunk.bytes;
  }
  // Since every chunk is non-empty, a request of zero bytes passes only with an empty plan.
  FUZZ_REQUIRE(covered == bytes);
}

void check_program(const Result<TileToHostProgram>& program) {
  if (!program) return;
  FUZZ_REQUIRE(lists(program->instructions));
  // Packet words must come in an even count.
  FUZZ_REQUIRE(program->packet_words.size() % 2 == 0);
}

void check_words(const Result<std::vector<std::uint32_t>>& words) {
  // Refused results are skipped; accepted ones must list.
  if (words) FUZZ_REQUIRE(lists(*words));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  // The draws are made in a fixed order, so each stretch of input always feeds the same parameter;
  // reordering them changes what saved inputs exercise.
  const std::uint16_t tile = draw_physical_tile(in);
  const std::uint32_t window =
      HOST_WINDOW_BASE + draw_bytes(in, HOST_WINDOW_END - HOST_WINDOW_BASE);
  const std::uint32_t tile_address = in.boolean() ? window : draw_bytes(in, 0x80000);
  const std::uint32_t host_offset = draw_bytes(in, 3 * HOST_PAGE_BYTES);
  const std::uint32_t bytes = draw_bytes(in, 6000);
  // Either a multiple of 64 from 64 to 1024, or any 32-bit value including zero.
  const std::uint32_t long_max = in.boolean() ? 64 * (1 + in.below(16)) : in.u32();
  const std::uint32_t packet_address = draw_bytes(in, 0x80000);
  const std::uint32_t other_address = draw_bytes(in, 0x80000);
  std::vector<std::uint16_t> targets(in.below(5));
  for (std::uint16_t& target : targets) target = draw_physical_tile(in);
  // This takes up to the rest of the input. The later u32 passed to wrap_host_operation reads zero
  // once the input is used up.
  const std::vector<std::uint32_t> operation = in.words(16);

  // Headers and their parts.
  if (const auto hierarchy = host_hierarchy(tile))
    FUZZ_REQUIRE(hierarchy->target_physical_tile == tile && hierarchy->xreq_physical_tile <= tile);
  (void)host_mux_for_tile(tile);
  // The class host_packet_size picks is paired with its own offset and size, and the next call
  // tries any of three classes.
  if (const auto size_class = host_packet_size(host_offset, bytes))
    (void)host_address_length(host_offset, bytes, *size_class);
  (void)host_address_length(host_offset, bytes, static_cast<HostPacketSize>(in.below(3)));
  (void)host_to_tile_packet(tile, tile_address, host_offset, bytes);
  (void)tile_to_host_packet(tile, host_offset, bytes);
  (void)zero_byte_read_packet(tile, tile_address);

  // Planners. A plan of gigabytes is valid but slow to build and check; only the refusals of
  // such sizes are fast, so large sizes run only where the plan ends past 32 bits.
  const bool plannable = bytes <= (1u << 20) ||
                         std::uint64_t{tile_address} + bytes >= (std::uint64_t{1} << 32) ||
                         std::uint64_t{host_offset} + bytes >= (std::uint64_t{1} << 32);
  // Larger sizes whose plan stays below 2^32 are skipped.
  if (!plannable) return 0;
  const HostPacketBuilder to_tile = [tile](std::uint32_t a, std::uint32_t h, std::uint32_t n) {
    return host_to_tile_packet(tile, a, h, n);
  };
  // tile_to_host_packet takes no tile address, so this builder ignores the chunk's.
  const HostPacketBuilder to_host = [tile](std::uint32_t, std::uint32_t h, std::uint32_t n) {
    return tile_to_host_packet(tile, h, n);
  };
  check_plan(plan_host_to_tile(tile, tile_address, host_offset, bytes), tile_address, host_offset,
             bytes, HOST_TO_TILE_MAX_BYTES, to_tile);
  const auto to_host_plan = plan_tile_to_host(tile, tile_address, host_offset, bytes);
  check_plan(to_host_plan, tile_address, host_offset, bytes, TILE_TO_HOST_MAX_BYTES, to_host);
  // check_plan compares each chunk's stored header with this builder's output, so the generic
  // planner must store exactly what its builder returns.
  const HostPacketBuilder plain = [](std::uint32_t a, std::uint32_t h,
                                     std::uint32_t n) -> Result<HostPacketHeader> {
    return HostPacketHeader{a ^ n, h};
  };
  check_plan(plan_host_transfer(tile_address, host_offset, bytes, long_max, plain), tile_address,
             host_offset, bytes, long_max, plain);

  // Assemblers.
  check_program(assemble_host_xreq_program_for_targets(targets, packet_address));
  check_program(assemble_host_xreq_program(tile, packet_address));
  check_program(assemble_host_command_read_program(packet_address, other_address, host_offset));
  check_program(
      assemble_host_to_tile_target_program(tile, tile_address, host_offset, bytes, packet_address));
  check_program(assemble_tile_to_host_target_program(tile, tile_address, host_offset, bytes,
                                                     packet_address, other_address));
  // The instruction builder needs an accepted plan.
  if (to_host_plan)
    check_words(tile_to_host_target_instructions(*to_host_plan, packet_address, other_address));
  check_words(wrap_host_operation(tile, operation, in.u32()));
  check_words(wrap_host_xreq_operation(tile, operation));
  check_words(wrap_host_target_operation(tile, operation));
  check_words(wrap_combined_host_operation(tile, operation, packet_address));
  std::vector<std::uint32_t> completed = operation;
  append_local_host_completion(completed);
  // The completion must add at least one word, even to an empty operation.
  FUZZ_REQUIRE(completed.size() > operation.size());
  return 0;
}
