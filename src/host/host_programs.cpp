// Tile programs of host exchange: request, command read, host-to-tile and tile-to-host target
// programs with their packet images, and the wrappers that make them self-contained routines.
#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "vessik_exchange/exchange_words.hpp"
#include "vessik_exchange/host_exchange.hpp"
#include "vessik_exchange/scalar_words.hpp"

namespace vessik_exchange {

namespace {

// Assembles tile instruction sequences for host exchange together with the packet words those
// instructions send. The request program sends a two-word endpoint mask; the command-read program
// sends a mask and a read header, then sends back the word the host wrote; the target programs
// send the headers planned by plan_host_to_tile or plan_tile_to_host, with tile-to-host payload
// sends between them. Each program ends in RET_WORD, which the wrap functions strip before adding
// a mux setup and entry sync in front and append_local_host_completion behind.
constexpr std::uint32_t SYNC_CLOSE = 0x41800000u;
constexpr std::uint32_t SYNC_COMMAND = 0x41800003u;
constexpr std::uint32_t MUX_SELECT = put_special_from_m8(0xA0);
constexpr std::uint32_t WORD_COUNT = put_special_from_m8(0xA6);
constexpr std::uint32_t RESTORE_MUX = setzi_m(8, TILE_MUX_EXCHANGE);
constexpr std::uint32_t CONTINUATION_SEND = send_off(1, 3, 0);
constexpr std::uint32_t HEADER_SEND_CONTROL = 3;
// Each mask or header is two 32-bit words, so packet addresses step by 8 and must be 8-byte
// aligned.
constexpr std::uint32_t PACKET_ALIGNMENT = 8;
constexpr std::uint32_t PACKET_BYTES = 8;
// A payload and its pad last at least this many cycles.
constexpr std::uint32_t MINIMUM_PAYLOAD_CYCLES = 18;
// Cycles the command read waits for the host's reply before sending the word.
constexpr std::uint32_t COMMAND_READ_WAIT = 72;
constexpr std::uint32_t COMMAND_READ_TILE_MUX = 0x600u;

// A send of `count_minus_one + 1` words from a byte address that may lie anywhere in 64 bits;
// addresses beyond the send's word-address field fail as the encoder does.
Result<std::uint32_t> send_from(std::uint32_t count_minus_one, std::uint64_t byte_address) {
  // Taking 64 bits lets callers add packet offsets without 32-bit wrap; the word address must be
  // at most 0x3FFFF, so a byte address of 0x100000 or more fails.
  const std::uint64_t word = byte_address >> 2;
  if (word > 0x3FFFFu) return fail_schedule("send instruction operand");
  return encode_send(count_minus_one, HEADER_SEND_CONTROL, static_cast<std::uint32_t>(word));
}

void append_header(std::vector<std::uint32_t>& words, const HostPacketHeader& header) {
  words.push_back(header.word0);
  words.push_back(header.word1);
}

}  // namespace

Result<TileToHostProgram> assemble_host_xreq_program_for_targets(
    std::span<const std::uint16_t> target_physical_tiles, std::uint32_t packet_address) {
  if (target_physical_tiles.empty() || packet_address % PACKET_ALIGNMENT != 0) {
    return fail_host_packet();
  }
  std::uint32_t mask0 = 0;
  std::uint32_t mask1 = 0;
  // Targets are ORed into the masks, so duplicates, or tiles that differ only outside the row and
  // lane bits, set the same bit.
  for (const std::uint16_t target : target_physical_tiles) {
    VX_TRY(validate_host_tile(target));
    // The mask has 56 endpoint bits (rows 0 to 27); a later row has no bit to set.
    if (target >= HOST_XREQ_TILE_LIMIT) return fail_host_packet();
    // Worked case: tile 130 gives row 2, lane (130 >> 1) & 1 = 1 and index 5, bit 5 of mask0; an
    // index of 24 or more, such as 52, lands in mask1 at bit 28.
    const std::uint32_t row = target / 64u;
    const std::uint32_t lane = (target >> 1) & 1u;
    const std::uint32_t index = row * 2u + lane;
    if (index < 24) {
      mask0 |= 1u << index;
    } else {
      mask1 |= 1u << (index - 24u);
    }
  }
  // One two-word send from packet_address pushes mask0 and mask1, which the caller places there
  // from packet_words.
  VX_TRY_ASSIGN(const std::uint32_t send, send_from(1, packet_address));
  return TileToHostProgram{{send, RET_WORD}, {mask0, mask1}};
}

Result<TileToHostProgram> assemble_host_xreq_program(std::uint16_t target_physical_tile,
                                                     std::uint32_t packet_address) {
  const std::uint16_t targets[] = {target_physical_tile};
  return assemble_host_xreq_program_for_targets(targets, packet_address);
}

Result<TileToHostProgram> assemble_host_command_read_program(std::uint32_t packet_address,
                                                             std::uint32_t destination_address,
                                                             std::uint32_t host_offset) {
  if (packet_address % PACKET_ALIGNMENT != 0) return fail_host_packet();
  // The read header asks for 4 bytes at host_offset to land at destination_address through tile 0,
  // so destination_address must pass window_unit.
  VX_TRY_ASSIGN(const HostPacketHeader header,
                host_to_tile_packet(0, destination_address, host_offset, 4));
  VX_TRY_ASSIGN(const std::uint32_t request_send, send_from(1, packet_address));
  VX_TRY_ASSIGN(const std::uint32_t read_send,
                send_from(1, std::uint64_t{packet_address} + PACKET_BYTES));
  VX_TRY_ASSIGN(const std::uint32_t reply_send, send_from(0, destination_address));

  TileToHostProgram program;
  // Selects the command-read mux, syncs with the host, sets the word count to 1, sends the mask,
  // then the read header, closes and restores the mux; the reply send comes after SYNC_COMMAND and
  // the wait.
  program.instructions = {setzi_m(8, COMMAND_READ_TILE_MUX),
                          MUX_SELECT,
                          SYNC_HOST_INSTRUCTION,
                          setzi_m(8, 1),
                          WORD_COUNT,
                          request_send,
                          read_send,
                          SYNC_CLOSE};
  append_local_host_completion(program.instructions);
  program.instructions.insert(program.instructions.end(),
                              {SYNC_COMMAND, delay(COMMAND_READ_WAIT), reply_send, RET_WORD});
  // The request mask names tile 0; the read header follows it.
  program.packet_words = {1, 0};
  append_header(program.packet_words, header);
  return program;
}

Result<TileToHostProgram> assemble_host_to_tile_target_program(std::uint16_t physical_tile,
                                                               std::uint32_t tile_address,
                                                               std::uint32_t host_offset,
                                                               std::uint32_t bytes,
                                                               std::uint32_t packet_address) {
  VX_TRY_ASSIGN(const std::vector<HostTransferChunk> chunks,
                plan_host_to_tile(physical_tile, tile_address, host_offset, bytes));
  // The plan is made first, so a bad transfer is reported before a misaligned packet address.
  if (packet_address % PACKET_ALIGNMENT != 0) return fail_host_packet();
  VX_TRY_ASSIGN(const std::uint32_t first_send, send_from(1, packet_address));

  TileToHostProgram program;
  // The word count covers the whole transfer and only the first header send has an address;
  // plan_host_to_tile refuses zero bytes, so chunks is never empty and size() - 1 cannot wrap.
  program.instructions = {setzi_m(8, bytes >> 2), WORD_COUNT, first_send};
  program.instructions.insert(program.instructions.end(), chunks.size() - 1, CONTINUATION_SEND);
  program.instructions.insert(program.instructions.end(), {SYNC_CLOSE, RET_WORD});
  // Only the last header ends the stream, so the packets land as one copy.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    HostPacketHeader header = chunks[i].header;
    if (i + 1 < chunks.size()) header.word0 &= ~HOST_TO_TILE_STREAM_END_BITS;
    append_header(program.packet_words, header);
  }
  return program;
}

