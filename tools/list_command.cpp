// list: a program's words to its listing with cycles.
#include <algorithm>
#include <iostream>
#include <memory>

#include "commands.hpp"
#include "input.hpp"
#include "vessik_exchange/diagnostics.hpp"

namespace vessik_exchange::tool {
namespace {

inline constexpr std::size_t DEFAULT_RADIUS = 4;

// The values of `list`. An input of "-" means standard input. `around` and `radius` matter only
// with a base, because without one the instructions carry no addresses.
struct ListOptions {
  std::string input = "-";
  bool binary = false;
  std::optional<std::uint32_t> base;
  std::optional<std::uint32_t> around;
  std::size_t radius = DEFAULT_RADIUS;
  bool json = false;
};

/// The instruction `render_around_address` centres on: the one covering `address`, else the
/// first one after it, else the last.
std::size_t centre_of(std::span<const diagnostic::DecodedPlanInstruction> instructions,
                      std::uint32_t address) {
  // The first pass looks for the instruction that covers the address. A PicPair send spans 8 bytes
  // and any other instruction 4. For example, a PicPair at 0x100 covers 0x100 to 0x107, so an
  // address of 0x104 selects it.
  for (std::size_t i = 0; i < instructions.size(); ++i) {
    const auto& instruction = instructions[i];
    const auto* send = instruction.operation.get_if<diagnostic::PlanOperation::Send>();
    const std::uint32_t bytes =
        send != nullptr && send->encoding == diagnostic::SendEncoding::PicPair ? 8 : 4;
    // Instructions without an address never match. The subtraction runs only when the address is
    // not below the instruction's start, so it cannot wrap.
    if (instruction.address && *instruction.address <= address &&
        address - *instruction.address < bytes)
      return i;
  }
  // This relies on the addressed instructions being in ascending address order. It finds the first
  // one that does not start below the address.
  const auto after = std::ranges::partition_point(instructions, [&](const auto& instruction) {
    return instruction.address && *instruction.address < address;
  });
  const auto index = static_cast<std::size_t>(after - instructions.begin());
  // An address past every instruction selects the last one. An empty span gives 0, which the
  // caller avoids by checking for emptiness first.
  return instructions.empty() ? 0 : std::min(index, instructions.size() - 1);
}

// Reads the input, decodes it as binary or text words, lists it from the optional base, and prints
// either the rendered listing or JSON. For JSON with `--around`, the window is cut here.
int run_list(const ListOptions& options) {
  const auto bytes = read_input(options.input);
  if (!bytes) return refuse(bytes.error());
  const auto words = options.binary ? binary_words(*bytes) : parse_words(*bytes);
  if (!words)
    return refuse((options.input == "-" ? std::string("standard input") : options.input) + ": " +
                  words.error());
  const auto listing = diagnostic::diagnose_plan_program(*words, options.base);
  if (!listing) return refuse("cannot list the program: " + to_string(listing.error()));

  // The text form leaves windowing to `render_around_address`. The JSON form below rebuilds the
  // same window with `centre_of`.
  if (!options.json) {
    std::cout << (options.around ? listing->render_around_address(*options.around, options.radius)
                                 : listing->render());
    return 0;
  }
  nlohmann::ordered_json out;
  out["row_words"] = listing->row_words;
  out["event_cycles"] = listing->event_cycles;
  std::span<const diagnostic::DecodedPlanInstruction> shown = listing->instructions;
  std::optional<std::size_t> selected;
  if (options.around && !shown.empty()) {
    const std::size_t centre = centre_of(shown, *options.around);
    // The window start stops at 0: with a centre of 2 and a radius of 4, the first shown
    // instruction is 0.
    const std::size_t first = centre - std::min(centre, options.radius);
    // With 10 instructions, a centre of 8 and a radius of 4, the last index is clamped to 9. The
    // span then covers 4 to 9, and `selected` is 4.
    const std::size_t last =
        std::min(shown.size() - 1, centre + std::min(options.radius, shown.size()));
    shown = shown.subspan(first, last - first + 1);
    // `selected` is relative to the cut span, not to the whole listing.
    selected = centre - first;
    out["around"] = hex(*options.around);
    out["radius"] = options.radius;
  }
  out["instructions"] = listing_json(shown, selected);
  std::cout << out.dump(2) << '\n';
  return 0;
}

}  // namespace

void add_list_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<ListOptions>();
  CLI::App* list = app.add_subcommand(
      "list",
      "List a program's words with the cycles of every instruction.\n"
      "Words are 0x hex or decimal, separated by white space or commas; # starts a comment.");
  list->add_option("file", options->input, "Program file, or - for standard input")
      ->type_name("FILE");
  list->add_flag("--binary", options->binary, "Read little-endian 32-bit words");
  add_number(*list, "--base", options->base, "Byte address of the first word")->type_name("ADDR");
  CLI::Option* around = add_number(*list, "--around", options->around,
                                   "Show only the instructions around this byte address");
  around->type_name("ADDR");
  // `--around` needs `--base` because instruction addresses exist only when a base is given.
  around->needs("--base");
  add_number(*list, "--radius", options->radius,
             "Instructions shown on each side with --around (default 4)")
      ->needs(around);
  list->add_flag("--json", options->json, "Write JSON");
  // As with the other commands, parsing only stores the action, and main runs it afterwards.
  list->callback([&action, options] { action = [options] { return run_list(*options); }; });
}

}  // namespace vessik_exchange::tool
