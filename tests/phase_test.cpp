// The one-call phase API: error context, equality with the same phase built step by step, and
// the fallback of a deferred build.
#include "vessik_exchange/phase.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support.hpp"
#include "vessik_exchange/phase_builder.hpp"
#include "vessik_exchange/plans.hpp"
#include "vessik_exchange/simulation.hpp"

namespace vessik_exchange {
namespace {

using testing_support::arvel;
using testing_support::multicast;

// Each case builds a phase that must fail and compares the whole error text: the index of the
// failing step among all steps, base switches included, then the step's kind and source tile, then
// the underlying ExchangeError. In the first case the multicast is step 0 and plans, so the
// refusal names the switch as step 1.
TEST(BuildPhase, ErrorsNameTheStepItsKindAndTiles) {
  // Its send address 0x40004 is not a multiple of 8, which a paired transfer refuses (see
  // PairedAddressesMustBeEightByteAligned); the error prints that address in decimal, 262148.
  const TransferStep paired{.kind = TransferKind::Paired64,
                            .source = 0,
                            .receivers = {2, 3},
                            .count = 16,
                            .send_address = 0x40004,
                            .receive_addresses = {0x60000, 0x60000}};
  // Two receivers but, after the reassignment below, only one receive address, so the receive
  // address count check refuses it.
  TransferStep addresses = multicast(0, {274, 1286}, 64);
  addresses.receive_addresses = {0x50000};
  // A point-to-point step with two receivers is refused as a receiver set error, though its
  // addresses are complete.
  const TransferStep point{.kind = TransferKind::PointToPoint,
                           .source = 7,
                           .receivers = {8, 9},
                           .count = 4,
                           .send_address = 0x40000,
                           .receive_addresses = {0x60000, 0x60000}};
  const struct {
    std::vector<PhaseStep> steps;
    std::string text;
  } cases[] = {
      {{multicast(0, {1}, 8), BaseSwitchStep{5, 16}},
       R"(step 1 (base switch on tile 5): Schedule("put source register"))"},
      {{multicast(0, {0, 274}, 29)},
       R"(step 0 (multicast from tile 0): Schedule("loopback count unencodable"))"},
      {{addresses}, R"(step 0 (multicast from tile 0): Schedule("receive address count"))"},
      {{paired}, "step 0 (paired 64-bit multicast from tile 0): Address(262148)"},
      {{point}, "step 0 (point-to-point from tile 7): ReceiverSet"},
      {{multicast(3, {412}, 0)}, "step 0 (multicast from tile 3): Count(0)"},
      {{multicast(3, {1472}, 8)}, "step 0 (multicast from tile 3): ReceiverSet"},
  };
  // Out-of-range receiver 1472 and a zero count come out as plain ExchangeError kinds after the
  // step prefix; ASSERT_FALSE stops the test before error() would be read on a success.
  for (const auto& c : cases) {
    const auto phase = build_phase(arvel(), c.steps);
    ASSERT_FALSE(phase) << c.text;
    EXPECT_EQ(to_string(phase.error()), c.text);
  }
}

// A buffer address the caller did not write is never what the caller meant: a transfer of any
// kind without its send address or its receive addresses is refused, by the build, the step
// check and the delivery check alike.
TEST(BuildPhase, TransfersWithoutTheirAddressesAreRefused) {
  const TransferStep point{.kind = TransferKind::PointToPoint,
                           .source = 7,
                           .receivers = {8},
                           .count = 4,
                           .send_address = 0x40000,
                           .receive_addresses = {0x60000}};
  const TransferStep paired{.kind = TransferKind::Paired64,
                            .source = 0,
                            .receivers = {2, 3},
                            .count = 16,
                            .send_address = 0x40000,
                            .receive_addresses = {0x60000, 0x60000}};
  // Each entry pairs a way of stripping one address from a step with the schedule error that must
  // name it.
  const struct {
    std::string_view name;
    void (*drop)(TransferStep&);
    ExchangeError error;
  } missing[] = {
      {"send address", [](TransferStep& step) { step.send_address.reset(); },
       ExchangeError::schedule("send address missing")},
      {"receive addresses", [](TransferStep& step) { step.receive_addresses.clear(); },
       ExchangeError::schedule("receive address missing")},
  };
  // Each complete step is first shown to prepare, so any refusal below comes only from the address
  // that was dropped.
  for (const TransferStep& complete : {point, multicast(0, {274, 1286}, 64), paired}) {
    ASSERT_TRUE(prepare_transfer(arvel(), complete));
    for (const auto& m : missing) {
      SCOPED_TRACE(testing::Message()
                   << transfer_kind_text(complete.kind) << " without " << m.name);
      TransferStep step = complete;
      m.drop(step);
      // The incomplete step follows one that plans: the refusal names it.
      const std::vector<PhaseStep> steps{multicast(10, {11}, 8), step};
      // Step index 1 because the plannable multicast comes first; no receiver tile is named for a
      // missing address.
      const PhaseError expected{1, step.kind, step.source, std::nullopt, m.error};
      EXPECT_EQ(build_phase(arvel(), steps).error(), expected);
      // check_steps reports every failing step, here just the one, with the same PhaseError the
      // build returns.
      EXPECT_EQ(check_steps(arvel(), steps), std::vector{expected});
      // The delivery check, given no programs at all, still reports the bare ExchangeError for the
      // missing address.
      EXPECT_EQ(check_delivery(arvel(), steps, {}).error(), m.error);
    }
  }
  // The same refusal in text form, with its step prefix.
  TransferStep no_send = point;
  no_send.send_address.reset();
  EXPECT_EQ(to_string(build_phase(arvel(), std::vector<PhaseStep>{no_send}).error()),
            R"(step 0 (point-to-point from tile 7): Schedule("send address missing"))");
}

// A receiver in the PhaseError adds "to <tile>" after the source; with no step index and no kind
// the prefix shrinks to "finish (tile N)".
TEST(BuildPhase, ErrorTextNamesTheReceiverWhenKnown) {
  const PhaseError error{17, TransferKind::Multicast, 3, 412,
                         ExchangeError::schedule("overlapping receive streams")};
  EXPECT_EQ(to_string(error),
            R"(step 17 (multicast from tile 3 to 412): Schedule("overlapping receive streams"))");
  const PhaseError finish{std::nullopt, std::nullopt, 9, std::nullopt,
                          ExchangeError::schedule("SENDPICP instruction alignment")};
  EXPECT_EQ(to_string(finish), R"(finish (tile 9): Schedule("SENDPICP instruction alignment"))");
}

// A mixed phase: ring transfers, a loopback, a point-to-point, a paired transfer and a switch.
std::vector<PhaseStep> mixed_steps() {
  std::vector<PhaseStep> steps;
  // Eight single-receiver steps in a ring, tile t to (t + 1) % 8, so tile 7 sends to tile 0; each
  // receive address is 0x100 above the last, from 0x50000 for tile 0 to 0x50700 for tile 7.
  for (std::uint16_t tile = 0; tile < 8; ++tile) {
    TransferStep step = multicast(tile, {static_cast<std::uint16_t>((tile + 1) % 8)}, 24);
    step.send_address = 0x40000;
    step.receive_addresses = {0x50000 + 0x100u * tile};
    steps.emplace_back(step);
  }
  // Source 0 is also one of its own receivers.
  steps.emplace_back(multicast(0, {0, 274, 1286}, 64, 40));
  steps.emplace_back(BaseSwitchStep{3, 6});
  steps.emplace_back(TransferStep{.kind = TransferKind::PointToPoint,
                                  .source = 3,
                                  .receivers = {900},
                                  .count = 70,
                                  .send_address = 0x41000,
                                  .receive_addresses = {0x52000}});
  // Both receivers share one receive address; the next test checks that the partner of source 100,
  // tile 101, was held idle.
  steps.emplace_back(TransferStep{.kind = TransferKind::Paired64,
                                  .source = 100,
                                  .receivers = {4, 5},
                                  .count = 32,
                                  .send_address = 0x40000,
                                  .receive_addresses = {0x51000, 0x51000}});
  return steps;
}

// With AsGiven order the placed steps line up index by index with the input, so the build can be
// replayed by hand on a PhaseProgramBuilder with the same calls, and every placed offset, timing,
// switch end cycle and the finished programs must match the one-call result.
TEST(BuildPhase, EqualsThePhaseBuiltStepByStep) {
  const auto steps = mixed_steps();
  const auto phase = build_phase(arvel(), steps, {.order = PlacementOrder::AsGiven});
  ASSERT_TRUE(phase) << to_string(phase.error());
  // No deferred build was asked for, so there is nothing to fall back from.
  EXPECT_FALSE(phase->fell_back_to_validated);
  ASSERT_EQ(phase->steps.size(), steps.size());

  PhaseProgramBuilder builder(1472);
  // Steps are replayed in input order, since a later step's earliest offset depends on what
  // earlier ones reserved.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (const auto* base_switch = std::get_if<BaseSwitchStep>(&steps[i])) {
      const auto end =
          builder.switch_outgoing_base(base_switch->tile, base_switch->source_register);
      ASSERT_TRUE(end);
      EXPECT_EQ(std::get<PlacedBaseSwitch>(phase->steps[i]).end_cycles, *end);
      continue;
    }
    const auto& step = std::get<TransferStep>(steps[i]);
    const auto prepared = prepare_transfer(arvel(), step);
    ASSERT_TRUE(prepared) << to_string(prepared.error());
    // The search starts at the step's not_before, as the one-call build's own search must for the
    // offsets to match.
    const auto offset =
        builder.earliest_transfer_offset(*prepared, {.not_before = step.not_before});
    ASSERT_TRUE(offset) << to_string(offset.error());
    const auto timing = builder.append_transfer_at(*prepared, *offset);
    ASSERT_TRUE(timing) << to_string(timing.error());
    EXPECT_EQ(std::get<PlacedTransfer>(phase->steps[i]),
              (PlacedTransfer{offset->offset(), *timing}));
  }
  const auto programs = builder.finish();
  ASSERT_TRUE(programs);
  EXPECT_EQ(phase->programs, *programs);
  // The finished programs, run against the steps, must deliver every transfer.
  const auto delivery = check_delivery(arvel(), steps, programs->programs);
  ASSERT_TRUE(delivery);
  EXPECT_TRUE(delivery->delivered()) << to_string(*delivery);
  // The paired transfer kept the source's pair partner idle without being asked to.
  EXPECT_GT(builder.tile_schedule(101)->get().reserved_sender_end(), 0u);
}

