// A cycle-level model of one exchange phase: every tile's program run as the hardware would,
// and what arrived where compared with what the phase's steps asked for.
//
// What one cycle of a tile does, by instruction (a tile issues its words in order; an
// instruction's advance is the number of cycles it occupies):
// - DELAY: nothing.
// - PIC or XPIC delay: nothing until it ends; on its last cycle's end its control takes effect.
//   XPIC sets the incoming mux (a physical tile, or 1600 for none; the selector bit makes it a
//   paired 64-bit mux that also feeds the pair partner). PIC with selector 0 sets the receive
//   pointer (word address), with selector 1 the paired receive format (0 clears it).
// - SEND: puts one item per cycle on the tile's outgoing exchange from the item address it
//   names (4-byte items, or 8-byte with send control bit 2), towards the route directions of
//   send control bits 0 and 1; the send address then points past the last item.
// - offset SEND: the same from the send address plus its word offset, with its own control.
// - SENDPIC: items from the send address under the last send control; its control takes effect
//   one cycle after it starts.
// - SENDPICP: items from the address it names (none when its direction bits are 0: a timed
//   carrier); both controls take effect one cycle after it starts.
// - outgoing base write: 13 cycles; sends after it run under the base of the register it names.
// - RET: the program ends. Anything else (SYNC, scalar words, incoming base writes, unknown
//   words) cannot be run by the model and is reported.
//
// Between tiles: an item sent at cycle t by tile s reaches tile x's mux at
// t + time_to_mux(s, x) + 1 when its direction bits include `direction(s, x)`. Every cycle a
// tile's mux selects a sender, the tile takes what reaches it then and stores it 52 + 2 x (its
// physical row) cycles later at its receive pointer, which then moves on by the item's size.
// A paired mux takes 64-bit items when they reach the tile that sets it and both tiles of the
// pair store them once the item has reached the later of the two, each at its own pointer; the
// receive format must be set (to the route direction) two cycles before such a store and clear
// before an ordinary one. A 64-bit send also occupies the outgoing lane of the sender's pair
// partner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vessik_exchange/error.hpp"
#include "vessik_exchange/phase.hpp"
#include "vessik_exchange/topology.hpp"

namespace vessik_exchange {

/// Where stored bytes came from.
struct WordOrigin {
  /// The sending tile (logical).
  std::uint16_t tile = 0;
  /// Byte address the sender sent from, relative to its outgoing base.
  std::uint32_t address = 0;
  /// The register the sender's outgoing base was last written from; absent for the base the
  /// tile entered the phase with.
  std::optional<std::uint8_t> base_register{};

  bool operator==(const WordOrigin&) const = default;
};

/// A run of items one tile stored on consecutive cycles at consecutive addresses.
struct Arrival {
  /// The storing tile (logical).
  std::uint16_t tile = 0;
  /// Byte address of the first item stored.
  std::uint32_t address = 0;
  std::uint32_t bytes = 0;
  /// 4 for words, 8 for paired 64-bit items.
  std::uint32_t item_bytes = 4;
  /// Cycle of the first store; one item is stored per cycle.
  std::uint32_t cycle = 0;
  /// Where the first byte came from, the rest following on; absent when the mux selected a tile
  /// that sent nothing then.
  std::optional<WordOrigin> origin{};

  bool operator==(const Arrival&) const = default;
};

/// What went wrong when the programs ran.
enum class SimulationFaultKind : std::uint8_t {
  /// A tile stored while its mux selected a tile that sent nothing reaching it.
  IdleSource = 0,
  /// Two streams claimed one receiver on one cycle.
  StreamConflict = 1,
  /// A tile stored into memory that no step names (reported by `check_delivery`).
  UnnamedMemory = 2,
  /// A sent item that no tile stored.
  UnstoredItem = 3,
  /// A store, or an open mux, after the tile's program ended.
  ProgramEnded = 4,
  /// A word the model cannot run (address: its byte offset in the program).
  UnsupportedInstruction = 5,
  /// A store with no receive pointer set, or one past the 32-bit address range.
  NoPointer = 6,
  /// An item stored in a width the receive format or the mux does not take.
  FormatMismatch = 7,
  /// A send on a lane that a 64-bit send of the pair partner occupies.
  LaneCollision = 8,
};

/// One fault: the tile, the cycle and the address concerned (a store address for receive
/// faults, a source address for send faults).
struct SimulationFault {
  SimulationFaultKind kind = SimulationFaultKind::IdleSource;
  /// Logical tile.
  std::uint16_t tile = 0;
  std::uint32_t cycle = 0;
  std::optional<std::uint32_t> address{};

  bool operator==(const SimulationFault&) const = default;
};

/// Every tile's programs run together: what each tile stored, and the faults.
class ExchangeSimulation {
 public:
  /// Every run of stores, by tile and then by cycle.
  [[nodiscard]] const std::vector<Arrival>& arrivals() const { return arrivals_; }
  /// Every fault, by cycle, then tile, then kind.
  [[nodiscard]] const std::vector<SimulationFault>& faults() const { return faults_; }
  /// 32-bit words sent (a 64-bit item counts two).
  [[nodiscard]] std::uint64_t words_sent() const { return words_sent_; }
  /// 32-bit words stored with a known origin (at every tile that stored them).
  [[nodiscard]] std::uint64_t words_stored() const { return words_stored_; }
  /// The cycle the last program ends.
  [[nodiscard]] std::uint32_t event_cycles() const { return event_cycles_; }

