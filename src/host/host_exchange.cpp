// Host packet headers, transfer chunking and the text forms of the host-exchange types.
#include "vessik_exchange/host_exchange.hpp"

#include <algorithm>
#include <cstdint>
#include <ostream>

#include "common/debug_format.hpp"
#include "common/result.hpp"

namespace vessik_exchange {

namespace {

// Builds the two-word headers of host-exchange packets and splits a transfer into chunks that each
// fit one packet. plan_host_to_tile and plan_tile_to_host check alignment and range, then
// plan_host_transfer cuts the bytes at host page boundaries and packet limits and asks a header
// builder for each chunk. The builder checks the tile, picks Short or Long with host_packet_size
// and packs offset and length into word1 with host_address_length. The first failed check ends the
// whole result through fail_host_packet; the operators render the types as text.
constexpr std::uint32_t LONG_MAX_BYTES = 1024;
constexpr std::uint32_t LONG_MIN_BYTES = 64;
constexpr std::uint32_t SHORT_MIN_BYTES = 4;
// Short packets count and align in 4-byte units and long ones in 64-byte units;
// host_address_length divides by these units with shifts of 2 and 6.
constexpr std::uint32_t SHORT_UNIT = 4;
constexpr std::uint32_t LONG_UNIT = 64;
constexpr std::uint32_t WINDOW_UNIT = 32;

// The header words hold the tile from bit 15 up in an 11-bit field; a wider tile would spill
// into bit 26, which host-to-tile headers use as a stream-end bit.
Result<void> validate_header_tile(std::uint16_t physical_tile) {
  VX_TRY(validate_host_tile(physical_tile));
  if (physical_tile >= HOST_HEADER_TILE_LIMIT) return fail_host_packet();
  return {};
}

// Gives the tile address's index in 32-byte steps from HOST_WINDOW_BASE, so HOST_WINDOW_BASE + 96
// gives 3; addresses below the base, off a 32-byte boundary, or at or past HOST_WINDOW_END are
// refused.
Result<std::uint32_t> window_unit(std::uint32_t tile_address) {
  if (tile_address < HOST_WINDOW_BASE || tile_address % WINDOW_UNIT != 0) {
    return fail_host_packet();
  }
  if (tile_address >= HOST_WINDOW_END) return fail_host_packet();
  return (tile_address - HOST_WINDOW_BASE) / WINDOW_UNIT;
}

// Both the count and the host offset must suit the class: Short wants a multiple of 4 from 4 to
// HOST_SHORT_MAX_BYTES, Long a multiple of 64 from 64 to 1024, each at an offset aligned to the
// same unit.
bool fits_class(std::uint32_t host_offset, std::uint32_t bytes, HostPacketSize size) {
  if (size == HostPacketSize::Short) {
    return bytes >= SHORT_MIN_BYTES && bytes <= HOST_SHORT_MAX_BYTES && bytes % SHORT_UNIT == 0 &&
           host_offset % SHORT_UNIT == 0;
  }
  return bytes >= LONG_MIN_BYTES && bytes <= LONG_MAX_BYTES && bytes % LONG_UNIT == 0 &&
         host_offset % LONG_UNIT == 0;
}

// word1 of host-to-tile and tile-to-host headers.
Result<std::uint32_t> addressed_word1(std::uint16_t physical_tile, std::uint32_t host_offset,
                                      std::uint32_t bytes, HostPacketSize size) {
  // The tile's route bits are ORed with the packed offset and length, which host_address_length
  // keeps below bit 31.
  VX_TRY_ASSIGN(const std::uint32_t address_length, host_address_length(host_offset, bytes, size));
  return host_route_word1(physical_tile) | address_length;
}

}  // namespace

Result<void> validate_host_tile(std::uint16_t physical_tile) {
  if (physical_tile > HOST_TILE_MAX) return fail_host_packet();
  return {};
}

Result<HostHierarchy> host_hierarchy(std::uint16_t target_physical_tile) {
  VX_TRY(validate_host_tile(target_physical_tile));
  // Lane and row bits cleared: the row-0, lane-0 tile of the target's column.
  return HostHierarchy{static_cast<std::uint16_t>(target_physical_tile & 0x3Du),
                       target_physical_tile};
}

Result<std::uint32_t> host_mux_for_tile(std::uint16_t physical_tile) {
  VX_TRY(validate_host_tile(physical_tile));
  // Uses the same mask as host_hierarchy before ORing in 0x600, so tiles that differ only in the
  // cleared bits share one mux value.
  return (std::uint32_t{physical_tile} & 0x3Du) | 0x600u;
}

// Short is tried first, so a count and offset that fit both classes get a Short header; 6 bytes
// fits neither and fails.
Result<HostPacketSize> host_packet_size(std::uint32_t host_offset, std::uint32_t bytes) {
  if (fits_class(host_offset, bytes, HostPacketSize::Short)) return HostPacketSize::Short;
  if (fits_class(host_offset, bytes, HostPacketSize::Long)) return HostPacketSize::Long;
  return fail_host_packet();
}

Result<std::uint32_t> host_address_length(std::uint32_t host_offset, std::uint32_t bytes,
                                          HostPacketSize size) {
  // A count or offset outside the named class would spill into the neighbouring field.
  if (!fits_class(host_offset, bytes, size)) return fail_host_packet();
  // Worked case, Long at host_offset 0x1000 with 128 bytes: length 128 >> 6 = 2, offset 0x1000 >>
  // 6 = 64, value 64 << 4 | 2 = 0x402.
  const unsigned shift = size == HostPacketSize::Short ? 2u : 6u;
  // The length sits below the offset in the low 4 bits; a full 1024-byte Long packet would be 16,
  // one past that field, so it is written as 0.
  const std::uint64_t length = (bytes == LONG_MAX_BYTES) ? 0u : std::uint64_t{bytes} >> shift;
  const std::uint64_t value = (std::uint64_t{host_offset} >> shift) << 4 | length;
  // Bit 31 of word1 carries the tile's low bit.
  if (value >= (std::uint64_t{1} << 31)) return fail_host_packet();
  return static_cast<std::uint32_t>(value);
}

Result<HostPacketHeader> host_to_tile_packet(std::uint16_t physical_tile,
                                             std::uint32_t tile_address, std::uint32_t host_offset,
                                             std::uint32_t bytes) {
  VX_TRY(validate_header_tile(physical_tile));
  VX_TRY_ASSIGN(const std::uint32_t unit, window_unit(tile_address));
  VX_TRY_ASSIGN(const HostPacketSize size, host_packet_size(host_offset, bytes));
  VX_TRY_ASSIGN(const std::uint32_t word1,
                addressed_word1(physical_tile, host_offset, bytes, size));
  // Long and short host-to-tile headers differ only in these kind bits, which are ORed with the
  // route bits and the window unit.
  const std::uint32_t kind = size == HostPacketSize::Long ? 0xEC000200u : 0xCC000200u;
  return HostPacketHeader{host_route_word0(physical_tile) | kind | unit, word1};
}

Result<HostPacketHeader> tile_to_host_packet(std::uint16_t physical_tile, std::uint32_t host_offset,
                                             std::uint32_t bytes) {
  VX_TRY(validate_header_tile(physical_tile));
  VX_TRY_ASSIGN(const HostPacketSize size, host_packet_size(host_offset, bytes));
  VX_TRY_ASSIGN(const std::uint32_t word1,
                addressed_word1(physical_tile, host_offset, bytes, size));
  // Tile-to-host headers encode no tile address; where the payload comes from is left to the
  // program's payload send.
  const std::uint32_t kind = size == HostPacketSize::Long ? 0xA0000000u : 0x80000000u;
  return HostPacketHeader{host_route_word0(physical_tile) | kind, word1};
}

Result<HostPacketHeader> zero_byte_read_packet(std::uint16_t physical_tile,
                                               std::uint32_t dummy_tile_address) {
  VX_TRY(validate_header_tile(physical_tile));
  VX_TRY_ASSIGN(const std::uint32_t unit, window_unit(dummy_tile_address));
  // Takes the short host-to-tile kind bits but a word1 of route bits only, so no host offset or
  // length is encoded; tile-to-host target programs send it as their closing packet.
  return HostPacketHeader{host_route_word0(physical_tile) | 0xCC000200u | unit,
                          host_route_word1(physical_tile)};
}

Result<std::vector<HostTransferChunk>> plan_host_transfer(std::uint32_t tile_address,
                                                          std::uint32_t host_offset,
                                                          std::uint32_t bytes,
                                                          std::uint32_t long_max_bytes,
                                                          const HostPacketBuilder& packet) {
  // A long limit below one long unit would never make progress.
  if (long_max_bytes < LONG_MIN_BYTES || long_max_bytes > LONG_MAX_BYTES ||
      long_max_bytes % LONG_UNIT != 0) {
    return fail_host_packet();
  }
  // Only 4-byte alignment of count and host offset is required here; tile-address rules are left
  // to the callers and the header builder.
  if (bytes == 0 || bytes % SHORT_UNIT != 0 || host_offset % SHORT_UNIT != 0) {
    return fail_host_packet();
  }
  if (!packet) return fail_host_packet();
  // The end of a transfer must be a 32-bit address too. Checked before any chunk is made: a few
  // gigabytes of chunks would otherwise be built only to be refused at the end.
  constexpr std::uint64_t ADDRESS_SPACE = std::uint64_t{1} << 32;
  if (std::uint64_t{tile_address} + bytes >= ADDRESS_SPACE ||
      std::uint64_t{host_offset} + bytes >= ADDRESS_SPACE) {
    return fail_host_packet();
  }

  std::vector<HostTransferChunk> chunks;
  std::uint32_t remaining = bytes;
  while (remaining > 0) {
    // Room left before the next HOST_PAGE_BYTES boundary of the host offset, so no chunk crosses
    // one.
    const std::uint32_t page_room = HOST_PAGE_BYTES - host_offset % HOST_PAGE_BYTES;
    std::uint32_t n = std::min(remaining, page_room);
    // Long-aligned runs of 64 bytes or more are cut to a 64-byte multiple within long_max_bytes:
    // host_offset 0, 1100 bytes and a 1024 limit on one page give 1024, then 64 at offset 1024,
    // then 12 left for the short branches.
    if (host_offset % LONG_UNIT == 0 && n >= LONG_MIN_BYTES) {
      n = std::min(n, long_max_bytes) / LONG_UNIT * LONG_UNIT;
    } else if (n > HOST_SHORT_MAX_BYTES) {
      n = HOST_SHORT_STEP_BYTES;
    }
    // The builder's first failure ends the plan, and no chunks are returned.
    VX_TRY_ASSIGN(const HostPacketHeader header, packet(tile_address, host_offset, n));
    chunks.push_back(HostTransferChunk{tile_address, host_offset, n, header});
    remaining -= n;
    // Checked above: no address wraps.
    tile_address += n;
    host_offset += n;
  }
  return chunks;
}

Result<std::vector<HostTransferChunk>> plan_host_to_tile(std::uint16_t physical_tile,
                                                         std::uint32_t tile_address,
                                                         std::uint32_t host_offset,
                                                         std::uint32_t bytes) {
  // Stricter than plan_host_transfer: the tile address must lie on a 32-byte window boundary, as
  // window_unit demands of each header.
  if (bytes == 0 || bytes % SHORT_UNIT != 0 || tile_address % WINDOW_UNIT != 0 ||
      host_offset % SHORT_UNIT != 0) {
    return fail_host_packet();
  }
  // The headers check only where each packet starts; the data of the last one would land past
  // the window.
  if (std::uint64_t{tile_address} + bytes > HOST_WINDOW_END) return fail_host_packet();
  return plan_host_transfer(
      tile_address, host_offset, bytes, HOST_TO_TILE_MAX_BYTES,
      [physical_tile](std::uint32_t chunk_tile, std::uint32_t chunk_host, std::uint32_t n) {
        return host_to_tile_packet(physical_tile, chunk_tile, chunk_host, n);
      });
}

Result<std::vector<HostTransferChunk>> plan_tile_to_host(std::uint16_t physical_tile,
                                                         std::uint32_t tile_address,
                                                         std::uint32_t host_offset,
                                                         std::uint32_t bytes) {
  if (bytes == 0 || bytes % SHORT_UNIT != 0 || tile_address % SHORT_UNIT != 0 ||
      host_offset % SHORT_UNIT != 0) {
    return fail_host_packet();
  }
  // The builder ignores the chunk's tile address; the chunk record still keeps it for the payload
  // send.
  return plan_host_transfer(
      tile_address, host_offset, bytes, TILE_TO_HOST_MAX_BYTES,
      [physical_tile](std::uint32_t, std::uint32_t chunk_host, std::uint32_t n) {
        return tile_to_host_packet(physical_tile, chunk_host, n);
      });
}

std::ostream& operator<<(std::ostream& out, const HostPacketHeader& header) {
  debug::Struct(out, "HostPacketHeader")
      .field("word0", header.word0)
      .field("word1", header.word1)
      .finish();
  return out;
}

// Each to_string goes through its operator<< via debug::stream_to_string, so both text forms
// match.
std::string to_string(const HostPacketHeader& header) {
  return debug::stream_to_string(header);
}

std::ostream& operator<<(std::ostream& out, HostPacketSize size) {
  switch (size) {
    case HostPacketSize::Short:
      return out << "Short";
    case HostPacketSize::Long:
      return out << "Long";
  }
  // A value no enumerator names (a cast or a corrupted byte) still renders.
  return out << "HostPacketSize(" << static_cast<unsigned>(size) << ')';
}

std::string to_string(HostPacketSize size) {
  return debug::stream_to_string(size);
}

std::ostream& operator<<(std::ostream& out, const HostHierarchy& hierarchy) {
  debug::Struct(out, "HostHierarchy")
      .field("xreq_physical_tile", hierarchy.xreq_physical_tile)
      .field("target_physical_tile", hierarchy.target_physical_tile)
      .finish();
  return out;
}

std::string to_string(const HostHierarchy& hierarchy) {
  return debug::stream_to_string(hierarchy);
}

std::ostream& operator<<(std::ostream& out, const HostTransferChunk& chunk) {
  debug::Struct(out, "HostTransferChunk")
      .field("tile_address", chunk.tile_address)
      .field("host_offset", chunk.host_offset)
      .field("bytes", chunk.bytes)
      .field("header", chunk.header)
      .finish();
  return out;
}

std::string to_string(const HostTransferChunk& chunk) {
  return debug::stream_to_string(chunk);
}

std::ostream& operator<<(std::ostream& out, const TileToHostProgram& program) {
  debug::Struct(out, "TileToHostProgram")
      .field("instructions", program.instructions)
      .field("packet_words", program.packet_words)
      .finish();
  return out;
}

std::string to_string(const TileToHostProgram& program) {
  return debug::stream_to_string(program);
}

}  // namespace vessik_exchange
