// One exchange phase in one call: transfers described by hand (logical tiles, counts and byte
// addresses) and outgoing base switches, planned, patched, prepared and placed at their earliest
// validated offsets (in an order chosen to keep the phase short, or as given), then finished into
// every tile's program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vessik_exchange/error.hpp"
#include "vessik_exchange/phase_builder.hpp"
#include "vessik_exchange/plans.hpp"
#include "vessik_exchange/topology.hpp"

namespace vessik_exchange {

/// One transfer as a caller writes it. Tiles are logical numbers of the topology.
///
/// Refused when planned (`prepare_transfer`), before anything is placed:
/// - `Count(count)`: a count outside 1 to 4148 words (multicast, point-to-point) or not
///   plannable as 64-bit items (paired);
/// - `Tile(t)`, `DuplicateTile`, `ReceiverSet`: unknown tiles, a point-to-point transfer to its
///   own source, an empty receiver list, a receiver named twice, a multicast only to its source;
///   a point-to-point transfer needs exactly one receiver (`ReceiverSet`);
/// - `Schedule("loopback count unencodable")`: a multicast that also delivers to its own source
///   (a loopback) and whose count equals the negated time to mux from the source to itself (28
///   or 29 words on `arvel`): its own receive control would fall on its first payload word;
/// - `Schedule("paired receive coincident controls")`: a paired count whose receive controls
///   would coincide on a receiver;
/// - `Schedule("send address missing")`, `Schedule("receive address missing")`: no
///   `send_address`, or no `receive_addresses` for a step with receivers; every transfer names
///   its buffers, as a default address would overwrite memory nobody asked for;
/// - `Schedule("receive address count")`: `receive_addresses` not one per receiver;
/// - `Address(a)`: an address that does not fit the rows' address fields, or, for a paired
///   transfer, a send or receive address that is not 8-byte aligned.
struct TransferStep {
  TransferKind kind = TransferKind::Multicast;
  std::uint16_t source = 0;
  std::vector<std::uint16_t> receivers{};
  /// Words each receiver takes, or 64-bit items for `Paired64`.
  std::uint32_t count = 0;
  /// Byte address the source sends from; required.
  std::optional<std::uint32_t> send_address{};
  /// Byte address each receiver stores at, one per receiver in order; required.
  std::vector<std::uint32_t> receive_addresses{};
  /// The transfer starts at this schedule offset or later.
  std::uint32_t not_before = 0;
  /// Further tiles that send nothing while the source's row runs. A paired transfer reserves
  /// the source's pair partner by itself.
  std::vector<std::uint16_t> reserved_tiles{};

  bool operator==(const TransferStep&) const = default;
};

/// A write of general register `source_register` into the outgoing exchange base of `tile`.
struct BaseSwitchStep {
  std::uint16_t tile = 0;
  std::uint8_t source_register = 0;

  bool operator==(const BaseSwitchStep&) const = default;
};

/// One step of a phase.
using PhaseStep = std::variant<TransferStep, BaseSwitchStep>;

/// The order in which `build_phase` places the steps.
enum class PlacementOrder : std::uint8_t {
  /// Earliest estimated start first, ties to the step touching the tile with most work left. The
  /// phase means what the given order means: a base switch stays between the same sends of its
  /// tile, and steps whose byte ranges on one tile overlap, one of them writing, keep their order.
  /// A phase of hundreds of millions of steps is refused (`Schedule("too many steps for
  /// scheduled placement")`).
  Scheduled = 0,
  /// Exactly the given order.
  AsGiven = 1,
};

/// How `build_phase` places the steps.
struct PhaseOptions {
  /// Order of placement; the steps' results are reported in the given order either way.
  PlacementOrder order = PlacementOrder::Scheduled;
  /// Work units the validations may spend in all (see `PhaseProgramBuilder`); none: unlimited.
  /// With `defer_validation` the finish pays first, as a validation of every tile with work
  /// would (`finish: ValidationBudgetExceeded` when it cannot), and a validated placement after
  /// a failed finish gets what is left.
  std::optional<std::uint64_t> validation_budget{};
  /// Place every transfer without proving that its tiles still encode, and validate once in
  /// the finish. Faster; when the finish then fails (or a base switch meets a tile that no
  /// longer encodes), the phase is built again with validated placement, and the result says
  /// so. Any other failure is returned at once: validated placement would meet it too.
  bool defer_validation = false;
  /// Threads the finish encodes and validates tiles on (see `FinishOptions`); 0 takes the
  /// hardware's concurrency, 1 keeps the finish on the calling thread.
  unsigned finish_threads = 0;
  /// Called after each placed step with the steps placed so far and their total; `again` is
  /// true while a failed deferred build is placed again with validation. May be empty.
  std::function<void(std::size_t placed, std::size_t total, bool again)> on_step{};
};

/// Where a base switch landed: the cycle at which the new base takes effect.
struct PlacedBaseSwitch {
  std::uint32_t end_cycles = 0;