// Both builds use the default placement order; when the deferred finish encodes, its programs
// equal the validated ones and no fallback is recorded.
TEST(BuildPhase, DeferredValidationGivesTheSamePhaseWhenItEncodes) {
  const auto steps = mixed_steps();
  const auto validated = build_phase(arvel(), steps);
  const auto deferred = build_phase(arvel(), steps, {.defer_validation = true});
  ASSERT_TRUE(validated && deferred);
  EXPECT_FALSE(deferred->fell_back_to_validated);
  EXPECT_EQ(deferred->programs, validated->programs);
}

// Deferred placement puts the second receive into tile 0 where the tile no longer encodes;
// validated placement moves it.
const std::vector<PhaseStep> UNENCODABLE_WHEN_DEFERRED{multicast(5, {0}, 1, 256),
                                                       multicast(2, {0}, 52, 160)};

// The deferred build succeeds only by placing everything again with validation, so its programs
// are exactly the validated build's, and they still deliver.
TEST(BuildPhase, DeferredBuildThatFailsFallsBackToValidatedPlacement) {
  const auto validated = build_phase(arvel(), UNENCODABLE_WHEN_DEFERRED);
  ASSERT_TRUE(validated) << to_string(validated.error());
  const auto deferred = build_phase(arvel(), UNENCODABLE_WHEN_DEFERRED, {.defer_validation = true});
  ASSERT_TRUE(deferred) << to_string(deferred.error());
  EXPECT_TRUE(deferred->fell_back_to_validated);
  EXPECT_EQ(deferred->programs, validated->programs);
  const auto delivery =
      check_delivery(arvel(), UNENCODABLE_WHEN_DEFERRED, deferred->programs.programs);
  ASSERT_TRUE(delivery);
  EXPECT_TRUE(delivery->delivered()) << to_string(*delivery);
}

