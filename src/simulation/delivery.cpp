// The verdict against intent: what the steps asked each receiver to hold, against what the
// simulated programs stored.
#include <algorithm>
#include <map>
#include <ostream>
#include <tuple>
#include <variant>

#include "common/debug_format.hpp"
#include "common/result.hpp"
#include "phase/transfer_addresses.hpp"
#include "vessik_exchange/simulation.hpp"

namespace vessik_exchange {
namespace {

/// One receiver's range as a step asks for it.
struct Expected {
  // First byte the receiver should hold, in the receiver's memory.
  std::uint64_t address = 0;
  // One past the last byte. It is computed in 64 bits from a 32-bit address, so a range near the
  // top of the address space does not wrap.
  std::uint64_t end = 0;
  // The sender tile, the sender's first byte and the sender's base register at the time of the
  // step; byte k of the range should come from origin.address + k.
  WordOrigin origin;
  // Index into the step list, so that differences can be reported and sorted by step.
  std::size_t step = 0;
};

/// The last store into a stretch of a tile's memory.
struct Piece {
  // One past the last byte of this piece; the map key is its first byte. Pieces in one map never
  // overlap.
  std::uint64_t end = 0;
  // Points into the simulation's arrivals vector, which outlives every Memory map in
  // `check_delivery`.
  const Arrival* arrival = nullptr;
};

using Memory = std::map<std::uint64_t, Piece>;

/// Records `arrival` over whatever the stretch held before.
void overwrite(Memory& memory, const Arrival& arrival) {
  // Example: memory holds [0,16) from A and B covers [4,8). A is cut to [0,4), its tail [8,16) is
  // re-keyed at 8, and B is inserted at 4, giving [0,4) A, [4,8) B, [8,16) A.
  const std::uint64_t begin = arrival.address;
  const std::uint64_t end = begin + arrival.bytes;
  auto it = memory.lower_bound(begin);
  // Because pieces are disjoint, only the piece starting just before `begin` can straddle it. It
  // is trimmed to end at `begin`, and if it also reaches past `end`, its tail is kept as a new
  // piece at `end`.
  if (it != memory.begin()) {
    auto before = std::prev(it);
    if (before->second.end > begin) {
      const Piece tail{before->second.end, before->second.arrival};
      before->second.end = begin;
      if (tail.end > end) memory.emplace(end, tail);
    }
  }
  // The map is searched again because the emplace above may have added a key. The loop drops every
  // piece starting inside [begin, end) and keeps only the part past `end` of the one that
  // overhangs.
  it = memory.lower_bound(begin);
  while (it != memory.end() && it->first < end) {
    // This piece runs past `end`: its tail is re-keyed at `end`, and any later piece starts beyond
    // it, so the loop can stop.
    if (it->second.end > end) {
      const Piece tail{it->second.end, it->second.arrival};
      memory.erase(it);
      memory.emplace(end, tail);
      break;
    }
    it = memory.erase(it);
  }
  // By now no key lies in [begin, end), so this emplace inserts rather than finding a duplicate.
  memory.emplace(begin, Piece{end, &arrival});
}

/// The origin of the byte at `address` within `arrival`.
std::optional<WordOrigin> origin_at(const Arrival& arrival, std::uint64_t address) {
  // An arrival with no origin (an idle source) yields none, which `holds` counts as wrong data.
  if (!arrival.origin) return std::nullopt;
  WordOrigin origin = *arrival.origin;
  // The origin moves by the byte offset into the arrival. For example, an arrival at 0x100 whose
  // origin is 0x40 gives origin 0x48 for byte 0x108.
  origin.address = static_cast<std::uint32_t>(origin.address + (address - arrival.address));
  return origin;
}

// Cycle of the item holding `address`. For example, an arrival at 0x100 with cycle 10 and 8-byte
// items puts byte 0x118 in item 3, which gives cycle 13.
std::uint32_t cycle_at(const Arrival& arrival, std::uint64_t address) {
  return static_cast<std::uint32_t>(arrival.cycle +
                                    (address - arrival.address) / arrival.item_bytes);
}

// True only when the sender tile, the base register and the shifted sender address all match what
// `expected` asks for at `address`; a missing actual origin never holds.
bool holds(const Expected& expected, const std::optional<WordOrigin>& actual,
           std::uint64_t address) {
  return actual && actual->tile == expected.origin.tile &&
         actual->base_register == expected.origin.base_register &&
         actual->address == expected.origin.address + (address - expected.address);
}

}  // namespace

// Works in two passes. The first turns the steps into expected ranges per receiver. The second
// simulates the programs, rebuilds each tile's final memory from its arrivals and compares the
// two. Faults cover stores outside every expected range, and differences cover expected bytes that
// are missing or hold the wrong data.
Result<DeliveryReport> check_delivery(
    const Topology& topology, std::span<const PhaseStep> steps,
    std::span<const std::optional<std::vector<std::uint32_t>>> programs) {
  const std::size_t tiles = topology.tile_count();
  std::vector<std::vector<Expected>> expected(tiles);
  // Base register each source tile sends with; unset until a BaseSwitchStep names that tile. Step
  // order matters, because a switch affects only the transfers listed after it.
  std::vector<std::optional<std::uint8_t>> base_register(tiles);
  std::size_t transfers = 0;
  for (std::size_t index = 0; index < steps.size(); ++index) {
    if (const auto* base = std::get_if<BaseSwitchStep>(&steps[index])) {
      if (base->tile >= tiles) return fail(ExchangeError::tile(base->tile));
      base_register[base->tile] = base->source_register;
      continue;
    }
    const auto& step = std::get<TransferStep>(steps[index]);
    ++transfers;
    if (step.source >= tiles) return fail(ExchangeError::tile(step.source));
    // Addresses are checked before any receiver range is built. Any error returns before the
    // simulation runs.
    VX_TRY(detail::check_transfer_addresses(step));
    // Payload bytes per receiver. For example, count 5 gives 40 bytes for Paired64 and 20 for
    // other kinds.
    const std::uint64_t bytes =
        static_cast<std::uint64_t>(step.count) * (step.kind == TransferKind::Paired64 ? 8 : 4);
    for (std::size_t j = 0; j < step.receivers.size(); ++j) {
      const std::uint16_t receiver = step.receivers[j];
      if (receiver >= tiles) return fail(ExchangeError::tile(receiver));
      const std::uint32_t address = step.receive_addresses[j];
      expected[receiver].push_back({address,
                                    address + bytes,
                                    {step.source, *step.send_address, base_register[step.source]},
                                    index});
    }
  }

  VX_TRY_ASSIGN(ExchangeSimulation simulation, simulate_exchange(topology, programs));
  DeliveryReport report;
  report.transfers_checked = transfers;
  // The report starts from the simulation's own faults. Unnamed-memory faults are appended below,
  // and the whole list is sorted again at the end.
  report.faults = simulation.faults();

  const std::vector<Arrival>& arrivals = simulation.arrivals();
  // One cursor serves all tiles. This works because the simulation returns arrivals sorted by tile
  // first, so each tile's arrivals form one contiguous block.
  auto next = arrivals.begin();
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    // Arrivals come by tile, then by cycle: later stores overwrite earlier ones.
    Memory memory;
    for (; next != arrivals.end() && next->tile == tile; ++next) overwrite(memory, *next);
    std::vector<Expected>& wanted = expected[tile];
    // A tile with no stores and no expected ranges has nothing to compare.
    if (memory.empty() && wanted.empty()) continue;

    for (const Expected& range : wanted) {
      std::uint64_t at = range.address;
      // Finds the piece covering `at`, or the first piece after it. upper_bound gives the first
      // piece starting after `at`, and its predecessor covers `at` when it ends past `at`.
      auto it = memory.upper_bound(at);
      if (it != memory.begin() && std::prev(it)->second.end > at) --it;
      // Builds one difference for [from, to). The expected address is shifted by the offset into
      // the range. Only WrongData passes an arrival, so Missing leaves the actual origin and the
      // cycle unset.
      const auto differ = [&](DeliveryDifferenceKind kind, std::uint64_t from, std::uint64_t to,
                              const Arrival* arrival) {
        DeliveryDifference difference{kind,
                                      range.step,
                                      static_cast<std::uint16_t>(tile),
                                      static_cast<std::uint32_t>(from),
                                      static_cast<std::uint32_t>(to - from),
                                      range.origin,
                                      std::nullopt,
                                      std::nullopt};
        difference.expected.address =
            static_cast<std::uint32_t>(range.origin.address + (from - range.address));
        if (arrival) {
          difference.actual = origin_at(*arrival, from);
          difference.cycle = cycle_at(*arrival, from);
        }
        report.differences.push_back(difference);
      };
      while (at < range.end) {
        // No stored piece starts before the range ends, so all remaining bytes are missing.
        if (it == memory.end() || it->first >= range.end) {
          differ(DeliveryDifferenceKind::Missing, at, range.end, nullptr);
          break;
        }
        // A gap before the next piece is missing data; comparison then resumes at that piece.
        if (it->first > at) {
          differ(DeliveryDifferenceKind::Missing, at, it->first, nullptr);
          at = it->first;
        }
        const std::uint64_t to = std::min(it->second.end, range.end);
        const Arrival& arrival = *it->second.arrival;
        const auto actual = origin_at(arrival, at);
        // Bytes that another step also names may hold that step's data instead.
        const bool right =
            holds(range, actual, at) || std::ranges::any_of(wanted, [&](const Expected& other) {
              // Another range excuses the stretch only if it holds all of [at, to). Checking `at`
              // alone suffices, because within one piece the sender address grows with the
              // receiver address.
              return other.address <= at && to <= other.end && holds(other, actual, at);
            });
        // A wrong stretch is reported once per piece, not once per byte.
        if (!right) differ(DeliveryDifferenceKind::WrongData, at, to, &arrival);
        at = to;
        ++it;
      }
    }

    // Stores outside every named range.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> named;
    // Ranges from different steps may overlap. Sorting them by start lets the scan below move
    // forward only.
    for (const Expected& range : wanted) named.emplace_back(range.address, range.end);
    std::ranges::sort(named);
    // Each stored piece is walked against the sorted ranges, and `at` skips every covered part.
    // Each uncovered stretch is reported once, at its first byte and cycle. For example, piece
    // [0,32) with ranges [8,16) and [12,24) gives faults at 0 and at 24.
    for (const auto& [begin, piece] : memory) {
      std::uint64_t at = begin;
      for (const auto& [from, to] : named) {
        if (at >= piece.end) break;
        if (to <= at) continue;
        if (from > at) {
          const std::uint64_t stop = std::min(from, piece.end);
          report.faults.push_back({SimulationFaultKind::UnnamedMemory,
                                   static_cast<std::uint16_t>(tile), cycle_at(*piece.arrival, at),
                                   static_cast<std::uint32_t>(at)});
          at = stop;
        }
        at = std::max(at, to);
      }
      if (at < piece.end)
        report.faults.push_back({SimulationFaultKind::UnnamedMemory,
                                 static_cast<std::uint16_t>(tile), cycle_at(*piece.arrival, at),
                                 static_cast<std::uint32_t>(at)});
    }
  }

