// The exchange model: arrivals of single transfers stated by hand, faults of hand-written
// programs, delivery of built phases, and mutations of good programs that it must catch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support.hpp"
#include "vessik_exchange/vessik_exchange.hpp"

namespace vessik_exchange {
namespace {

using testing_support::arvel;
using testing_support::multicast;
using Programs = std::vector<std::optional<std::vector<std::uint32_t>>>;

// Return word that ends each hand-written program; the malformed cases show that a program without
// it is refused.
constexpr std::uint32_t RET = 0x43A00000;

// Renders every fault, then every delivery difference, one per line, for failure messages.
std::string describe(const DeliveryReport& report) {
  std::string text;
  for (const auto& fault : report.faults) text += to_string(fault) + "\n";
  for (const auto& difference : report.differences) text += to_string(difference) + "\n";
  return text;
}

// Runs check_delivery on the arvel topology. If it refuses, the failure is recorded and an empty
// report is returned, so the caller's own expectations still run.
DeliveryReport checked(const std::vector<PhaseStep>& steps, const Programs& programs) {
  auto report = check_delivery(arvel(), steps, programs);
  EXPECT_TRUE(report) << to_string(report.error());
  return report ? *report : DeliveryReport{};
}

// Builds a phase with one finish thread; on refusal it records the failure and returns an empty
// Phase.
Phase built(const std::vector<PhaseStep>& steps) {
  const auto phase = build_phase(arvel(), steps, {.finish_threads = 1});
  EXPECT_TRUE(phase) << to_string(phase.error());
  return phase ? *phase : Phase{};
}

// One transfer placed alone: each receiver stores the whole source range at the cycle its row
// sets the pointer (the mux selection plus 52 and twice the receiver's physical row).
TEST(ExchangeSimulation, SingleTransfersArriveWhereAndWhenTheirRowsSay) {
  // A transfer built and checked alone, with its expected arrivals in order.
  struct Case {
    std::string name;
    TransferStep step;
    std::vector<Arrival> arrivals;
  };
  // Worked check: the point-to-point row selects at 113 in physical row 0, so words arrive at 113
  // + 52 = 165, and the multicast rows select at 1, giving 53. Bytes are count times item size: 3
  // × 4 = 12, 64 × 4 = 256, and 64 × 8 = 512 for the paired kind.
  const std::vector<Case> cases{
      {"point-to-point 0 to 1286",
       {.kind = TransferKind::PointToPoint,
        .source = 0,
        .receivers = {1286},
        .count = 3,
        .send_address = 0x40000,
        .receive_addresses = {0x60000}},
       // Selection at 113, physical row 0.
       {{1286, 0x60000, 12, 4, 165, WordOrigin{0, 0x40000, std::nullopt}}}},
      {"multicast 0 to 274 and 1286",
       {.kind = TransferKind::Multicast,
        .source = 0,
        .receivers = {274, 1286},
        .count = 64,
        .send_address = 0x40000,
        .receive_addresses = {0x50000, 0x50000}},
       // Both select at cycle 1 and sit in physical row 0.
       {{274, 0x50000, 256, 4, 53, WordOrigin{0, 0x40000, std::nullopt}},
        {1286, 0x50000, 256, 4, 53, WordOrigin{0, 0x40000, std::nullopt}}}},
      {"paired 0 to 2 and 3",
       {.kind = TransferKind::Paired64,
        .source = 0,
        .receivers = {2, 3},
        .count = 64,
        .send_address = 0x50000,
        .receive_addresses = {0x60000, 0x68000}},
       // The pair's pointer is written at 56 on both tiles.
       {{2, 0x60000, 512, 8, 56, WordOrigin{0, 0x50000, std::nullopt}},
        {3, 0x68000, 512, 8, 56, WordOrigin{0, 0x50000, std::nullopt}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PhaseStep> steps{c.step};
    const Phase phase = built(steps);
    // The programs come from the built phase and are checked against the same steps that built it.
    const DeliveryReport report = checked(steps, phase.programs.programs);
    EXPECT_TRUE(report.delivered()) << describe(report);
    EXPECT_EQ(report.simulation.arrivals(), c.arrivals);
    // Each sent word must be stored once on every receiver, so stored words equal sent words times
    // the receiver count.
    EXPECT_EQ(report.simulation.words_stored(), report.simulation.words_sent() * c.arrivals.size());
  }
}

// Tile 0 (physical 0) sends four words from 0x400 at cycles 100 to 103; they reach logical tile
// 2 (physical 64, time to mux -31) at cycles 70 to 73 and are stored from cycle 124.
const std::vector<std::uint32_t> HAND_SENDER{delay(99), *encode_send(3, 3, 0x100), RET};
// Each delay(n) advances n + 1 cycles, as delay(99) placing the SEND at cycle 100 shows; the
// receiver's delays line its mux up with the arrivals at 70 to 73.
const std::vector<std::uint32_t> HAND_RECEIVER{delay_xpic(69, 0, 0),
                                               delay_xpic(3, 0, TILE_MUX_EXCHANGE),
                                               delay_pic(49, 0, 0x14000), delay(9), RET};

// Four tiles, with programs only on tiles 0 and 2; an empty optional means the tile runs nothing.
Programs hand_programs(std::vector<std::uint32_t> sender, std::vector<std::uint32_t> receiver) {
  Programs programs(4);
  programs[0] = std::move(sender);
  programs[2] = std::move(receiver);
  return programs;
}

TEST(ExchangeSimulation, HandWrittenProgramsDeliverOrReportTheirFault) {
  const ExchangeSimulation clean =
      *simulate_exchange(arvel(), hand_programs(HAND_SENDER, HAND_RECEIVER));
  EXPECT_TRUE(clean.faults().empty()) << to_string(clean);
  // The single arrival: 16 bytes, four words of 4, stored at 0x50000 on tile 2 from cycle 124,
  // traced to tile 0's address 0x400.
  EXPECT_EQ(clean.arrivals(),
            (std::vector<Arrival>{{2, 0x50000, 16, 4, 124, WordOrigin{0, 0x400, std::nullopt}}}));

  struct Case {
    std::string name;
    std::vector<std::uint32_t> sender;
    std::vector<std::uint32_t> receiver;
    SimulationFault expected;
  };
  // Copies the good receiver with one word replaced, so each case changes exactly one thing.
  const auto receiver_with = [](std::size_t index, std::uint32_t word) {
    auto words = HAND_RECEIVER;
    words[index] = word;
    return words;
  };
  // 8192 of the longest delays end one cycle past the last 32-bit cycle.
  std::vector<std::uint32_t> past_the_cycle_range(8192, delay(0x7FFFF));
  // Worked check: each delay(0x7FFFF) spans 0x80000 cycles, so the 8192nd starts at cycle 8191 ×
  // 0x80000 from byte 8191 × 4, and its end no longer fits in 32 bits.
  past_the_cycle_range.push_back(RET);
  // In the last case the sender's four words run from cycle 100 to 103, so the absent return is
  // reported at cycle 104 and byte 8, just past the SEND.
  const std::vector<Case> cases{
      {"mux selects a tile that sends nothing",
       HAND_SENDER,
       receiver_with(0, delay_xpic(69, 0, 5)),
       {SimulationFaultKind::UnstoredItem, 0, 100, 0x400}},
      {"mux opens a cycle early",
       HAND_SENDER,
       receiver_with(0, delay_xpic(68, 0, 0)),
       {SimulationFaultKind::IdleSource, 2, 123, 0x50000}},
      {"no pointer",
       HAND_SENDER,
       receiver_with(2, delay_pic(49, 1, 0)),
       {SimulationFaultKind::NoPointer, 2, 124, std::nullopt}},
      {"program ends before its receive",
       HAND_SENDER,
       receiver_with(2, RET),
       {SimulationFaultKind::ProgramEnded, 2, 124, std::nullopt}},
      {"sync in a phase program",
       {0x41800003, delay(99), *encode_send(3, 3, 0x100), RET},
       HAND_RECEIVER,
       {SimulationFaultKind::UnsupportedInstruction, 0, 0, 0}},
      {"send towards the other direction",
       {delay(99), *encode_send(3, 2, 0x100), RET},
       HAND_RECEIVER,
       {SimulationFaultKind::UnstoredItem, 0, 100, 0x400}},
      {"program past the 32-bit cycle range",
       past_the_cycle_range,
       HAND_RECEIVER,
       {SimulationFaultKind::UnsupportedInstruction, 0, 8191 * 0x80000U, 8191 * 4}},
      {"program without return",
       {delay(99), *encode_send(3, 3, 0x100)},
       HAND_RECEIVER,
       {SimulationFaultKind::UnsupportedInstruction, 0, 104, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto simulation = simulate_exchange(arvel(), hand_programs(c.sender, c.receiver));
    ASSERT_TRUE(simulation);
    // The expected fault only has to be among those reported; a broken program may cause others
    // too.
    EXPECT_NE(std::ranges::find(simulation->faults(), c.expected), simulation->faults().end())
        << to_string(*simulation);
  }
}

TEST(ExchangeSimulation, PairPartnerSendingDuringAWideSendCollides) {
  const std::vector<PhaseStep> steps{TransferStep{.kind = TransferKind::Paired64,
                                                  .source = 0,
                                                  .receivers = {2, 3},
                                                  .count = 64,
                                                  .send_address = 0x40000,
                                                  .receive_addresses = {0x60000, 0x60000}}};
  Programs programs = built(steps).programs.programs;
  // Logical tile 1 is physical 2, the partner of the sender; it sends one word at cycle 40.
  programs[1] = std::vector<std::uint32_t>{delay(39), *encode_send(0, 1, 0), RET};
  // The built pair plus the partner's extra send still runs; the collision is reported as a fault,
  // not as a refusal.
  const DeliveryReport report = checked(steps, programs);
  EXPECT_TRUE(std::ranges::any_of(report.faults, [](const SimulationFault& fault) {
    // delay(39) puts the partner's SEND at cycle 40, during the 64-item paired send.
    return fault.kind == SimulationFaultKind::LaneCollision && fault.tile == 1 && fault.cycle == 40;
  })) << describe(report);
}

TEST(ExchangeSimulation, ProgramsOutsideTheTopologyAreRefused) {
  // One program more than the topology has tiles: the extra one's index, tile_count, is reported,
  // showing that arvel has 1472 tiles.
  Programs programs(arvel().tile_count() + 1);
  programs.back() = std::vector<std::uint32_t>{RET};
  EXPECT_EQ(simulate_exchange(arvel(), programs).error(), ExchangeError::tile(1472));
  const std::vector<PhaseStep> steps{multicast(0, {1, 1500}, 4)};
  // Even with no programs at all, the out-of-range receiver in the steps is what gets reported.
  EXPECT_EQ(check_delivery(arvel(), steps, Programs{}).error(), ExchangeError::tile(1500));
}

TEST(CheckDelivery, ReportsRangesThatStepsAskForAndNothingArrivedIn) {
  const std::vector<PhaseStep> steps{multicast(0, {274}, 16)};
  const Phase phase = built(steps);
  // The same programs against steps that ask for more, elsewhere, or less.
  const std::vector<PhaseStep> more{multicast(0, {274, 1286}, 16)};
  const DeliveryReport missing = checked(more, phase.programs.programs);
  ASSERT_EQ(missing.differences.size(), 1U) << describe(missing);
  EXPECT_EQ(missing.differences[0].kind, DeliveryDifferenceKind::Missing);
  EXPECT_EQ(missing.differences[0].tile, 1286);
  // 64 bytes: the 16 words of 4 that tile 1286 expected.
  EXPECT_EQ(missing.differences[0].bytes, 64U);

  std::vector<PhaseStep> elsewhere = steps;
  std::get<TransferStep>(elsewhere[0]).send_address = 0x100;
  const DeliveryReport wrong = checked(elsewhere, phase.programs.programs);
  ASSERT_EQ(wrong.differences.size(), 1U) << describe(wrong);
  EXPECT_EQ(wrong.differences[0].kind, DeliveryDifferenceKind::WrongData);
  // Data still arrives, but its origin differs from the moved send address, so the range is
  // reported as wrong rather than missing.
  EXPECT_EQ(wrong.differences[0].actual, (WordOrigin{0, 0, std::nullopt}));

  // With no steps at all, no step names the range the programs write, which gives one
  // UnnamedMemory fault at 0x50000.
  const DeliveryReport unnamed = checked({}, phase.programs.programs);
  ASSERT_EQ(unnamed.faults.size(), 1U) << describe(unnamed);
  EXPECT_EQ(unnamed.faults[0].kind, SimulationFaultKind::UnnamedMemory);
  EXPECT_EQ(unnamed.faults[0].address, 0x50000U);
}

/// A phase of every transfer kind, base switches between sends, loopback and long transfers.
std::vector<PhaseStep> mixed_steps() {
  // Seven steps: six transfers, which the delivery test counts, and one base switch on tile 5
  // between its two sends. Tile 900 also sends back to tile 5, and the multicast from 0 to 0 is a
  // loopback.
  return {
      TransferStep{.kind = TransferKind::PointToPoint,
                   .source = 5,
                   .receivers = {900},
                   .count = 70,
                   .send_address = 0x1000,
                   .receive_addresses = {0x70000}},
      multicast(0, {0, 274}, 40),
      TransferStep{.kind = TransferKind::Paired64,
                   .source = 8,
                   .receivers = {100, 101},
                   .count = 33,
                   .send_address = 0x2000,
                   .receive_addresses = {0x78000, 0x78000}},
      BaseSwitchStep{.tile = 5, .source_register = 6},
      TransferStep{.kind = TransferKind::Multicast,
                   .source = 5,
                   .receivers = {900, 901, 46},
                   .count = 200,
                   .send_address = 0x3000,
                   .receive_addresses = {0x70118, 0x71000, 0x72000}},
      TransferStep{.kind = TransferKind::Paired64,
                   .source = 46,
                   .receivers = {100, 101},
                   .count = 16,
                   .send_address = 0x800,
                   .receive_addresses = {0x78108, 0x78108}},
      multicast(900, {5}, 2),
  };
}

TEST(CheckDelivery, BuiltPhasesDeliverEverything) {
  const auto steps = mixed_steps();
  // Deferred and immediate validation must both yield programs that deliver.
  for (const bool defer : {false, true}) {
    const auto phase =
        build_phase(arvel(), steps, {.defer_validation = defer, .finish_threads = 1});
    ASSERT_TRUE(phase) << to_string(phase.error());
    const DeliveryReport report = checked(steps, phase->programs.programs);
    EXPECT_TRUE(report.delivered()) << describe(report);
    EXPECT_EQ(report.transfers_checked, 6U);
  }
}

// Random phases over a corner of the chip: every kind, random counts, addresses, receivers and
// base switches, built and then run.
TEST(CheckDelivery, RandomBuiltPhasesDeliverEverything) {
  // A fixed seed makes every run draw the same phases.
  std::mt19937 random(0x64656c69);
  const auto draw = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  int delivered = 0;
  for (int phase_index = 0; phase_index < 12; ++phase_index) {
    std::vector<PhaseStep> steps;
    // Next free receive address for each tile, so the receive ranges within one phase never
    // overlap.
    std::vector<std::uint32_t> next_address(96, 0x40000);
    for (int i = 0; i < 40; ++i) {
      const auto source = static_cast<std::uint16_t>(draw(0, 95));
      // About one step in ten switches a tile's base register instead of transferring.
      if (draw(0, 9) == 0) {
        steps.emplace_back(BaseSwitchStep{source, static_cast<std::uint8_t>(draw(0, 15))});
        continue;
      }
      // Send addresses are multiples of 8 up to 0x8000, aligned for the 8-byte items of paired
      // sends.
      TransferStep step{.source = source, .send_address = 8 * draw(0, 0x1000)};
      if (draw(0, 4) == 0) {
        // Paired receivers are an even tile and the one after it; a pair that holds the source is
        // skipped.
        const auto receiver = static_cast<std::uint16_t>(draw(0, 95) & ~1U);
        if (receiver / 2 == source / 2) continue;
        step.kind = TransferKind::Paired64;
        step.receivers = {receiver, static_cast<std::uint16_t>(receiver + 1)};
        step.count = draw(3, 40);
      } else {
        step.kind = draw(0, 2) == 0 ? TransferKind::PointToPoint : TransferKind::Multicast;
        const std::uint32_t receivers = step.kind == TransferKind::PointToPoint ? 1 : draw(1, 3);
        while (step.receivers.size() < receivers) {
          const auto receiver = static_cast<std::uint16_t>(draw(0, 95));
          // Duplicate receivers are refused, and the source may receive only in a multicast.
          if (std::ranges::find(step.receivers, receiver) == step.receivers.end() &&
              (receiver != source || step.kind == TransferKind::Multicast))
            step.receivers.push_back(receiver);
        }
        // A multicast to its own source alone is skipped.
        if (step.receivers == std::vector<std::uint16_t>{source}) continue;
        step.count = draw(1, 300);
      }
      const std::uint32_t item = step.kind == TransferKind::Paired64 ? 8 : 4;
      for (const std::uint16_t receiver : step.receivers) {
        step.receive_addresses.push_back(next_address[receiver]);
        // Moves past this range by count times item size, plus a gap of 0, 8 or 16 bytes.
        next_address[receiver] += step.count * item + 8 * draw(0, 2);
      }
      // Steps that transfer preparation refuses are dropped; their receive addresses stay
      // consumed, which only leaves gaps.
      if (!prepare_transfer(arvel(), step)) continue;
      steps.emplace_back(std::move(step));
    }
    const auto phase = build_phase(arvel(), steps, {.finish_threads = 1});
    if (!phase) continue;  // refusals are the builder's tests' business
    const DeliveryReport report = checked(steps, phase->programs.programs);
    EXPECT_TRUE(report.delivered()) << "phase " << phase_index << "\n" << describe(report);
    // Counts only phases that delivered with more than 20 transfers, so the bound below fails if
    // builds are refused or phases shrink too often.
    delivered += report.delivered() && report.transfers_checked > 20 ? 1 : 0;
  }
  // At least 8 of the 12 phases must be both large and delivered.
  EXPECT_GE(delivered, 8);
}

/// Where in a tile's program an instruction of some kind stands.
std::optional<std::size_t> find_word(const std::vector<std::uint32_t>& words,
                                     const std::function<bool(std::uint32_t)>& wanted) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (wanted(words[i])) return i;
    // The second word of a send-control pair is data, so it is skipped rather than matched.
    if (is_send_control_pair(words[i])) ++i;
  }
  return std::nullopt;
}

bool is_plain_delay(std::uint32_t word) {
  return (word & 0xFFF80000) == 0x40A00000;
}
bool is_send(std::uint32_t word) {
  return (word & 0xF8000000) == 0x78000000;
}
// Mux controls whose low 13 bits hold TILE_MUX_EXCHANGE are left out, so "mux value changed" edits
// a different mux control.
bool is_mux_source(std::uint32_t word) {
  return (word & 0xFC000000) == 0x64000000 && (word & 0x1FFF) != TILE_MUX_EXCHANGE;
}

TEST(CheckDelivery, CatchesEveryMutationOfGoodPrograms) {
  const auto steps = mixed_steps();
  const Phase phase = built(steps);
  const Programs& good = phase.programs.programs;
  // The unmutated programs must deliver, so any failure below comes from the mutation.
  ASSERT_TRUE(checked(steps, good).delivered());

  // Each mutation edits one tile's program; it returns false when the program has no place
  // for it.
  using Mutation = std::function<bool(std::vector<std::uint32_t>&)>;
  // Index of the plain delay just before the first SEND, or none when the SEND opens the program
  // or follows something else.
  const auto before_send = [](std::vector<std::uint32_t>& words) -> std::optional<std::size_t> {
    const auto send = find_word(words, is_send);
    if (!send || *send == 0 || !is_plain_delay(words[*send - 1])) return std::nullopt;
    return *send - 1;
  };
  const std::vector<std::pair<std::string, Mutation>> mutations{
      {"payload one cycle early",
       [&](auto& words) {
         const auto delay_index = before_send(words);
         // A delay field of 0 cannot be shortened without borrowing from the instruction's other
         // bits.
         if (!delay_index || (words[*delay_index] & 0x7FFFF) == 0) return false;
         --words[*delay_index];
         return true;
       }},
      {"payload one cycle late",
       [&](auto& words) {
         const auto delay_index = before_send(words);
         if (!delay_index) return false;
         ++words[*delay_index];
         return true;
       }},
      {"send address moved",
       [](auto& words) {
         const auto send = find_word(words, is_send);
         if (!send) return false;
         words[*send] += 1U << 3;
         return true;
       }},
      {"mux value changed",
       [](auto& words) {
         const auto source = find_word(words, is_mux_source);
         if (!source) return false;
         words[*source] ^= 1U;
         return true;
       }},
      {"transfer dropped",
       [](auto& words) {
         const auto send = find_word(words, is_send);
         if (!send) return false;
         // delay(n) advances n + 1 cycles, so delay(advance - 1) removes the payload but keeps
         // every later instruction on its cycle.
         words[*send] = delay(instruction_advance(words[*send]) - 1);
         return true;
       }},
  };
  for (const auto& [name, mutate] : mutations) {
    std::size_t tried = 0;
    for (std::size_t tile = 0; tile < good.size(); ++tile) {
      if (!good[tile]) continue;
      Programs mutated = good;
      if (!mutate(*mutated[tile])) continue;
      ++tried;
      SCOPED_TRACE(name + " on tile " + std::to_string(tile));
      EXPECT_FALSE(checked(steps, mutated).delivered());
    }
    // Each mutation must have applied to at least one tile, so that none passes by never running.
    EXPECT_GT(tried, 0U) << name;
  }
}

// Optional fields print as Some(value) or None, and a default DeliveryDifference shows every field
// at its zero value.
TEST(CheckDelivery, TextFormsNameEveryField) {
  EXPECT_EQ(to_string(SimulationFault{SimulationFaultKind::IdleSource, 3, 120, 0x50000}),
            "SimulationFault { kind: IdleSource, tile: 3, cycle: 120, address: Some(327680) }");
  EXPECT_EQ(to_string(Arrival{274, 0x50000, 256, 4, 53, WordOrigin{0, 0x40000, 6}}),
            "Arrival { tile: 274, address: 327680, bytes: 256, item_bytes: 4, cycle: 53, origin: "
            "Some(WordOrigin { tile: 0, address: 262144, base_register: Some(6) }) }");
  EXPECT_EQ(to_string(DeliveryDifference{}),
            "DeliveryDifference { kind: Missing, step: 0, tile: 0, address: 0, bytes: 0, expected: "
            "WordOrigin { tile: 0, address: 0, base_register: None }, actual: None, cycle: None }");
}

}  // namespace
}  // namespace vessik_exchange
