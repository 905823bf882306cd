/*
 * Simulates a set of tile programs running together and reports what each tile stored and every
 * fault seen. `Model` works in passes over shared per-tile state indexed by physical tile.
 * `execute` first runs each program alone, recording its send runs, mux windows and pointer and
 * format controls. `take` then matches each mux window with the selected sender's runs to build
 * store runs. `store` walks those runs against the receiver's controls and produces `Arrival`s.
 * Last, untaken send items and paired-lane collisions are reported. Arrivals and faults are given
 * by logical tile, and `simulate_exchange` rejects programs placed beyond the tile count before
 * any pass runs.
 */
#include "vessik_exchange/simulation.hpp"

#include <algorithm>
#include <limits>
#include <ostream>
#include <tuple>
#include <utility>

#include "common/debug_format.hpp"
#include "common/result.hpp"
#include "vessik_exchange/diagnostics.hpp"
#include "vessik_exchange/exchange_words.hpp"

namespace vessik_exchange {

// Builds the result by writing its members directly. `Model::run` uses it once, after all passes
// are done.
class ExchangeSimulationAccess {
 public:
  static ExchangeSimulation make(std::vector<Arrival> arrivals, std::vector<SimulationFault> faults,
                                 std::uint64_t words_sent, std::uint64_t words_stored,
                                 std::uint32_t event_cycles) {
    ExchangeSimulation simulation;
    simulation.arrivals_ = std::move(arrivals);
    simulation.faults_ = std::move(faults);
    simulation.words_sent_ = words_sent;
    simulation.words_stored_ = words_stored;
    simulation.event_cycles_ = event_cycles;
    return simulation;
  }
};

namespace {

using diagnostic::IncomingControl;
using diagnostic::IncomingControlStream;
using diagnostic::PlanOperation;
using diagnostic::SendEncoding;

/// Cycles from an item reaching a mux to its store, before the receiver's row term.
constexpr std::int64_t STORE_LATENCY = 52;
/// A paired store needs its format set this many cycles before.
constexpr std::int64_t FORMAT_LEAD = 2;
/// Cycles an outgoing base write takes.
constexpr std::uint32_t BASE_WRITE_CYCLES = 13;
// An XPIC value carries the selected tile in its low 13 bits and the paired flag in bit 13.
constexpr std::uint32_t XPIC_PAIRED_BIT = 1U << 13;
constexpr std::uint32_t XPIC_VALUE_MASK = 0x1FFF;
// A PIC value carries an 18-bit operand; bit 18 marks a format control rather than a pointer.
constexpr std::uint32_t PIC_FORMAT_BIT = 1U << 18;
constexpr std::uint32_t PIC_VALUE_MASK = 0x3FFFF;
// The low two bits of a send's control field are its direction mask; bit 2 selects 8-byte items.
constexpr std::uint8_t SEND_DIRECTIONS = 3;
constexpr std::uint8_t SEND_WIDE_ITEMS = 4;

/// Items a tile put on its outgoing exchange on consecutive cycles.
struct SendRun {
  // Cycle at which the first item leaves the sender; each item takes one cycle.
  std::int64_t start = 0;
  std::uint32_t items = 0;
  // Byte address of the first item in the sender's memory.
  std::uint64_t address = 0;
  std::uint32_t item_bytes = 4;
  // Direction bits, matched against `direction(source, receiver)` when a mux takes items.
  std::uint8_t directions = 0;
  std::optional<std::uint8_t> base_register;
  /// Item ranges some mux took, merged at the end.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> taken;
};

/// A stretch during which a tile's mux selected one value.
struct MuxWindow {
  // The window covers cycles [begin, end). Windows are recorded only while the mux selects
  // something other than TILE_MUX_EXCHANGE.
  std::int64_t begin = 0;
  std::int64_t end = 0;
  std::uint32_t value = 0;
  bool paired = false;
};

/// A receive pointer (byte address) or format control taking effect.
struct PicControl {
  // Cycle at which the control takes effect.
  std::int64_t cycles = 0;
  std::uint32_t value = 0;
};

/// What one tile's program did on its own.
struct TileRun {
  std::vector<SendRun> sends;
  std::vector<MuxWindow> windows;
  std::vector<PicControl> pointers;
  std::vector<PicControl> formats;
  std::int64_t end = 0;
};

/// Items a tile stores on consecutive cycles from one source (or from none).
struct StoreRun {
  // Cycle of the first store, with the route and store latency already added.
  std::int64_t first = 0;
  std::uint32_t items = 0;
  std::uint32_t item_bytes = 4;
  /// Sending tile (physical), its run and the first item's index; absent for an idle source.
  std::optional<std::pair<std::uint16_t, std::size_t>> run;
  std::uint32_t first_item = 0;
  /// The route direction the format must hold for a paired store; 0 for an ordinary one.
  std::uint32_t format = 0;
};

// Negative cycles become 0, and cycles past the 32-bit range become its maximum.
std::uint32_t clamp_cycle(std::int64_t cycle) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(cycle, 0, std::numeric_limits<std::uint32_t>::max()));
}