  // Sorting again by cycle interleaves the unnamed-memory faults with the simulation's faults.
  std::ranges::sort(report.faults, [](const SimulationFault& a, const SimulationFault& b) {
    return std::tuple(a.cycle, a.tile, a.kind, a.address) <
           std::tuple(b.cycle, b.tile, b.kind, b.address);
  });
  // Stable, so differences with an equal step, tile and address keep the order in which they were
  // found.
  std::ranges::stable_sort(
      report.differences, [](const DeliveryDifference& a, const DeliveryDifference& b) {
        return std::tie(a.step, a.tile, a.address) < std::tie(b.step, b.tile, b.address);
      });
  // Moved only after the last use of `arrivals` and of the Piece pointers into it.
  report.simulation = std::move(simulation);
  return report;
}

// Values outside the named enumerators print as "Unknown".
std::string_view to_string(DeliveryDifferenceKind kind) {
  switch (kind) {
    case DeliveryDifferenceKind::Missing:
      return "Missing";
    case DeliveryDifferenceKind::WrongData:
      return "WrongData";
  }
  return "Unknown";
}

std::ostream& operator<<(std::ostream& out, DeliveryDifferenceKind kind) {
  return out << to_string(kind);
}

std::ostream& operator<<(std::ostream& out, const DeliveryDifference& difference) {
  debug::Struct(out, "DeliveryDifference")
      .field("kind", difference.kind)
      .field("step", difference.step)
      .field("tile", difference.tile)
      .field("address", difference.address)
      .field("bytes", difference.bytes)
      .field("expected", difference.expected)
      .field("actual", difference.actual)
      .field("cycle", difference.cycle)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const DeliveryReport& report) {
  debug::Struct(out, "DeliveryReport")
      .field("simulation", report.simulation)
      .field("transfers_checked", report.transfers_checked)
      .field("faults", report.faults)
      .field("differences", report.differences)
      .finish();
  return out;
}

// Both to_string overloads reuse the stream operators above, so the two printed forms stay the
// same.
std::string to_string(const DeliveryDifference& difference) {
  return debug::stream_to_string(difference);
}
std::string to_string(const DeliveryReport& report) {
  return debug::stream_to_string(report);
}

}  // namespace vessik_exchange