// on_step is called after each placed step with the number placed so far, the total and whether
// this is the second pass; the expected list traces a deferred pass over both steps, a failed
// finish, then the validated pass over both again.
TEST(BuildPhase, ReportsEachPlacedStepAndThePlacingAgain) {
  std::vector<std::pair<std::size_t, bool>> reports;
  const PhaseOptions options{.defer_validation = true,
                             .on_step = [&](std::size_t placed, std::size_t total, bool again) {
                               // The total is the full step count on both passes.
                               EXPECT_EQ(total, UNENCODABLE_WHEN_DEFERRED.size());
                               reports.emplace_back(placed, again);
                             }};
  ASSERT_TRUE(build_phase(arvel(), UNENCODABLE_WHEN_DEFERRED, options));
  const std::vector<std::pair<std::size_t, bool>> expected{
      {1, false}, {2, false}, {1, true}, {2, true}};
  EXPECT_EQ(reports, expected);
}

// Errors other than a tile failing to encode, here a switch on tile 5000 outside the topology and
// a not_before of 0xFFFFFFFF that overflows the send offset, are returned from the deferred build
// directly, so the callback must see no second-pass step.
TEST(BuildPhase, DeferredBuildIsPlacedAgainOnlyForAnEncodingFailure) {
  const struct {
    const char* name;
    std::vector<PhaseStep> steps;
    std::string error;
  } cases[] = {
      {"switch outside the topology",
       {multicast(0, {1}, 8), BaseSwitchStep{5000, 6}},
       "step 1 (base switch on tile 5000): Tile(5000)"},
      {"offset at the top of the range",
       {multicast(0, {1}, 8), multicast(2, {3}, 8, 0xFFFFFFFF)},
       R"(step 1 (multicast from tile 2): Schedule("send offset overflow"))"},
  };
  for (const auto& c : cases) {
    // Counts callbacks flagged as the second pass.
    std::size_t placed_again = 0;
    const PhaseOptions options{
        .order = PlacementOrder::AsGiven,
        .defer_validation = true,
        .on_step = [&](std::size_t, std::size_t, bool again) { placed_again += again ? 1 : 0; }};
    const auto phase = build_phase(arvel(), c.steps, options);
    ASSERT_FALSE(phase) << c.name;
    EXPECT_EQ(to_string(phase.error()), c.error) << c.name;
    EXPECT_EQ(placed_again, 0u) << c.name;
  }
}

