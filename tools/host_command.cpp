// host: the packet plan of a transfer between the host and one tile, and its target program.
#include <iostream>
#include <memory>
#include <sstream>

#include "commands.hpp"
#include "vessik_exchange/host_exchange.hpp"

namespace vessik_exchange::tool {
namespace {

// The packet image goes just past the host window, where host writes never land.
inline constexpr std::uint32_t DEFAULT_PACKET_ADDRESS = HOST_WINDOW_END;
// The closing zero-byte read reads nothing; any window address serves.
inline constexpr std::uint32_t DEFAULT_COMMAND_ADDRESS = HOST_WINDOW_BASE;

// The values of one `host` subcommand. `to_tile` is set by `add_direction`, not by a flag, and the
// packet and command addresses are read only when `program` is set. One instance is shared by the
// CLI11 option bindings and the deferred action, so parsing fills it before `run_host` reads it.
struct HostOptions {
  bool to_tile = true;
  std::uint16_t tile = 0;
  std::uint32_t tile_address = 0;
  std::uint32_t host_offset = 0;
  std::uint32_t bytes = 0;
  bool program = false;
  std::uint32_t packet_address = DEFAULT_PACKET_ADDRESS;
  std::uint32_t command_address = DEFAULT_COMMAND_ADDRESS;
  bool json = false;
};

/// The argument a refused host transfer comes from, by the planner's entry checks; empty when
/// none of them explains the refusal.
std::string argument_at_fault(const HostOptions& options) {
  // Tile and byte counts are shown in decimal and addresses in hex, so "--tile 3" but
  // "--tile-address 0x50010".
  const auto number = [](const char* flag, std::uint64_t value, bool in_hex) {
    return std::string(flag) + " " + (in_hex ? hex(value) : std::to_string(value));
  };
  // The checks run in a fixed order and the first that matches names the argument, so a request
  // with a bad tile and a bad size reports only the tile.
  if (!validate_host_tile(options.tile) || options.tile >= HOST_HEADER_TILE_LIMIT)
    return number("--tile", options.tile, false) +
           " is not a physical tile a packet header can address (0 to " +
           std::to_string(HOST_HEADER_TILE_LIMIT - 1) + ")";
  if (options.bytes == 0 || options.bytes % 4 != 0)
    return number("--bytes", options.bytes, false) + " is not a non-zero multiple of 4";
  // Host-to-tile data must land on a 32-byte boundary, tile-to-host data on a 4-byte one. For
  // example, 0x50010 passes for from-tile but is refused for to-tile.
  const std::uint32_t alignment = options.to_tile ? 32 : 4;
  if (options.tile_address % alignment != 0)
    return number("--tile-address", options.tile_address, true) + " is not a multiple of " +
           std::to_string(alignment);
  if (options.host_offset % 4 != 0)
    return number("--host-offset", options.host_offset, true) + " is not a multiple of 4";
  // The end is computed in 64 bits so that address plus size cannot wrap. For example, 0xfffffffc
  // + 8 gives 0x100000004, which the check further down refuses instead of reading it as 4.
  const std::uint64_t tile_end = std::uint64_t{options.tile_address} + options.bytes;
  // Only writes into a tile must stay inside the host window. A tile can send from any address.
  if (options.to_tile &&
      (options.tile_address < HOST_WINDOW_BASE || options.tile_address >= HOST_WINDOW_END))
    return number("--tile-address", options.tile_address, true) + " is outside the host window " +
           hex(HOST_WINDOW_BASE) + ".." + hex(HOST_WINDOW_END);
  // The end is exclusive, so a transfer that ends exactly at HOST_WINDOW_END is accepted.
  if (options.to_tile && tile_end > HOST_WINDOW_END)
    return number("--tile-address", options.tile_address, true) + " with " +
           number("--bytes", options.bytes, false) + " reaches past the host window's end " +
           hex(HOST_WINDOW_END);
  // This check and the next apply to both directions.
  if (tile_end > std::uint64_t{1} << 32)
    return number("--tile-address", options.tile_address, true) + " with " +
           number("--bytes", options.bytes, false) + " passes 0xffffffff";
  if (std::uint64_t{options.host_offset} + options.bytes > std::uint64_t{1} << 32)
    return number("--host-offset", options.host_offset, true) + " with " +
           number("--bytes", options.bytes, false) + " passes 0xffffffff";
  // Empty tells the caller to show the planner's error without naming an argument.
  return "";
}

// Plans the chunks, looks up the request tile, optionally assembles and lists the target program,
// then prints everything as JSON or as a text table. It returns 0 on success, or `refuse`'s status
// at the first step that fails.
int run_host(const HostOptions& options) {
  // This description of the request prefixes every refusal message, so the user sees what was
  // asked next to why it failed.
  std::ostringstream what;
  what << (options.to_tile ? "host to tile " : "tile ") << options.tile
       << (options.to_tile ? "" : " to host") << ": " << options.bytes << " bytes, tile address "
       << hex(options.tile_address) << ", host offset " << hex(options.host_offset);
  const auto chunks = options.to_tile ? plan_host_to_tile(options.tile, options.tile_address,
                                                          options.host_offset, options.bytes)
                                      : plan_tile_to_host(options.tile, options.tile_address,
                                                          options.host_offset, options.bytes);
  // `argument_at_fault` is worked out only when something fails, and it repeats the planner's
  // entry checks to name the flag to blame.
  const auto refused = [&](const ExchangeError& error) {
    const std::string argument = argument_at_fault(options);
    return refuse(what.str() + ": " + (argument.empty() ? "" : argument + ": ") + to_string(error));
  };
  if (!chunks) return refused(chunks.error());
  // The hierarchy supplies the request tile that both output forms print. It can fail even after
  // planning succeeded.
  const auto hierarchy = host_hierarchy(options.tile);
  if (!hierarchy) return refused(hierarchy.error());

  std::optional<TileToHostProgram> program;
  std::optional<diagnostic::PlanProgramDiagnostic> listing;
  // The to-tile program takes no command address. Only the tile-to-host program ends with the
  // zero-byte read that aims at it.
  if (options.program) {
    auto assembled = options.to_tile
                         ? assemble_host_to_tile_target_program(options.tile, options.tile_address,
                                                                options.host_offset, options.bytes,
                                                                options.packet_address)
                         : assemble_tile_to_host_target_program(
                               options.tile, options.tile_address, options.host_offset,
                               options.bytes, options.packet_address, options.command_address);
    // An assembly failure names the packet and command addresses rather than going through
    // `argument_at_fault`, whose checks do not cover them.
    if (!assembled)
      return refuse(what.str() + ", packet address " + hex(options.packet_address) +
                    (options.to_tile ? "" : ", command address " + hex(options.command_address)) +
                    ": " + to_string(assembled.error()));
    // The listing is made without a base address, so its instructions carry no byte addresses.
    auto listed = diagnostic::diagnose_plan_program(assembled->instructions, std::nullopt);
    if (!listed) return refuse("cannot list the target program: " + to_string(listed.error()));
    // Both are stored only after both succeed, so `listing` is set exactly when `program` is. The
    // output code below relies on this.
    program = std::move(*assembled);
    listing = std::move(*listed);
  }

  if (options.json) {
    nlohmann::ordered_json out;
    out["direction"] = options.to_tile ? "to_tile" : "from_tile";
    out["tile"] = options.tile;
    out["request_tile"] = hierarchy->xreq_physical_tile;
    out["tile_address"] = hex(options.tile_address);
    out["host_offset"] = hex(options.host_offset);
    out["bytes"] = options.bytes;
    out["chunks"] = nlohmann::ordered_json::array();
    for (const HostTransferChunk& chunk : *chunks) {
      // A chunk whose packet size cannot be worked out is shown as "none" instead of failing the
      // whole plan.
      const auto size = host_packet_size(chunk.host_offset, chunk.bytes);
      out["chunks"].push_back(
          {{"tile_address", hex(chunk.tile_address)},
           {"host_offset", hex(chunk.host_offset)},
           {"bytes", chunk.bytes},
           {"size", size ? to_string(*size) : "none"},
           {"header", {hex(chunk.header.word0, 8), hex(chunk.header.word1, 8)}}});
    }
    if (program) {
      out["packet_address"] = hex(options.packet_address);
      // This key appears only for from-tile, matching the option that `add_direction` registers.
      if (!options.to_tile) out["command_address"] = hex(options.command_address);
      out["program"] = {{"words", words_json(program->instructions)},
                        {"packet_words", words_json(program->packet_words)},
                        {"event_cycles", listing->event_cycles},
                        {"instructions", listing_json(listing->instructions)}};
    }
    std::cout << out.dump(2) << '\n';
    return 0;
  }

  std::ostringstream text;
  text << what.str() << ", request tile " << hierarchy->xreq_physical_tile << ", " << chunks->size()
       << (chunks->size() == 1 ? " packet\n" : " packets\n");
  text << "packet  tile_address  host_offset    bytes  size   header\n";
  // One row per chunk, numbered from 0 in the order the planner returned them.
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    const HostTransferChunk& chunk = (*chunks)[i];
    const auto size = host_packet_size(chunk.host_offset, chunk.bytes);
    // `snprintf` truncates a row longer than 160 bytes instead of overrunning the buffer.
    char line[160];
    std::snprintf(line, sizeof line, "%6zu  %12s  %11s  %7u  %-5s  %s %s\n", i,
                  hex(chunk.tile_address).c_str(), hex(chunk.host_offset).c_str(), chunk.bytes,
                  size ? to_string(*size).c_str() : "none", hex(chunk.header.word0, 8).c_str(),
                  hex(chunk.header.word1, 8).c_str());
    text << line;
  }
  if (program) {
    text << "\ntarget program, " << program->instructions.size() << " words, "
         << listing->event_cycles << " cycles, packet image at " << hex(options.packet_address)
         << ":\nwords: " << words_text(program->instructions) << '\n'
         << listing->render() << "packet words: " << words_text(program->packet_words) << '\n';
  }
  std::cout << text.str();
  return 0;
}

void add_direction(CLI::App& host, Action& action, const std::string& name,
                   const std::string& description, bool to_tile) {
  // The options live in a shared_ptr because both the subcommand callback and the stored action
  // capture them, and these outlive this function.
  auto options = std::make_shared<HostOptions>();
  options->to_tile = to_tile;
  CLI::App* sub = host.add_subcommand(name, description);
  add_number(*sub, "--tile", options->tile, "Target tile (physical)")->required();
  add_number(*sub, "--tile-address", options->tile_address,
             to_tile ? "Tile address the data lands at, inside the host window 0x50000..0x54000"
                     : "Tile address the data is sent from")
      ->required()
      ->type_name("ADDR");
  add_number(*sub, "--host-offset", options->host_offset, "Offset in host memory")->required();
  add_number(*sub, "--bytes", options->bytes, "Bytes to move")->required();
  sub->add_flag("--program", options->program, "Also assemble the target tile's program");
  add_number(*sub, "--packet-address", options->packet_address,
             "Tile address of the program's packet headers, 8-byte aligned (default 0x54000, "
             "just past the host window)")
      ->type_name("ADDR");
  // `--command-address` exists only for from-tile, because only that program has the closing read
  // that uses it.
  if (!to_tile)
    add_number(*sub, "--command-address", options->command_address,
               "Host-window address the closing zero-byte read aims at (default 0x50000)")
        ->type_name("ADDR");
  sub->add_flag("--json", options->json, "Write JSON");
  // The callback runs only if this subcommand was parsed. It stores the work in `action` instead
  // of running it, so the command runs after parsing is complete. `action` is captured by
  // reference and must outlive the app.
  sub->callback([&action, options] { action = [options] { return run_host(*options); }; });
}

}  // namespace

// `host` on its own is a usage error: one of `to-tile` or `from-tile` must follow.
void add_host_command(CLI::App& app, Action& action) {
  CLI::App* host = app.add_subcommand(
      "host", "Plan a transfer between the host and one tile: its packets and their headers.");
  host->require_subcommand(1);
  add_direction(*host, action, "to-tile", "The host writes into a tile's host window", true);
  add_direction(*host, action, "from-tile", "A tile writes into host memory", false);
}

}  // namespace vessik_exchange::tool