Result<TileToHostProgram> assemble_tile_to_host_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t command_address) {
  VX_TRY_ASSIGN(const std::vector<HostTransferChunk> chunks,
                plan_tile_to_host(physical_tile, tile_address, host_offset, bytes));
  if (packet_address % PACKET_ALIGNMENT != 0) return fail_host_packet();

  TileToHostProgram program;
  // Two words for each chunk header plus two for the closing header.
  program.packet_words.reserve(2 * chunks.size() + 2);
  for (const auto& chunk : chunks) append_header(program.packet_words, chunk.header);

  // The close header sits right after the chunk headers: three chunks from 0x100 put it at 0x118.
  const std::uint64_t close =
      std::uint64_t{packet_address} + std::uint64_t{PACKET_BYTES} * chunks.size();
  if (close > UINT32_MAX) return fail_host_packet();
  const auto close_address = static_cast<std::uint32_t>(close);

  // The zero-byte header goes through window_unit, so command_address must be a valid window
  // address.
  VX_TRY_ASSIGN(const HostPacketHeader close_header,
                zero_byte_read_packet(physical_tile, command_address));
  append_header(program.packet_words, close_header);

  VX_TRY_ASSIGN(program.instructions,
                tile_to_host_target_instructions(chunks, packet_address, close_address));
  return program;
}