// With a zero budget the deferred placement still succeeds, so the refusal comes from the finish,
// and the error names no step.
TEST(BuildPhase, DeferredValidationSpendsTheBudgetInTheFinish) {
  const std::vector<PhaseStep> steps{multicast(0, {1}, 8)};
  const auto refused =
      build_phase(arvel(), steps, {.validation_budget = 0, .defer_validation = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "finish: ValidationBudgetExceeded");
  EXPECT_TRUE(build_phase(arvel(), steps, {.validation_budget = 1000, .defer_validation = true}));

  // Placing again validated gets what the failed finish left: enough for the validated build
  // alone, but not after the finish. The finish checks two tiles (10 units), the validated
  // placement needs 17.
  constexpr std::uint64_t FINISH_WORK = 10;
  constexpr std::uint64_t VALIDATED_WORK = 17;
  // A deferred build in AsGiven order with the given budget.
  const auto budget = [](std::uint64_t units) {
    return PhaseOptions{
        .order = PlacementOrder::AsGiven, .validation_budget = units, .defer_validation = true};
  };
  // Validated placement alone fits within 17 units.
  EXPECT_TRUE(build_phase(arvel(), UNENCODABLE_WHEN_DEFERRED,
                          {.order = PlacementOrder::AsGiven, .validation_budget = VALIDATED_WORK}));
  // Deferred with 17: the failed finish spends 10, leaving 7, short of the 17 the validated
  // placement needs, so the budget error is returned.
  const auto short_of_both =
      build_phase(arvel(), UNENCODABLE_WHEN_DEFERRED, budget(VALIDATED_WORK));
  ASSERT_FALSE(short_of_both);
  EXPECT_EQ(short_of_both.error().error, ExchangeError::validation_budget_exceeded());
  // Deferred with 27: 27 - 10 = 17 remain after the finish, exactly enough for the validated
  // placement, so the build falls back and succeeds.
  const auto both =
      build_phase(arvel(), UNENCODABLE_WHEN_DEFERRED, budget(VALIDATED_WORK + FINISH_WORK));
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->fell_back_to_validated);
}