// Returns none for addresses that do not fit the 32 bits the reports use.
std::optional<std::uint32_t> narrow_address(std::uint64_t address) {
  if (address > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(address);
}

class Model {
 public:
  Model(const Topology& topology,
        std::span<const std::optional<std::vector<std::uint32_t>>> programs)
      : programs_(programs),
        physical_of_(topology.tile_count()),
        logical_of_(topology.tile_count()) {
    // Fills both directions of the tile map. The bound check keeps `logical_of_` in range even for
    // a physical index at or above the tile count.
    for (std::size_t logical = 0; logical < topology.tile_count(); ++logical) {
      // `physical` cannot fail below the tile count, and the map is a permutation.
      const std::uint16_t physical = *topology.physical(static_cast<std::uint16_t>(logical));
      physical_of_[logical] = physical;
      if (physical < logical_of_.size())
        logical_of_[physical] = static_cast<std::uint16_t>(logical);
    }
    tiles_.resize(topology.tile_count());
    stores_.resize(topology.tile_count());
  }

  // The passes must run in this order. `take` reads other tiles' sends, so every program must have
  // run first. `store` needs every take, because a take also feeds the pair partner.
  // `report_untaken` needs the `taken` ranges that the takes fill in.
  ExchangeSimulation run() {
    for (std::size_t logical = 0; logical < programs_.size(); ++logical)
      if (programs_[logical]) execute(physical_of_[logical], *programs_[logical]);
    for (std::size_t physical = 0; physical < tiles_.size(); ++physical)
      for (const MuxWindow& window : tiles_[physical].windows)
        take(static_cast<std::uint16_t>(physical), window);
    for (std::size_t physical = 0; physical < tiles_.size(); ++physical)
      store(static_cast<std::uint16_t>(physical));
    report_untaken();
    report_lane_collisions();

    // Sorted by tile and then by cycle, the order `check_delivery` relies on when later stores
    // overwrite earlier ones.
    std::ranges::sort(arrivals_, [](const Arrival& a, const Arrival& b) {
      return std::tie(a.tile, a.cycle, a.address) < std::tie(b.tile, b.cycle, b.address);
    });
    std::ranges::sort(faults_, [](const SimulationFault& a, const SimulationFault& b) {
      return std::tuple(a.cycle, a.tile, a.kind, a.address) <
             std::tuple(b.cycle, b.tile, b.kind, b.address);
    });
    // The event cycle count is the latest end of any program.
    std::int64_t end = 0;
    for (const TileRun& tile : tiles_) end = std::max(end, tile.end);
    return ExchangeSimulationAccess::make(std::move(arrivals_), std::move(faults_), words_sent_,
                                          words_stored_, clamp_cycle(end));
  }

 private:
  void fault(SimulationFaultKind kind, std::uint16_t physical, std::int64_t cycle,
             std::optional<std::uint32_t> address) {
    // Faults are kept by physical tile internally and reported by logical tile.
    faults_.push_back({kind, logical_of_[physical], clamp_cycle(cycle), address});
  }

  /// Runs one program alone: its sends, mux windows, pointer and format controls and its end.
  void execute(std::uint16_t physical, std::span<const std::uint32_t> words) {
    // `cycle` advances by each operation's cycles. A standalone control takes effect at the end of
    // its operation, and controls carried by a send take effect one cycle after the send starts.
    TileRun& tile = tiles_[physical];
    std::int64_t cycle = 0;
    // The mux starts on TILE_MUX_EXCHANGE, which records no window.
    std::uint32_t mux = TILE_MUX_EXCHANGE;
    bool mux_paired = false;
    std::int64_t mux_since = 0;
    std::optional<std::uint64_t> send_address;
    std::uint8_t send_control = 0;
    std::optional<std::uint8_t> base_register;

    // Closes the current window [mux_since, at) only if it selected something and is not empty,
    // then opens the next one.
    const auto set_mux = [&](std::int64_t at, std::uint32_t value) {
      if (mux != TILE_MUX_EXCHANGE && at > mux_since)
        tile.windows.push_back({mux_since, at, mux, mux_paired});
      mux = value & XPIC_VALUE_MASK;
      mux_paired = (value & XPIC_PAIRED_BIT) != 0;
      mux_since = at;
    };
    const auto apply = [&](std::int64_t at, const IncomingControl& control) {
      if (control.stream == IncomingControlStream::Xpic)
        set_mux(at, control.value);
      else if ((control.value & PIC_FORMAT_BIT) != 0)
        tile.formats.push_back({at, control.value & PIC_VALUE_MASK});
      else
        tile.pointers.push_back({at, (control.value & PIC_VALUE_MASK) * 4});
    };
    // Faults carry the byte offset of the word in the program. For example, word 3 gives 12.
    const auto unsupported = [&](std::size_t offset) {
      fault(SimulationFaultKind::UnsupportedInstruction, physical, cycle,
            narrow_address(static_cast<std::uint64_t>(offset) * 4));
    };

    bool returned = false;
    std::size_t offset = 0;
    while (offset < words.size() && !returned) {
      const auto decoded = diagnostic::decode_operation(words, offset);
      if (!decoded) {
        unsupported(offset);
        break;
      }
      const std::int64_t start = cycle;
      // Phase cycles are 32-bit: a program running past them cannot be part of a phase.
      bool runnable = start + decoded->cycles <= std::numeric_limits<std::uint32_t>::max();
      const PlanOperation& operation = decoded->operation;
      // A Delay only advances the cycle. An operation past the 32-bit cycle range is not run and
      // becomes a fault below.
      if (!runnable || operation.is<PlanOperation::Delay>()) {
      } else if (const auto* control = operation.get_if<IncomingControl>()) {
        apply(start + decoded->cycles, *control);
      } else if (const auto* send = operation.get_if<PlanOperation::Send>()) {
        // A send without its own control field reuses the field of the last payload send.
        const std::uint8_t control_field = send->send_control.value_or(send_control);
        const std::uint32_t item_bytes = (control_field & SEND_WIDE_ITEMS) != 0 ? 8 : 4;
        std::optional<std::uint64_t> from;
        // Address of the first item. Explicit and PicPair operands count items of the send's
        // width. Offset counts 4-byte words from where the last send ended. Pic continues exactly
        // there. For example, after 4 items of 4 bytes from 0x100, an Offset operand of 2 gives
        // 0x118.
        switch (send->encoding) {
          case SendEncoding::Explicit:
          case SendEncoding::PicPair:
            from = static_cast<std::uint64_t>(send->raw_operand) * item_bytes;
            break;
          case SendEncoding::Offset:
            if (send_address)
              from = *send_address + static_cast<std::uint64_t>(send->raw_operand) * 4;
            break;
          case SendEncoding::Pic:
            from = send_address;
            break;
        }
        // A SENDPIC continues the last send; a SENDPICP without directions is a timed carrier.
        const bool carries_payload =
            send->encoding == SendEncoding::Pic || (control_field & SEND_DIRECTIONS) != 0;
        if (carries_payload) {
          if (!from) {
            runnable = false;  // continues a send that never started
          } else {
            tile.sends.push_back({start,
                                  decoded->cycles,
                                  *from,
                                  item_bytes,
                                  static_cast<std::uint8_t>(control_field & SEND_DIRECTIONS),
                                  base_register,
                                  {}});
            // Counted in 4-byte words, so 3 cycles of 8-byte items add 6.
            words_sent_ += static_cast<std::uint64_t>(decoded->cycles) * (item_bytes / 4);
            send_address = *from + static_cast<std::uint64_t>(decoded->cycles) * item_bytes;
            send_control = control_field;
          }
        }
        // Carried controls apply only when the send itself is modelled.
        if (runnable)
          for (const IncomingControl& carried : send->controls) apply(start + 1, carried);
      } else if (const auto* base = operation.get_if<PlanOperation::WriteBase>()) {
        // Only outgoing base writes of exactly BASE_WRITE_CYCLES are modelled. The register is
        // recorded on later sends.
        if (base->incoming || decoded->cycles != BASE_WRITE_CYCLES)
          runnable = false;
        else
          base_register = base->register_;
      } else if (operation.is<PlanOperation::Return>()) {
        returned = true;
      } else {
        runnable = false;
      }
      // An unmodelled operation stops this program with one fault at its offset, and its cycles
      // are not added.
      if (!runnable) {
        unsupported(offset);
        break;
      }
      cycle += decoded->cycles;
      offset += decoded->consumed;
    }
    // The program ran off its end without a Return. An earlier break leaves `offset` inside the
    // program, so this never adds a second fault.
    if (!returned && offset >= words.size()) unsupported(words.size());
    tile.end = cycle;
    // A mux still selected at the end is a fault, and its open window is closed at the end cycle.
    if (mux != TILE_MUX_EXCHANGE) {
      fault(SimulationFaultKind::ProgramEnded, physical, cycle, std::nullopt);
      set_mux(cycle, TILE_MUX_EXCHANGE);
    }
  }

  /// What one mux window took: runs of the selected sender's items, and idle stretches.
  void take(std::uint16_t physical, const MuxWindow& window) {
    // The pair partner differs in bit 1 of the physical index, so 0 pairs with 2 and 5 with 7.
    const std::uint16_t partner = static_cast<std::uint16_t>(physical ^ 2U);
    const bool feeds_partner = window.paired && partner < tiles_.size();
    // A paired value is adjusted by the receiver's bit 1. For example, value 12 selects tile 14
    // for physical 6 and tile 12 for physical 4.
    const std::uint32_t selected = window.paired ? (window.value ^ (physical & 2U)) : window.value;
    const bool known = selected < tiles_.size();
    const auto source = static_cast<std::uint16_t>(known ? selected : 0);
    // Added to a send's start cycle, this gives the cycle at which its first item is at this mux.
    // An unknown source gets 1 and takes no items.
    const std::int64_t reach = known ? time_to_mux(source, physical) + 1 : 1;
    // A paired item is stored once it has reached both tiles of the pair.
    const std::int64_t both =
        known && window.paired ? paired_time_to_mux(source, physical) + 1 : reach;
    // Example: an ordinary window on physical tile 130 waits 52 + 2·2 = 56 cycles. A paired window
    // adds the extra wait for the item to reach both tiles.
    const std::int64_t latency =
        (both - reach) + STORE_LATENCY + static_cast<std::int64_t>(physical / 64) * 2;
    const std::uint32_t format = window.paired && known ? direction(source, physical) : 0;
    // Idle stretches take the window's own width.
    const std::uint32_t idle_bytes = window.paired ? 8 : 4;

    // Store runs are shifted by the latency. A paired window also feeds the partner, whose copy
    // needs the format seen from the partner's direction.
    const auto emit = [&](std::int64_t from, std::int64_t to, StoreRun run) {
      run.first = from + latency;
      run.items = static_cast<std::uint32_t>(to - from);
      stores_[physical].push_back(run);
      if (feeds_partner) {
        StoreRun copy = run;
        if (copy.format != 0) copy.format = direction(source, partner);
        stores_[partner].push_back(copy);
      }
    };

    std::int64_t cursor = window.begin;
    if (known) {
      std::vector<SendRun>& runs = tiles_[source].sends;
      const std::uint32_t towards = direction(source, physical);
      // Sends are appended in program order without overlapping in time, so their end cycles never
      // decrease. This makes the predicate monotone, and the search skips every run ending before
      // the window.
      auto it = std::ranges::partition_point(
          runs, [&](const SendRun& run) { return run.start + reach + run.items <= window.begin; });
      for (; it != runs.end() && it->start + reach < window.end; ++it) {
        // Runs not sent toward this receiver are ignored.
        if ((it->directions & towards) == 0) continue;
        const std::int64_t from = std::max(window.begin, it->start + reach);
        const std::int64_t to = std::min(window.end, it->start + reach + it->items);
        if (from >= to) continue;
        // A stretch of the window before the next run is stored from an idle source.
        if (from > cursor)
          emit(cursor, from, {.item_bytes = idle_bytes, .run = std::nullopt, .format = format});
        // Index of the first item taken. For example, start 10, reach 5 and window begin 20 give
        // item 5.
        const auto first_item = static_cast<std::uint32_t>(from - (it->start + reach));
        it->taken.emplace_back(first_item, first_item + static_cast<std::uint32_t>(to - from));
        // A width that does not match the window's pairing is a fault, but the items are still
        // stored.
        if ((it->item_bytes == 8) != window.paired)
          fault(SimulationFaultKind::FormatMismatch, physical, from, std::nullopt);
        emit(from, to,
             {.item_bytes = it->item_bytes,
              .run = std::pair{source, static_cast<std::size_t>(it - runs.begin())},
              .first_item = first_item,
              .format = it->item_bytes == 8 ? direction(source, physical) : 0});
        cursor = to;
      }
    }
    if (cursor < window.end)
      emit(cursor, window.end, {.item_bytes = idle_bytes, .run = std::nullopt, .format = format});
  }

  /// Stores one tile's taken items at its receive pointer, in time order.
  void store(std::uint16_t physical) {
    std::vector<StoreRun>& runs = stores_[physical];
    if (runs.empty()) return;
    // Stable, so runs with the same first cycle keep the order in which they were taken.
    std::ranges::stable_sort(runs, {}, &StoreRun::first);
    const std::vector<PicControl>& pointers = tiles_[physical].pointers;
    const std::vector<PicControl>& formats = tiles_[physical].formats;
    const std::int64_t end = tiles_[physical].end;
    std::size_t next_pointer = 0;
    std::size_t next_format = 0;
    // The pointer as a byte address; none before the first pointer control.
    constexpr std::uint64_t NO_POINTER = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t pointer = NO_POINTER;
    std::uint32_t format = 0;
    // The last cycle stored so far. A run starting before it overlaps an earlier run.
    std::int64_t busy_until = std::numeric_limits<std::int64_t>::min();

    // A store at `cycle` sees the pointers set up to it and the formats set FORMAT_LEAD before.
    const auto catch_up = [&](std::int64_t cycle) {
      for (; next_pointer < pointers.size() && pointers[next_pointer].cycles <= cycle;
           ++next_pointer)
        pointer = pointers[next_pointer].value;
      for (; next_format < formats.size() && formats[next_format].cycles + FORMAT_LEAD <= cycle;
           ++next_format)
        format = formats[next_format].value;
    };
    // The first cycle after the current one at which a control changes what a store sees.
    const auto next_change = [&]() {
      std::int64_t change = std::numeric_limits<std::int64_t>::max();
      if (next_pointer < pointers.size()) change = pointers[next_pointer].cycles;
      if (next_format < formats.size())
        change = std::min(change, formats[next_format].cycles + FORMAT_LEAD);
      return change;
    };

    for (const StoreRun& run : runs) {
      if (run.first < busy_until)
        fault(SimulationFaultKind::StreamConflict, physical, run.first, narrow_address(pointer));
      busy_until = std::max(busy_until, run.first + run.items);
      bool ended_reported = false;
      std::uint32_t done = 0;
      // Splits the run at each control change so that each chunk sees one pointer and one format.
      // For example, 10 items from cycle 100 with a pointer control at 104 give chunks of 4 and 6.
      while (done < run.items) {
        const std::int64_t cycle = run.first + done;
        catch_up(cycle);
        // After `catch_up`, every pending control lies past `cycle`, so each chunk holds at least
        // one item.
        const std::int64_t limit = std::min<std::int64_t>(run.first + run.items, next_change());
        const auto items = static_cast<std::uint32_t>(limit - cycle);
        const std::uint64_t bytes = static_cast<std::uint64_t>(items) * run.item_bytes;
        // A chunk has no address if no pointer is set yet or if it would run past the 32-bit
        // range.
        const std::optional<std::uint32_t> address =
            pointer != NO_POINTER && pointer + bytes <= std::numeric_limits<std::uint32_t>::max()
                ? narrow_address(pointer)
                : std::nullopt;
        // A run stored after the receiver's program ended is reported once.
        if (cycle + items > end && !ended_reported) {
          fault(SimulationFaultKind::ProgramEnded, physical, std::max(cycle, end), address);
          ended_reported = true;
        }
        // A paired run needs the format equal to its direction, and an ordinary run needs format
        // 0.
        if (run.format != 0 ? format != run.format : format != 0)
          fault(SimulationFaultKind::FormatMismatch, physical, cycle, address);
        if (!run.run) fault(SimulationFaultKind::IdleSource, physical, cycle, address);
        // Once a chunk has no address, the pointer stays unset, so later chunks also fault until a
        // new pointer control arrives.
        if (!address) {
          fault(SimulationFaultKind::NoPointer, physical, cycle, std::nullopt);
          pointer = NO_POINTER;
        } else {
          record(physical, *address, items, run, done, cycle);
          pointer += bytes;
        }
        done += items;
      }
    }
  }

  // Finds where the stored bytes came from and counts them as stored words only when there is a
  // source. A chunk that continues the last arrival in tile, width, address, cycle and origin is
  // merged into it. For example, 16 bytes at 0x100 from cycle 50 plus 16 bytes at 0x110 from cycle
  // 54 become one arrival of 32 bytes.
  void record(std::uint16_t physical, std::uint32_t address, std::uint32_t items,
              const StoreRun& run, std::uint32_t done, std::int64_t cycle) {
    const std::uint32_t bytes = items * run.item_bytes;
    std::optional<WordOrigin> origin;
    if (run.run) {
      const SendRun& sent = tiles_[run.run->first].sends[run.run->second];
      const std::uint64_t from =
          sent.address + static_cast<std::uint64_t>(run.first_item + done) * sent.item_bytes;
      if (const auto narrow = narrow_address(from))
        origin = WordOrigin{logical_of_[run.run->first], *narrow, sent.base_register};
      words_stored_ += bytes / 4;
    }
    const std::uint16_t tile = logical_of_[physical];
    if (!arrivals_.empty()) {
      Arrival& last = arrivals_.back();
      const bool follows =
          last.tile == tile && last.item_bytes == run.item_bytes &&
          static_cast<std::uint64_t>(last.address) + last.bytes == address &&
          static_cast<std::int64_t>(last.cycle) + last.bytes / last.item_bytes == cycle &&
          last.origin.has_value() == origin.has_value() &&
          (!origin ||
           (last.origin->tile == origin->tile &&
            last.origin->base_register == origin->base_register &&
            static_cast<std::uint64_t>(last.origin->address) + last.bytes == origin->address));
      // Merging stops before the byte count would pass the 32-bit range; a new arrival starts
      // instead.
      if (follows && static_cast<std::uint64_t>(last.bytes) + bytes <=
                         std::numeric_limits<std::uint32_t>::max()) {
        last.bytes += bytes;
        return;
      }
    }
    arrivals_.push_back({tile, address, bytes, run.item_bytes, clamp_cycle(cycle), origin});
  }

  // Sorts the taken ranges of each send and reports each gap once, at its first untaken item. For
  // example, 10 items with [0,3) and [5,10) taken give one fault at item 3, and a run with nothing
  // taken gives one at item 0.
  void report_untaken() {
    for (std::size_t physical = 0; physical < tiles_.size(); ++physical) {
      for (SendRun& run : tiles_[physical].sends) {
        std::ranges::sort(run.taken);
        std::uint32_t covered = 0;
        const auto gap = [&](std::uint32_t item) {
          fault(SimulationFaultKind::UnstoredItem, static_cast<std::uint16_t>(physical),
                run.start + item,
                narrow_address(run.address + static_cast<std::uint64_t>(item) * run.item_bytes));
        };
        for (const auto& [from, to] : run.taken) {
          if (from > covered) gap(covered);
          covered = std::max(covered, to);
        }
        if (covered < run.items) gap(covered);
      }
    }
  }

  /// A 64-bit send occupies its pair partner's lane: any send of the partner then collides.
  void report_lane_collisions() {
    for (std::size_t physical = 0; physical < tiles_.size(); ++physical) {
      const std::size_t partner = physical ^ 2U;
      if (partner >= tiles_.size()) continue;
      const std::vector<SendRun>& mine = tiles_[physical].sends;
      const std::vector<SendRun>& theirs = tiles_[partner].sends;
      std::size_t j = 0;
      for (const SendRun& wide : mine) {
        if (wide.item_bytes != 8) continue;
        const std::int64_t wide_end = wide.start + wide.items;
        while (j < theirs.size() && theirs[j].start + theirs[j].items <= wide.start) ++j;
        for (std::size_t k = j; k < theirs.size() && theirs[k].start < wide_end; ++k) {
          // Two 64-bit sends collide once; the lower tile reports it.
          if (theirs[k].item_bytes == 8 && partner < physical) continue;
          // The fault goes on the partner, at the first overlapping cycle and the address of the
          // partner's item sent then.
          const std::int64_t at = std::max(wide.start, theirs[k].start);
          fault(
              SimulationFaultKind::LaneCollision, static_cast<std::uint16_t>(partner), at,
              narrow_address(theirs[k].address + static_cast<std::uint64_t>(at - theirs[k].start) *
                                                     theirs[k].item_bytes));
        }
      }
    }
  }

  // Indexed by logical tile, as given by the caller.
  std::span<const std::optional<std::vector<std::uint32_t>>> programs_;
  // Maps logical to physical; `logical_of_` maps back.
  std::vector<std::uint16_t> physical_of_;
  std::vector<std::uint16_t> logical_of_;
  // Both per-tile vectors are indexed by physical tile.
  std::vector<TileRun> tiles_;
  std::vector<std::vector<StoreRun>> stores_;
  std::vector<Arrival> arrivals_;
  std::vector<SimulationFault> faults_;
  std::uint64_t words_sent_ = 0;
  std::uint64_t words_stored_ = 0;
};

}  // namespace

