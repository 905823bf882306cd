// The one-call phase API: error context, equality with the same phase built step by step, and
// the fallback of a deferred build.
#include "vessik_exchange/phase.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support.hpp"
#include "vessik_exchange/phase_builder.hpp"
#include "vessik_exchange/plans.hpp"
#include "vessik_exchange/simulation.hpp"

namespace vessik_exchange {
namespace {

using testing_support::arvel;
using testing_support::multicast;

TEST(BuildPhase, ErrorsNameTheStepItsKindAndTiles) {
  const TransferStep paired{.kind = TransferKind::Paired64,
                            .source = 0,
                            .receivers = {2, 3},
                            .count = 16,
                            .send_address = 0x40004};
  TransferStep addresses = multicast(0, {274, 1286}, 64);
  addresses.receive_addresses = {0x50000};
  const TransferStep point{
      .kind = TransferKind::PointToPoint, .source = 7, .receivers = {8, 9}, .count = 4};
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
  for (const auto& c : cases) {
    const auto phase = build_phase(arvel(), c.steps);
    ASSERT_FALSE(phase) << c.text;
    EXPECT_EQ(to_string(phase.error()), c.text);
  }
}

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
  for (std::uint16_t tile = 0; tile < 8; ++tile) {
    TransferStep step = multicast(tile, {static_cast<std::uint16_t>((tile + 1) % 8)}, 24);
    step.send_address = 0x40000;
    step.receive_addresses = {0x50000 + 0x100u * tile};
    steps.emplace_back(step);
  }
  steps.emplace_back(multicast(0, {0, 274, 1286}, 64, 40));
  steps.emplace_back(BaseSwitchStep{3, 6});
  steps.emplace_back(TransferStep{.kind = TransferKind::PointToPoint,
                                  .source = 3,
                                  .receivers = {900},
                                  .count = 70,
                                  .send_address = 0x41000,
                                  .receive_addresses = {0x52000}});
  steps.emplace_back(TransferStep{.kind = TransferKind::Paired64,
                                  .source = 100,
                                  .receivers = {4, 5},
                                  .count = 32,
                                  .send_address = 0x40000,
                                  .receive_addresses = {0x51000, 0x51000}});
  return steps;
}

TEST(BuildPhase, EqualsThePhaseBuiltStepByStep) {
  const auto steps = mixed_steps();
  const auto phase = build_phase(arvel(), steps, {.order = PlacementOrder::AsGiven});
  ASSERT_TRUE(phase) << to_string(phase.error());
  EXPECT_FALSE(phase->fell_back_to_validated);
  ASSERT_EQ(phase->steps.size(), steps.size());

  PhaseProgramBuilder builder(1472);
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
    const auto offset =
        builder.earliest_transfer_offset(*prepared, {.not_before = step.not_before});
    ASSERT_TRUE(offset) << to_string(offset.error());
    const auto timing = builder.append_transfer_at(*prepared, *offset);
    ASSERT_TRUE(timing) << to_string(timing.error());
    EXPECT_EQ(std::get<PlacedTransfer>(phase->steps[i]), (PlacedTransfer{*offset, *timing}));
  }
  const auto programs = builder.finish();
  ASSERT_TRUE(programs);
  EXPECT_EQ(phase->programs, *programs);
  const auto delivery = check_delivery(arvel(), steps, programs->programs);
  ASSERT_TRUE(delivery);
  EXPECT_TRUE(delivery->delivered()) << to_string(*delivery);
  // The paired transfer kept the source's pair partner idle without being asked to.
  EXPECT_GT(builder.tile_schedule(101)->get().reserved_sender_end(), 0u);
}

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

TEST(BuildPhase, ReportsEachPlacedStepAndThePlacingAgain) {
  std::vector<std::pair<std::size_t, bool>> reports;
  const PhaseOptions options{.defer_validation = true,
                             .on_step = [&](std::size_t placed, std::size_t total, bool again) {
                               EXPECT_EQ(total, UNENCODABLE_WHEN_DEFERRED.size());
                               reports.emplace_back(placed, again);
                             }};
  ASSERT_TRUE(build_phase(arvel(), UNENCODABLE_WHEN_DEFERRED, options));
  const std::vector<std::pair<std::size_t, bool>> expected{
      {1, false}, {2, false}, {1, true}, {2, true}};
  EXPECT_EQ(reports, expected);
}

TEST(BuildPhase, ValidatedSearchReportsATileThatNoLongerEncodesAtOnce) {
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
  for (const auto& step : {multicast(0, {6}, 16, 598), multicast(6, {0}, 16, 598)}) {
    const auto prepared = prepare_transfer(arvel(), step);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(builder.earliest_transfer_offset(*prepared, {.not_before = step.not_before}).error(),
              broken);
  }
  EXPECT_EQ(builder.finish(), before);
}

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