// Placing both steps with the deferred search, which does not check encoding, leaves tile 0
// unencodable and finish reports the alignment error. A validated search touching tile 0 must then
// return that same error rather than an offset, and must not change what finish reports.
TEST(BuildPhase, ValidatedSearchReportsATileThatNoLongerEncodesAtOnce) {
  // 16 tiles cover tiles 0, 2 and 5 used by these steps and tile 6 used below.
  PhaseProgramBuilder builder(16);
  for (const auto& step : UNENCODABLE_WHEN_DEFERRED) {
    const auto& transfer = std::get<TransferStep>(step);
    const auto prepared = prepare_transfer(arvel(), transfer);
    ASSERT_TRUE(prepared);
    const auto offset =
        builder.earliest_transfer_offset_deferred(*prepared, {.not_before = transfer.not_before});
    ASSERT_TRUE(offset);
    ASSERT_TRUE(builder.append_transfer_at(*prepared, *offset));
  }
  const auto broken = ExchangeError::schedule("SENDPICP instruction alignment");
  EXPECT_EQ(builder.finish().error(), broken);
  // Searches touching tile 0, as source or receiver, used to retry one cycle at a time for
  // ever; now they report tile 0's own error, and leave the builder as it was.
  const auto before = builder.finish();
  // Tile 0 once as source and once as receiver.
  for (const auto& step : {multicast(0, {6}, 16, 598), multicast(6, {0}, 16, 598)}) {
    const auto prepared = prepare_transfer(arvel(), step);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(builder.earliest_transfer_offset(*prepared, {.not_before = step.not_before}).error(),
              broken);
  }
  EXPECT_EQ(builder.finish(), before);
}

// The last step only aligns once its sender's payload ends on tile 520's first receive
// control, 1025 cycles after its first feasible offset: every offset before fails to align.
std::vector<PhaseStep> late_alignment_steps() {
  // Builds a transfer step sending from 0x40000 with the given kind, tiles, count and receive
  // addresses.
  const auto step = [](TransferKind kind, std::uint16_t source,
                       std::vector<std::uint16_t> receivers, std::uint32_t count,
                       std::vector<std::uint32_t> receive_addresses) {
    return TransferStep{.kind = kind,
                        .source = source,
                        .receivers = std::move(receivers),
                        .count = count,
                        .send_address = 0x40000,
                        .receive_addresses = std::move(receive_addresses)};
  };
  // Tile 520 receives in the paired step and in the point-to-point from 1103 before it sends the
  // last step to tile 1082.
  return {step(TransferKind::Multicast, 1174, {609}, 1210, {0x60000}),
          step(TransferKind::Multicast, 997, {609, 249}, 1, {0x70000, 0x60000}),
          step(TransferKind::Paired64, 669, {521, 520, 248, 249}, 1,
               {0x60000, 0x60000, 0x60000, 0x70000}),
          step(TransferKind::PointToPoint, 1103, {520}, 82, {0x70000}),
          step(TransferKind::PointToPoint, 520, {1082}, 65, {0x60000})};
}

