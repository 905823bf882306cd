// Phase files: arbitrary bytes, and in a fuzzer build JSON-shaped mutations of them, go through
// the tool's phase file reader. A refused file says where and why; an accepted one writes back
// to a text that reads back equal; a small accepted phase builds or is refused with a step
// in range, and a built one writes programs JSON that parses.
#include "phase_file.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_input.hpp"
#include "vessik_exchange/phase.hpp"

using namespace vessik_exchange;

namespace {

// Building a phase places on the whole chip and encodes all its tiles, so only small phases
// are built; the reader itself sees every input.
constexpr std::size_t MAX_BUILT_STEPS = 6;
constexpr std::uint32_t MAX_BUILT_COUNT = 512;
constexpr std::uint32_t MAX_BUILT_NOT_BEFORE = 1u << 14;
constexpr std::uint64_t MAX_BUILT_BUDGET = 1u << 20;

bool small_enough_to_build(const tool::PhaseFile& file) {
  if (file.steps.size() > MAX_BUILT_STEPS) return false;
  return std::ranges::all_of(file.steps, [](const PhaseStep& step) {
    const auto* transfer = std::get_if<TransferStep>(&step);
    return transfer == nullptr ||
           (transfer->count <= MAX_BUILT_COUNT && transfer->not_before <= MAX_BUILT_NOT_BEFORE);
  });
}

void check_build(const tool::PhaseFile& file) {
  const auto topology = tool::topology_named(file.topology);
  FUZZ_REQUIRE(topology.has_value());
  PhaseOptions options = file.options();
  options.finish_threads = 1;
  options.validation_budget =
      std::min(options.validation_budget.value_or(MAX_BUILT_BUDGET), MAX_BUILT_BUDGET);
  const auto phase = build_phase(*topology, file.steps, options);
  if (!phase) {
    FUZZ_REQUIRE(phase.error().step < file.steps.size());
    FUZZ_REQUIRE(!to_string(phase.error()).empty());
    return;
  }
  FUZZ_REQUIRE(phase->steps.size() == file.steps.size());
  const std::string programs = tool::format_phase_programs(*topology, file, *phase);
  FUZZ_REQUIRE(nlohmann::json::accept(programs));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto file = tool::parse_phase_file(text);
  if (!file) {
    FUZZ_REQUIRE(!file.error().message.empty());
    return 0;
  }
  const auto again = tool::parse_phase_file(tool::format_phase_file(*file));
  FUZZ_REQUIRE(again.has_value());
  FUZZ_REQUIRE(*again == *file);
  if (small_enough_to_build(*file)) check_build(*file);
  return 0;
}

#ifdef VESSIK_EXCHANGE_LIBFUZZER
// JSON-shaped mutations: an input that parses as JSON has one of its values changed, removed or
// duplicated, so that the fuzzer spends its time on well-formed files with wrong contents rather
// than on syntax errors. Anything else, and one mutation in four, goes to libFuzzer's own.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

using Json = nlohmann::json;

/// Edge values of the fields a phase file holds: tile numbers, counts, addresses, cycles.
Json edge_value(fuzz::FuzzInput& in) {
  static constexpr std::uint64_t EDGES[] = {
      0,       1,       2,       3,          4,          7,          8,          63,    64,
      65,      255,     256,     1471,       1472,       4095,       4096,       65535, 65536,
      0x3FFFF, 0x40000, 0x50000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000};
  switch (in.below(6)) {
    case 0:
      return EDGES[in.below(std::size(EDGES))];
    case 1:
      return -static_cast<std::int64_t>(in.below(3));
    case 2:
      return in.boolean();
    case 3:
      return nullptr;
    case 4: {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%x",
                    static_cast<unsigned>(EDGES[in.below(std::size(EDGES) - 1)]));
      return hex;
    }
    default:
      return in.u32() % 2048;
  }
}

/// The node reached by walking `steps` random children down from `node`.
Json* pick_node(Json& node, fuzz::FuzzInput& in, unsigned steps) {
  Json* at = &node;
  for (unsigned i = 0; i < steps && at->is_structured() && !at->empty(); ++i) {
    const std::size_t index = in.below(static_cast<std::uint32_t>(at->size()));
    if (at->is_array()) {
      at = &(*at)[index];
    } else {
      auto it = at->begin();
      std::advance(it, static_cast<std::ptrdiff_t>(index));
      at = &it.value();
    }
  }
  return at;
}

void mutate_json(Json& doc, fuzz::FuzzInput& in) {
  Json* node = pick_node(doc, in, in.below(6));
  switch (in.below(5)) {
    case 0:  // a new value of any type
      *node = edge_value(in);
      break;
    case 1:  // drop a member or element
      if (node->is_object() && !node->empty()) {
        auto it = node->begin();
        std::advance(
            it, static_cast<std::ptrdiff_t>(in.below(static_cast<std::uint32_t>(node->size()))));
        node->erase(it);
      } else if (node->is_array() && !node->empty()) {
        node->erase(in.below(static_cast<std::uint32_t>(node->size())));
      }
      break;
    case 2:  // repeat an element, as longer receiver lists and step lists do
      if (node->is_array() && !node->empty()) {
        const Json copy = (*node)[in.below(static_cast<std::uint32_t>(node->size()))];
        node->push_back(copy);
      }
      break;
    case 3:  // a number nudged by a little
      if (node->is_number_unsigned())
        *node = node->get<std::uint64_t>() + in.below(3) - 1;
      else
        *node = edge_value(in);
      break;
    default:  // a member under a name the reader knows somewhere else, or does not know
      if (node->is_object()) {
        static constexpr const char* KEYS[] = {"topology",
                                               "options",
                                               "steps",
                                               "multicast",
                                               "point_to_point",
                                               "paired",
                                               "base_switch",
                                               "source",
                                               "receivers",
                                               "receiver",
                                               "words",
                                               "items",
                                               "send_address",
                                               "receive_addresses",
                                               "receive_address",
                                               "not_before",
                                               "reserved",
                                               "tile",
                                               "register",
                                               "defer_validation",
                                               "validation_budget",
                                               "x"};
        (*node)[KEYS[in.below(std::size(KEYS))]] = edge_value(in);
      }
      break;
  }
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
  Json doc = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || seed % 4 == 0) return LLVMFuzzerMutate(data, size, max_size);
  // The choices come from libFuzzer's seed, spread by splitmix64.
  std::uint8_t choices[64];
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < sizeof choices; i += 8) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    std::memcpy(choices + i, &z, 8);
  }
  fuzz::FuzzInput in(choices, sizeof choices);
  mutate_json(doc, in);
  const std::string text = doc.dump();
  if (text.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::memcpy(data, text.data(), text.size());
  return text.size();
}
#endif
