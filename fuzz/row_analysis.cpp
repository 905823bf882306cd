// Row analysis: any nine-word rows through the timing analyses, preparation, patching, time
// shifting, address grouping and normalisation. A row that lists keeps listing after every
// edit that succeeds, and the analyses agree with each other.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "vessik_exchange/diagnostics.hpp"
#include "vessik_exchange/exchange_words.hpp"
#include "vessik_exchange/plans.hpp"
#include "vessik_exchange/row_timing.hpp"
#include "vessik_exchange/scalar_words.hpp"
#include "vessik_exchange/tile_schedule.hpp"
#include "vessik_exchange/topology.hpp"
#include "vessik_exchange/validation.hpp"

using namespace vessik_exchange;

namespace {

/// Row words in a shape the analyses accept often: an entry, a handful of exchange words taken
/// from a small alphabet or raw, a return and zeros.
PlanRow draw_row(fuzz::FuzzInput& in) {
  PlanRow row{};
  if (in.boolean()) {
    for (std::uint32_t& word : row) word = in.u32();
    return row;
  }
  row[0] = in.u8() < 240 ? SYNC_ENTRY : in.u32();
  const std::size_t body = 1 + in.below(7);
  for (std::size_t i = 1; i <= body; ++i) {
    const std::uint32_t operand = in.u32();
    switch (in.below(9)) {
      case 0:
        row[i] = delay(operand & 0x3FF);
        break;
      case 1:
        row[i] = delay_pic(operand, operand >> 7, operand >> 8);
        break;
      case 2:
        row[i] = delay_xpic(operand & 0x3F, operand >> 12,
                            in.boolean() ? TILE_MUX_EXCHANGE : operand >> 14);
        break;
      case 3:
        row[i] = SEND_OPCODE | (operand & 0x07FFFFFFu);
        break;
      case 4:
        row[i] = send_off(operand & 0xFFF, operand >> 12, operand >> 15);
        break;
      case 5:
        row[i] = 0xF0000000u | (operand & 0x0FFFFFFFu);
        break;
      case 6:
        row[i] = 0x70100000u | (operand & 0x07EFFFFFu);
        break;
      case 7:
        row[i] = RET_WORD;
        break;
      default:
        row[i] = operand;
        break;
    }
  }
  if (body + 1 < row.size()) row[body + 1] = RET_WORD;
  return row;
}

/// Cycles of a row's words up to and with its first return word.
/// The return is the first RET that starts an instruction; a SENDPICP's second word is data.
Result<std::uint32_t> cycles_to_return(const PlanRow& row) {
  std::size_t end = row.size();
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i] == RET_WORD) {
      end = i + 1;
      break;
    }
    if (is_send_control_pair(row[i])) ++i;
  }
  return plan_event_cycles(std::span<const std::uint32_t>(row.data(), end));
}

bool lists(std::span<const std::uint32_t> row) {
  return diagnostic::diagnose_plan_program(row, 0x60000).has_value();
}

void check_receive_timing(const PlanRow& row, std::uint32_t offset, std::uint32_t shift) {
  const auto timing = receive_row_timing(row, offset);
  if (!timing) return;
  for (const ReceiveEvent& event : timing->events) {
    FUZZ_REQUIRE(event.cycles >= offset && event.cycles <= timing->horizon_cycles);
    FUZZ_REQUIRE(event.kind != ReceiveEventKind::OutgoingBase);
  }
  // Shifting the analysis is analysing the shifted row.
  const auto shifted = receive_row_timing_from_base(*timing, shift);
  const std::uint64_t later = std::uint64_t{offset} + shift;
  if (later <= 0xFFFFFFFFu) {
    const auto direct = receive_row_timing(row, static_cast<std::uint32_t>(later));
    FUZZ_REQUIRE(shifted.has_value() == direct.has_value());
    if (shifted) FUZZ_REQUIRE(*shifted == *direct);
  }
}