// Both placement modes must find offset 1025 for the last step. The second half replays the first
// four steps with validated placement and tries every offset below 1025 for the last on a copy of
// the builder, showing that each one leaves tile 520 unencoded.
TEST(BuildPhase, AlignmentSearchReachesAFarValidOffset) {
  const auto steps = late_alignment_steps();
  for (const bool deferred : {false, true}) {
    const auto phase = build_phase(
        arvel(), steps, {.order = PlacementOrder::AsGiven, .defer_validation = deferred});
    ASSERT_TRUE(phase) << to_string(phase.error());
    EXPECT_EQ(std::get<PlacedTransfer>(phase->steps[4]).offset, 1025u);
  }
  // Every offset the search skipped is one at which the tiles do not encode.
  PhaseProgramBuilder builder(static_cast<std::uint16_t>(arvel().tile_count()));
  for (std::size_t i = 0; i < 4; ++i) {
    const auto prepared = prepare_transfer(arvel(), std::get<TransferStep>(steps[i]));
    ASSERT_TRUE(prepared);
    const auto offset = builder.earliest_transfer_offset(*prepared);
    ASSERT_TRUE(offset && builder.append_transfer_at(*prepared, *offset));
  }
  const auto last = prepare_transfer(arvel(), std::get<TransferStep>(steps[4]));
  ASSERT_TRUE(last);
  for (std::uint32_t offset = 0; offset < 1025; ++offset) {
    // A fresh copy for each offset, so every trial starts from the same four placed steps.
    PhaseProgramBuilder trial = builder;
    // Appending at a fixed offset succeeds even where a tile then fails to encode; encoded() is
    // what tells.
    ASSERT_TRUE(trial.append_transfer_at(*last, TransferPlacement::at(offset)));
    EXPECT_FALSE(trial.tile_schedule(520)->get().encoded()) << offset;
  }
}

// Short transfers crowded on four tiles make fused control pairs fail to align at many offsets;
// the search moves past them, but never past an offset at which every touched tile encodes.
TEST(BuildPhase, AlignmentSearchSkipsNoOffsetThatEncodes) {
  // Fixed seed, so every run draws the same transfers.
  std::mt19937_64 engine(0x616C69676E);
  const auto draw = [&engine](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(engine);
  };
  std::size_t skipped = 0;
  // Four rounds of 150 transfers among tiles 0 to 3 only. Receivers are source + 1..3 modulo 4,
  // never the source; a second receiver is drawn one time in three and kept only when it differs
  // from the first, and counts of 1 to 4 keep transfers short.
  for (int round = 0; round < 4; ++round) {
    PhaseProgramBuilder builder(64);
    for (int i = 0; i < 150; ++i) {
      const auto source = static_cast<std::uint16_t>(draw(0, 3));
      std::vector<std::uint16_t> receivers{static_cast<std::uint16_t>((source + draw(1, 3)) % 4)};
      if (draw(0, 2) == 0) {
        const auto second = static_cast<std::uint16_t>((source + draw(1, 3)) % 4);
        if (second != receivers[0]) receivers.push_back(second);
      }
      const std::uint32_t count = draw(1, 4);
      const TransferStep step = multicast(source, receivers, count, draw(0, 200));
      const auto prepared = prepare_transfer(arvel(), step);
      if (!prepared) continue;  // a count its rows cannot carry
      // Validated placement from the step's not_before gives the reference offset.
      const auto placement = builder.earliest_transfer_offset(*prepared, {step.not_before});
      ASSERT_TRUE(placement) << to_string(placement.error());
      const std::uint32_t offset = placement->offset();
      // Walks every offset the deferred search finds feasible between not_before and the validated
      // offset; each is applied to a copy and must leave the source or a receiver unencoded. The
      // walk resumes one past each skipped offset and stops once the deferred search reaches the
      // validated offset.
      for (std::uint32_t from = step.not_before; from < offset;) {
        const auto feasible = builder.earliest_transfer_offset_deferred(*prepared, {from});
        ASSERT_TRUE(feasible);
        if (feasible->offset() >= offset) break;
        PhaseProgramBuilder trial = builder;
        ASSERT_TRUE(trial.append_transfer_at(*prepared, *feasible));
        bool encodes = trial.tile_schedule(source)->get().encoded().has_value();
        for (const std::uint16_t tile : receivers)
          encodes = encodes && trial.tile_schedule(tile)->get().encoded().has_value();
        EXPECT_FALSE(encodes) << "round " << round << ", transfer " << i << ": offset "
                              << feasible->offset() << " skipped for " << offset;
        ++skipped;
        from = feasible->offset() + 1;
      }
      // The validated placement is kept, so later transfers meet a more crowded schedule.
      ASSERT_TRUE(builder.append_transfer_at(*prepared, *placement));
    }
  }
  // The phases are crowded enough to exercise the moving on.
  EXPECT_GT(skipped, 0u);
}

