// Decoder and listing: any words at any base address decode at every offset, list, and render,
// also around addresses inside, before and past the program. Enumerators of any value render.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "vessik_exchange/diagnostics.hpp"
#include "vessik_exchange/exchange_words.hpp"
#include "vessik_exchange/host_exchange.hpp"
#include "vessik_exchange/plans.hpp"
#include "vessik_exchange/row_timing.hpp"

using namespace vessik_exchange;
using namespace vessik_exchange::diagnostic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const bool with_base = in.boolean();
  const std::uint32_t base = in.biased(0x80000);
  const std::uint32_t probe = in.biased(0x80000);
  const std::size_t radius = in.below(6);
  const std::uint8_t enumerator = in.u8();
  // Long enough for every pairing of forms; short enough to keep runs fast.
  const std::vector<std::uint32_t> words = in.words(256);

  // Text forms take any stored value, named or not.
  FUZZ_REQUIRE(!to_string(static_cast<IncomingControlStream>(enumerator)).empty());
  FUZZ_REQUIRE(!to_string(static_cast<SendEncoding>(enumerator)).empty());
  FUZZ_REQUIRE(!to_string(static_cast<ReceiveEventKind>(enumerator)).empty());
  FUZZ_REQUIRE(!to_string(static_cast<ReceiveMode>(enumerator)).empty());
  FUZZ_REQUIRE(!to_string(static_cast<TransferKind>(enumerator)).empty());
  FUZZ_REQUIRE(!to_string(static_cast<HostPacketSize>(enumerator)).empty());

  std::optional<std::string> first_error;
  for (std::size_t offset = 0; offset < words.size(); ++offset) {
    const auto decoded = decode_operation(words, offset);
    if (!decoded) {
      // Only a SENDPICP first word in the last place lacks the word it needs.
      FUZZ_REQUIRE(offset + 1 == words.size() && is_send_control_pair(words[offset]));
      continue;
    }
    FUZZ_REQUIRE(decoded->consumed == 1 || decoded->consumed == 2);
    FUZZ_REQUIRE(offset + decoded->consumed <= words.size());
    // An exchange word occupies exactly its advance.
    if (const std::uint32_t advance = instruction_advance(words[offset]); advance != 0)
      FUZZ_REQUIRE(decoded->cycles == advance);
  }
  // Past the end is refused, not read.
  FUZZ_REQUIRE(!decode_operation(words, words.size()));
  FUZZ_REQUIRE(!decode_operation(words, words.size() + probe));

  const std::optional<std::uint32_t> base_address =
      with_base ? std::optional<std::uint32_t>(base) : std::nullopt;
  const auto listing = diagnose_plan_program(words, base_address);
  if (!listing) return 0;
  FUZZ_REQUIRE(listing->row_words == words.size());
  std::uint32_t clock = 0;
  std::size_t next_word = 0;
  for (const DecodedPlanInstruction& instruction : listing->instructions) {
    // Instructions follow each other without gap, in words and in cycles.
    FUZZ_REQUIRE(instruction.word_offset == next_word);
    FUZZ_REQUIRE(instruction.start_cycle == clock);
    FUZZ_REQUIRE(instruction.end_cycle >= instruction.start_cycle);
    FUZZ_REQUIRE(instruction.address.has_value() == with_base);
    if (instruction.address)
      FUZZ_REQUIRE(*instruction.address == base + 4 * instruction.word_offset);
    const auto decoded = decode_operation(words, instruction.word_offset);
    FUZZ_REQUIRE(decoded && decoded->operation == instruction.operation);
    FUZZ_REQUIRE(instruction.end_cycle - instruction.start_cycle == decoded->cycles);
    clock = instruction.end_cycle;
    next_word += decoded->consumed;
  }
  FUZZ_REQUIRE(next_word == words.size());
  FUZZ_REQUIRE(listing->event_cycles == clock);

  const std::string text = listing->render();
  FUZZ_REQUIRE(words.empty() == text.empty());
  (void)listing->render_around_address(probe, radius);
  (void)listing->render_around_address(base, radius);
  (void)listing->render_around_address(base + 4 * static_cast<std::uint32_t>(words.size()), radius);
  (void)to_string(*listing);
  return 0;
}