// Programs beyond the tile count are an error only when present, and the reported index is capped
// at 0xFFFF. Tiles with no program run nothing.
Result<ExchangeSimulation> simulate_exchange(
    const Topology& topology, std::span<const std::optional<std::vector<std::uint32_t>>> programs) {
  for (std::size_t i = topology.tile_count(); i < programs.size(); ++i)
    if (programs[i])
      return fail(
          ExchangeError::tile(static_cast<std::uint16_t>(std::min<std::size_t>(i, 0xFFFF))));
  return Model(topology, programs).run();
}

// Values outside the named enumerators print as "Unknown".
std::string_view to_string(SimulationFaultKind kind) {
  switch (kind) {
    case SimulationFaultKind::IdleSource:
      return "IdleSource";
    case SimulationFaultKind::StreamConflict:
      return "StreamConflict";
    case SimulationFaultKind::UnnamedMemory:
      return "UnnamedMemory";
    case SimulationFaultKind::UnstoredItem:
      return "UnstoredItem";
    case SimulationFaultKind::ProgramEnded:
      return "ProgramEnded";
    case SimulationFaultKind::UnsupportedInstruction:
      return "UnsupportedInstruction";
    case SimulationFaultKind::NoPointer:
      return "NoPointer";
    case SimulationFaultKind::FormatMismatch:
      return "FormatMismatch";
    case SimulationFaultKind::LaneCollision:
      return "LaneCollision";
  }
  return "Unknown";
}