void check_sender_timing(const PlanRow& row, std::uint32_t offset) {
  const auto timing = scheduled_sender_timing(row, offset);
  if (!timing) return;
  FUZZ_REQUIRE(timing->payload_start >= offset);
  FUZZ_REQUIRE(timing->payload_start <= timing->payload_end);
  FUZZ_REQUIRE(timing->payload_end <= timing->horizon);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const PlanRow sender = draw_row(in);
  const PlanRow receiver = draw_row(in);
  const std::uint32_t offset = in.biased(5000);
  const std::uint32_t shift = in.biased(5000);
  const std::uint32_t address = in.biased(0x100000);
  const std::uint32_t cycles = in.biased(0x200000);
  const auto control = static_cast<std::uint8_t>(in.below(9));
  const std::uint16_t source = in.u16();
  const std::uint32_t route_count = in.biased(5000);
  const std::uint32_t switch_end = in.biased(5000);

  for (const PlanRow& row : {sender, receiver}) {
    const bool row_lists = lists(row);
    check_receive_timing(row, offset, shift);
    check_sender_timing(row, offset);
    const auto horizon = cycles_to_return(row);

    PlanRow edited = row;
    if (patch_sender_address(edited, address)) FUZZ_REQUIRE(!row_lists || lists(edited));
    edited = row;
    if (patch_receiver_address(edited, address)) FUZZ_REQUIRE(!row_lists || lists(edited));
    edited = row;
    if (set_sender_control(edited, control)) FUZZ_REQUIRE(!row_lists || lists(edited));
    edited = row;
    if (offset_plan(edited, cycles)) {
      FUZZ_REQUIRE(!row_lists || lists(edited));
      // The shift adds exactly its cycles to the row up to its return; the words after the
      // return are never run, and the shift's delays take their place.
      const auto shifted_horizon = cycles_to_return(edited);
      if (horizon && shifted_horizon && std::uint64_t{*horizon} + cycles <= 0xFFFFFFFFu)
        FUZZ_REQUIRE(*shifted_horizon == *horizon + cycles);
    } else {
      FUZZ_REQUIRE(edited == row);
    }
    // The finalised row drops the patch index and keeps the rest, which lists whatever it held.
    if (const auto finalized = finalize_point_receiver(row, source))
      FUZZ_REQUIRE(lists(*finalized));

    if (const auto groups = sender_address_instruction_groups(row)) {
      for (const SenderAddressGroup& group : *groups) {
        FUZZ_REQUIRE(!group.empty() && group.front().second == 0);
        for (const auto& [index, delta] : group) {
          FUZZ_REQUIRE(index < row.size());
          FUZZ_REQUIRE(is_send(row[index]) || is_send_control_pair(row[index]));
        }
      }
    }
    const std::vector<std::uint32_t> normalized = normalized_exchange_address_words(row);
    FUZZ_REQUIRE(normalized.size() == row.size());
    FUZZ_REQUIRE(normalized_exchange_address_words(normalized) == normalized);
    FUZZ_REQUIRE(!row_lists || lists(normalized));
  }

  // Both rows on one tile as analysed, the sender at `offset` and the receiver at `shift`: a
  // program the encoder accepts matches its schedule.
  const auto send = scheduled_sender_timing(sender, offset);
  const auto receive = receive_row_timing(receiver, shift);
  if (send && receive) {
    std::vector<ReceiveEvent> events = receive->events;
    std::ranges::stable_sort(events, {}, &ReceiveEvent::cycles);
    const ScheduledSenderRow placed{sender, send->payload_start, send->payload_end};
    const auto schedule = TileProgramSchedule::from_parts(
        std::span(&placed, 1), events, std::max(send->horizon, receive->horizon_cycles));
    if (schedule) {
      if (const auto words = schedule->finish())
        FUZZ_REQUIRE(diagnostic::validate_tile_program(0, *schedule, *words).has_value());
      // A base switch the schedule accepts encodes as any other event, or is refused there.
      TileProgramSchedule switched = *schedule;
      const auto write = encode_put_special_m(0xA7, static_cast<std::uint8_t>(source & 15u));
      const std::string before = to_string(switched);
      if (write && switched.insert_base_switch(switch_end, *write)) {
        if (const auto words = switched.finish())
          FUZZ_REQUIRE(diagnostic::validate_tile_program(0, switched, *words).has_value());
      } else {
        FUZZ_REQUIRE(to_string(switched) == before);
      }
    }
  }

  // Drawn rows under a planned route: either refused, or analysed exactly as the rows alone.
  const std::array<std::uint16_t, 1> one{1};
  static const Topology topology = Topology::arvel();
  MulticastPlan plan = *topology.multicast(0, one, std::clamp(route_count, 1u, 4148u), 0);
  plan.sender = sender;
  plan.receivers = {receiver};
  const auto prepared = plan.prepare();
  FUZZ_REQUIRE(!MulticastPlan(sender, {receiver}).prepare());
  if (prepared) {
    FUZZ_REQUIRE(prepared->rows() == plan);
    FUZZ_REQUIRE(!lists(sender) || lists(prepared->rows().sender));
    FUZZ_REQUIRE(prepared->receivers().size() == 1);
    const auto sender_timing = scheduled_sender_timing(sender, 0);
    FUZZ_REQUIRE(sender_timing && *sender_timing == prepared->sender());
    const auto receiver_timing = receive_row_timing(receiver, 0);
    FUZZ_REQUIRE(receiver_timing && *receiver_timing == prepared->receivers()[0]);
    FUZZ_REQUIRE(prepared->sender().payload_end - prepared->sender().payload_start ==
                 prepared->route().count());
    const auto moved = MulticastPlan(plan).prepare();
    FUZZ_REQUIRE(moved && moved->sender() == prepared->sender() &&
                 moved->receivers() == prepared->receivers());
  }
  return 0;
}