  bool operator==(const ExchangeSimulation&) const = default;

 private:
  friend class ExchangeSimulationAccess;
  std::vector<Arrival> arrivals_;
  std::vector<SimulationFault> faults_;
  std::uint64_t words_sent_ = 0;
  std::uint64_t words_stored_ = 0;
  std::uint32_t event_cycles_ = 0;
};

/// Runs every tile's program (entry i is logical tile i's words; absent or missing entries do
/// nothing). Fails with `Tile(i)` for a program of a tile outside the topology.
[[nodiscard]] Result<ExchangeSimulation> simulate_exchange(
    const Topology& topology, std::span<const std::optional<std::vector<std::uint32_t>>> programs);

/// How arrived data differs from what a step asked for.
enum class DeliveryDifferenceKind : std::uint8_t {
  /// Bytes of a receiver's range that nothing was stored into.
  Missing = 0,
  /// Bytes of a receiver's range holding other data than the step's source range.
  WrongData = 1,
};

/// One difference between a step and what arrived.
struct DeliveryDifference {
  DeliveryDifferenceKind kind = DeliveryDifferenceKind::Missing;
  /// Index of the transfer step.
  std::size_t step = 0;
  /// The receiving tile (logical).
  std::uint16_t tile = 0;
  /// First byte concerned, and how many.
  std::uint32_t address = 0;
  std::uint32_t bytes = 0;
  /// What the first byte should have come from.
  WordOrigin expected{};
  /// What it came from (`WrongData` only; absent when it came from an idle source).
  std::optional<WordOrigin> actual{};
  /// Cycle of the store (`WrongData` only).
  std::optional<std::uint32_t> cycle{};

  bool operator==(const DeliveryDifference&) const = default;
};

/// The verdict on a phase: the run, its faults (with stores outside every named range) and the
/// differences from the steps.
struct DeliveryReport {
  ExchangeSimulation simulation{};
  /// Transfer steps compared.
  std::size_t transfers_checked = 0;
  /// The run's faults followed by `UnnamedMemory` ones, ordered as in `ExchangeSimulation`.
  std::vector<SimulationFault> faults{};
  std::vector<DeliveryDifference> differences{};

  /// True when everything asked for arrived, nothing else was written and nothing failed.
  [[nodiscard]] bool delivered() const { return faults.empty() && differences.empty(); }

  bool operator==(const DeliveryReport&) const = default;
};

/// Runs the programs and compares what arrived with what `steps` ask for: every receiver's range
/// holds exactly the source's range (under the outgoing base the steps give the source), and
/// nothing else is written. Fails like `simulate_exchange`, with `Tile(t)` for a step naming a
/// tile outside the topology, and as `build_phase` does for a step without its send address
/// (`Schedule("send address missing")`) or without one receive address per receiver
/// (`Schedule("receive address missing")`, `Schedule("receive address count")`).
[[nodiscard]] Result<DeliveryReport> check_delivery(
    const Topology& topology, std::span<const PhaseStep> steps,
    std::span<const std::optional<std::vector<std::uint32_t>>> programs);

/// Enumerator name: `IdleSource`, `StreamConflict`, ...
[[nodiscard]] std::string_view to_string(SimulationFaultKind kind);
/// Enumerator name: `Missing`, `WrongData`.
[[nodiscard]] std::string_view to_string(DeliveryDifferenceKind kind);
/// `WordOrigin { tile: 0, address: 262144, base_register: None }`.
[[nodiscard]] std::string to_string(const WordOrigin& origin);
/// `Arrival { tile: 274, address: 327680, bytes: 256, item_bytes: 4, cycle: 80, origin: ... }`.
[[nodiscard]] std::string to_string(const Arrival& arrival);
/// `SimulationFault { kind: IdleSource, tile: 3, cycle: 120, address: Some(327680) }`.
[[nodiscard]] std::string to_string(const SimulationFault& fault);
/// `ExchangeSimulation { arrivals: [...], faults: [...], words_sent: 64, ... }`.
[[nodiscard]] std::string to_string(const ExchangeSimulation& simulation);
/// `DeliveryDifference { kind: Missing, step: 0, tile: 274, ... }`.
[[nodiscard]] std::string to_string(const DeliveryDifference& difference);
/// `DeliveryReport { simulation: ..., transfers_checked: 1, faults: [], differences: [] }`.
[[nodiscard]] std::string to_string(const DeliveryReport& report);
/// Writes the enumerator name.
std::ostream& operator<<(std::ostream& out, SimulationFaultKind kind);
/// Writes the enumerator name.
std::ostream& operator<<(std::ostream& out, DeliveryDifferenceKind kind);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const WordOrigin& origin);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const Arrival& arrival);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const SimulationFault& fault);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const ExchangeSimulation& simulation);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const DeliveryDifference& difference);
/// Writes the debug rendering.
std::ostream& operator<<(std::ostream& out, const DeliveryReport& report);

}  // namespace vessik_exchange