Result<std::vector<std::uint32_t>> tile_to_host_target_instructions(
    std::span<const HostTransferChunk> chunks, std::uint32_t packet_address,
    std::uint32_t close_address) {
  // The chunks are taken as given, so their sizes are checked again here.
  if (chunks.empty() || packet_address % PACKET_ALIGNMENT != 0) return fail_host_packet();
  std::vector<std::uint32_t> instructions{setzi_m(8, 1), WORD_COUNT};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const HostTransferChunk& chunk = chunks[i];
    // A chunk outside the tile-to-host packet sizes has no payload send.
    if (chunk.bytes == 0 || chunk.bytes % 4 != 0 || chunk.bytes > TILE_TO_HOST_MAX_BYTES) {
      return fail_host_packet();
    }
    // Chunk i's header is the i-th pair from packet_address, followed by a send of the chunk's
    // payload words straight from its tile address.
    VX_TRY_ASSIGN(const std::uint32_t header_send,
                  send_from(1, std::uint64_t{packet_address} + PACKET_BYTES * i));
    const std::uint32_t words = chunk.bytes / 4;
    VX_TRY_ASSIGN(const std::uint32_t payload_send, send_from(words - 1, chunk.tile_address));
    instructions.push_back(header_send);
    instructions.push_back(payload_send);
    // Short payloads are padded with a delay of 17 - words: 4 words add delay(13), 17 words add
    // delay(0).
    if (words < MINIMUM_PAYLOAD_CYCLES)
      instructions.push_back(delay(MINIMUM_PAYLOAD_CYCLES - 1 - words));
  }
  VX_TRY_ASSIGN(const std::uint32_t close_send, send_from(1, close_address));
  instructions.insert(instructions.end(), {close_send, SYNC_CLOSE, RET_WORD});
  return instructions;
}

Result<std::vector<std::uint32_t>> wrap_host_operation(std::uint16_t physical_tile,
                                                       std::span<const std::uint32_t> operation,
                                                       std::uint32_t entry_sync) {
  // The trailing RET_WORD is dropped and emitted again after the completion, giving mux setup,
  // entry sync, body, completion, return.
  if (operation.empty() || operation.back() != RET_WORD) {
    return fail_schedule("host target operation return");
  }
  VX_TRY_ASSIGN(const std::uint32_t mux, host_mux_for_tile(physical_tile));
  std::vector<std::uint32_t> wrapped{setzi_m(8, mux), MUX_SELECT, entry_sync};
  wrapped.insert(wrapped.end(), operation.begin(), operation.end() - 1);
  append_local_host_completion(wrapped);
  wrapped.push_back(RET_WORD);
  return wrapped;
}

Result<std::vector<std::uint32_t>> wrap_host_xreq_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation) {
  return wrap_host_operation(physical_tile, operation, SYNC_HOST_INSTRUCTION);
}

Result<std::vector<std::uint32_t>> wrap_host_target_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation) {
  // Target operations enter on SYNC_ALL_INSTRUCTION, request-side ones on SYNC_HOST_INSTRUCTION.
  return wrap_host_operation(physical_tile, operation, SYNC_ALL_INSTRUCTION);
}

Result<std::vector<std::uint32_t>> wrap_combined_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation,
    std::uint32_t xreq_packet_address) {
  if (operation.empty() || operation.back() != RET_WORD) {
    return fail_schedule("local host operation return");
  }
  const auto body = operation.first(operation.size() - 1);
  // body[0] and body[1] must be the two words that set the word count, as both target programs
  // begin; a shorter body or a misaligned request packet is refused.
  if (body.size() < 2 || xreq_packet_address % PACKET_ALIGNMENT != 0) {
    return fail_schedule("local host operation prefix");
  }
  VX_TRY_ASSIGN(const std::uint32_t mux, host_mux_for_tile(physical_tile));
  VX_TRY_ASSIGN(const std::uint32_t request_send, send_from(1, xreq_packet_address));
  // The request goes out once the operation's word count is set up.
  std::vector<std::uint32_t> wrapped{setzi_m(8, mux), MUX_SELECT, SYNC_HOST_INSTRUCTION,
                                     body[0],         body[1],    request_send};
  wrapped.insert(wrapped.end(), body.begin() + 2, body.end());
  append_local_host_completion(wrapped);
  wrapped.push_back(RET_WORD);
  return wrapped;
}

void append_local_host_completion(std::vector<std::uint32_t>& instructions) {
  // After the all-sync, TILE_MUX_EXCHANGE is loaded into m8 and selected, so the mux is set back
  // to exchange when a host operation ends.
  instructions.insert(instructions.end(), {SYNC_ALL_INSTRUCTION, RESTORE_MUX, MUX_SELECT});
}

}  // namespace vessik_exchange