// A compiler builds many phases at once from one topology: each build must give exactly what it
// gives alone.
TEST(BuildPhase, ConcurrentBuildsFromOneTopologyEqualSequentialOnes) {
  // 32 phases of 12 single-receiver transfers. The receiver lies 1 + 11p + 7i tiles after the
  // source modulo 1472; that sum is at most 1 + 341 + 77 = 419, so no transfer targets its own
  // source.
  constexpr std::size_t PHASES = 32;
  std::vector<std::vector<PhaseStep>> phases(PHASES);
  for (std::size_t p = 0; p < PHASES; ++p) {
    for (std::uint16_t i = 0; i < 12; ++i) {
      const auto source = static_cast<std::uint16_t>((p * 37 + i * 113) % 1472);
      const auto receiver = static_cast<std::uint16_t>((source + 1 + p * 11 + i * 7) % 1472);
      TransferStep step =
          multicast(source, {receiver}, static_cast<std::uint32_t>(1 + (p + i) % 90));
      step.send_address = 0x40000;
      step.receive_addresses = {0x50000 + 0x400u * i};
      phases[p].emplace_back(step);
    }
    // Each phase ends with a base switch on tile p from source register 6.
    phases[p].emplace_back(BaseSwitchStep{static_cast<std::uint16_t>(p), 6});
    // Every fourth phase fails, so errors are compared too.
    if (p % 4 == 3) phases[p].emplace_back(multicast(0, {1472}, 8));
  }
  // Half of them deferred, so both placements run side by side.
  const auto options = [](std::size_t p) { return PhaseOptions{.defer_validation = p % 2 == 1}; };
  // Reference results, built one after another on this thread.
  std::vector<std::expected<Phase, PhaseError>> sequential;
  for (std::size_t p = 0; p < PHASES; ++p)
    sequential.push_back(build_phase(arvel(), phases[p], options(p)));

  // Optional, so a slot no thread filled is caught by the check below.
  std::vector<std::optional<std::expected<Phase, PhaseError>>> concurrent(PHASES);
  {
    // The jthreads join when this block ends, before any result is read.
    std::vector<std::jthread> threads;
    // Thread t builds phases t, t + 4, t + 8 and so on, so each slot is written by exactly one
    // thread.
    for (std::size_t t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (std::size_t p = t; p < PHASES; p += 4)
          concurrent[p] = build_phase(arvel(), phases[p], options(p));
      });
  }
  for (std::size_t p = 0; p < PHASES; ++p) {
    ASSERT_TRUE(concurrent[p]) << p;
    // Whole results are compared, failures included, so every fourth phase's error must match too.
    EXPECT_EQ(*concurrent[p], sequential[p]) << p;
  }
}

// Each pair has one address off an 8-byte boundary, first the send address, then the second
// receive address, and the error must name the misaligned one.
TEST(PrepareTransfer, PairedAddressesMustBeEightByteAligned) {
  for (const auto& [send, receive] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0x40004, 0x50000}, {0x40000, 0x50004}}) {
    const TransferStep step{.kind = TransferKind::Paired64,
                            .source = 0,
                            .receivers = {2, 3},
                            .count = 8,
                            .send_address = send,
                            .receive_addresses = {0x50000, receive}};
    EXPECT_EQ(prepare_transfer(arvel(), step).error(),
              ExchangeError::address(send % 8 != 0 ? send : receive));
  }
  // Every address is a multiple of 8, so preparation succeeds.
  const TransferStep aligned{.kind = TransferKind::Paired64,
                             .source = 0,
                             .receivers = {2, 3},
                             .count = 8,
                             .send_address = 0x40008,
                             .receive_addresses = {0x50008, 0x50010}};
  EXPECT_TRUE(prepare_transfer(arvel(), aligned));
}

}  // namespace
}  // namespace vessik_exchange