std::ostream& operator<<(std::ostream& out, SimulationFaultKind kind) {
  return out << to_string(kind);
}

std::ostream& operator<<(std::ostream& out, const WordOrigin& origin) {
  debug::Struct(out, "WordOrigin")
      .field("tile", origin.tile)
      .field("address", origin.address)
      .field("base_register", origin.base_register)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const Arrival& arrival) {
  debug::Struct(out, "Arrival")
      .field("tile", arrival.tile)
      .field("address", arrival.address)
      .field("bytes", arrival.bytes)
      .field("item_bytes", arrival.item_bytes)
      .field("cycle", arrival.cycle)
      .field("origin", arrival.origin)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const SimulationFault& fault) {
  debug::Struct(out, "SimulationFault")
      .field("kind", fault.kind)
      .field("tile", fault.tile)
      .field("cycle", fault.cycle)
      .field("address", fault.address)
      .finish();
  return out;
}

// Prints through the public accessors, so it shows what callers see.
std::ostream& operator<<(std::ostream& out, const ExchangeSimulation& simulation) {
  debug::Struct(out, "ExchangeSimulation")
      .field("arrivals", simulation.arrivals())
      .field("faults", simulation.faults())
      .field("words_sent", simulation.words_sent())
      .field("words_stored", simulation.words_stored())
      .field("event_cycles", simulation.event_cycles())
      .finish();
  return out;
}

std::string to_string(const WordOrigin& origin) {
  return debug::stream_to_string(origin);
}
std::string to_string(const Arrival& arrival) {
  return debug::stream_to_string(arrival);
}
std::string to_string(const SimulationFault& fault) {
  return debug::stream_to_string(fault);
}
std::string to_string(const ExchangeSimulation& simulation) {
  return debug::stream_to_string(simulation);
}

}  // namespace vessik_exchange