  bool operator==(const PlacedBaseSwitch&) const = default;
};

/// One placed step, in step order.
using PlacedStep = std::variant<PlacedTransfer, PlacedBaseSwitch>;

/// A built phase: every tile's program and where every step landed.
struct Phase {
  PhasePrograms programs{};
  /// Where each step landed, in step order.
  std::vector<PlacedStep> steps{};
  /// Position of each step in the order it was placed, in step order.
  std::vector<std::size_t> placement_positions{};
  /// No order of these steps gives a shorter event horizon (see `phase_lower_bound`).
  std::uint32_t lower_bound_cycles = 0;
  /// True when deferred validation failed in the finish and the phase was built again with
  /// validated placement.
  bool fell_back_to_validated = false;

  /// The phase's event horizon: its longest tile program, in cycles.
  [[nodiscard]] std::uint32_t event_cycles() const { return programs.event_cycles; }

  bool operator==(const Phase&) const = default;
};

/// A refused phase: the failing step (or the finish), its kind, tiles and the library's error.
struct PhaseError {
  /// Index of the failing step; absent when the finish failed.
  std::optional<std::size_t> step{};
  /// What the failing step was; absent for the finish.
  std::optional<TransferKind> kind{};
  /// Source of a transfer, tile of a base switch, or the tile whose program failed the finish.
  std::optional<std::uint16_t> tile{};
  /// The receiver at fault, where known.
  std::optional<std::uint16_t> receiver{};
  ExchangeError error;

  bool operator==(const PhaseError&) const = default;
};

/// Plans, patches and prepares one transfer; the result owns its rows and knows its tiles.
[[nodiscard]] Result<PreparedTransfer> prepare_transfer(const Topology& topology,
                                                        const TransferStep& step);

/// Builds one phase on `topology`: every step planned first, then each placed at its earliest
/// validated offset (or deferred, see `PhaseOptions`) in the chosen order, then the finish.
/// Nothing is returned half-built. The same steps and options give the same phase everywhere.
[[nodiscard]] std::expected<Phase, PhaseError> build_phase(const Topology& topology,
                                                           std::span<const PhaseStep> steps,
                                                           const PhaseOptions& options = {});

/// Every step that `build_phase` would refuse before placing anything (a transfer that cannot be
/// planned, a base switch on an unknown tile or from an unusable register), in step order; empty
/// when each step plans. A compiler reports them all at once instead of one per build.
[[nodiscard]] std::vector<PhaseError> check_steps(const Topology& topology,
                                                  std::span<const PhaseStep> steps);

/// A lower bound on the event horizon of any phase built from `steps`, in any order: the
/// busiest tile's outgoing, incoming source and incoming payload streams, each with the
/// earliest its first transfer can start and the least its last one needs after its data, and
/// every transfer's own length. Planning errors as in `build_phase`.
[[nodiscard]] std::expected<std::uint32_t, PhaseError> phase_lower_bound(
    const Topology& topology, std::span<const PhaseStep> steps);

/// `step 17 (multicast from tile 3 to 412): Schedule("overlapping receive streams")`.
[[nodiscard]] std::string to_string(const PhaseError& error);
/// How a transfer kind reads in messages: `point-to-point`, `multicast` or `paired 64-bit
/// multicast`.
[[nodiscard]] std::string_view transfer_kind_text(TransferKind kind);
/// `scheduled` or `as_given`.
[[nodiscard]] std::string to_string(PlacementOrder order);
/// Debug rendering with every field.
[[nodiscard]] std::string to_string(const TransferStep& step);
/// Debug rendering with every field.
[[nodiscard]] std::string to_string(const BaseSwitchStep& step);
/// Debug rendering with every field.
[[nodiscard]] std::string to_string(const PlacedBaseSwitch& placed);
/// Debug rendering of the step held.
[[nodiscard]] std::string to_string(const PhaseStep& step);
/// Debug rendering of the placement held.
[[nodiscard]] std::string to_string(const PlacedStep& placed);
/// Debug rendering: `Phase { programs: ..., steps: [...], placement_positions: [...],
/// lower_bound_cycles: n, fell_back_to_validated: false }`.
[[nodiscard]] std::string to_string(const Phase& phase);
/// Writes the text form.
std::ostream& operator<<(std::ostream& out, const PhaseError& error);
/// Writes `scheduled` or `as_given`.
std::ostream& operator<<(std::ostream& out, PlacementOrder order);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const TransferStep& step);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const BaseSwitchStep& step);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const PlacedBaseSwitch& placed);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const Phase& phase);

}  // namespace vessik_exchange
