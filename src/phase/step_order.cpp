#include "phase/step_order.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>
#include <variant>

namespace vessik_exchange::step_order {
namespace {

/// Cycles a base switch keeps its tile from sending.
constexpr std::uint32_t BASE_WRITE_CYCLES = 13;
/// Bytes of a word and of a paired 64-bit item.
constexpr std::uint64_t WORD_BYTES = 4;
constexpr std::uint64_t PAIRED_ITEM_BYTES = 8;
constexpr std::uint64_t ADDRESS_SPACE = std::uint64_t{1} << 32;
constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
/// A step's record of leads: its header, then per receive on the chip its source, payload and
/// format starts and its tile with flags, then its reserved tiles on the chip.
constexpr std::size_t STEP_LOW = 0;
constexpr std::size_t STEP_HIGH = 1;
constexpr std::size_t NOT_BEFORE = 2;
constexpr std::size_t SEND_START = 3;
/// The source tile, or `OFF_CHIP`.
constexpr std::size_t SOURCE_TILE = 4;
constexpr std::size_t COUNT = 5;
constexpr std::size_t RECEIVE_COUNT = 6;
constexpr std::size_t RESERVED_COUNT = 7;
constexpr std::size_t HEADER_WORDS = 8;
constexpr std::size_t RECEIVE_WORDS = 4;
constexpr std::uint32_t OFF_CHIP = std::numeric_limits<std::uint32_t>::max();
/// Flags of the starts a receive has and of an ordinary receive, above its tile in its last word.
constexpr std::uint32_t HAS_SOURCE = 1u << 16;
constexpr std::uint32_t HAS_PAYLOAD = 1u << 17;
constexpr std::uint32_t HAS_FORMAT = 1u << 18;
constexpr std::uint32_t ORDINARY = 1u << 19;
constexpr std::uint32_t TILE_MASK = 0xFFFF;
/// Work on a tile is compared in blocks of 2^3 cycles: near-equal work is a tie, which goes to
/// the first step in the file (of the rules tried, the one whose phases came out no longer).
constexpr unsigned WORK_BLOCK_BITS = 3;

std::uint64_t minus(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

/// A stretch of one tile's stream that no other job of its family overlaps: it cannot start
/// before `head`, and the phase runs at least `tail` cycles after it ends.
struct Job {
  std::size_t tile = 0;
  std::uint64_t head = 0;
  std::uint64_t length = 0;
  std::uint64_t tail = 0;
};

/// For every tile, the best of: the jobs that cannot start before some head, back to back
/// from the least of those heads, then the least of their tails; and the same for the jobs
/// with at least some tail. Any subset of jobs bounds the horizon that way.
std::uint64_t family_bound(std::vector<Job>& jobs) {
  std::uint64_t bound = 0;
  std::ranges::sort(jobs, [](const Job& a, const Job& b) {
    return std::pair(a.tile, a.head) < std::pair(b.tile, b.head);
  });
  for (std::size_t end = jobs.size(); end > 0;) {
    std::size_t begin = end - 1;
    while (begin > 0 && jobs[begin - 1].tile == jobs[end - 1].tile) --begin;
    std::uint64_t length = 0;
    std::uint64_t tail = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = end; i > begin; --i) {
      length += jobs[i - 1].length;
      tail = std::min(tail, jobs[i - 1].tail);
      bound = std::max(bound, jobs[i - 1].head + length + tail);
    }
    const auto group = std::span(jobs).subspan(begin, end - begin);
    std::ranges::sort(group, [](const Job& a, const Job& b) { return a.tail < b.tail; });
    length = 0;
    std::uint64_t head = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = group.size(); i > 0; --i) {
      length += group[i - 1].length;
      head = std::min(head, group[i - 1].head);
      bound = std::max(bound, head + length + group[i - 1].tail);
    }
    end = begin;
  }
  return bound;
}

/// One byte range a step reads or writes on one tile.
struct Access {
  std::uint16_t tile = 0;
  bool write = false;
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::size_t step = 0;
  /// Position in the given order of all accesses.
  std::size_t seq = 0;
};

/// Edges that keep the given order between steps whose ranges on one tile overlap, one of them
/// writing.
void add_access_edges(std::span<const StepFootprint> steps,
                      std::vector<std::pair<std::size_t, std::size_t>>& edges) {
  // Bucketed by tile first (a counting sort), so that only each tile's few accesses are sorted
  // by address.
  std::vector<std::size_t> tile_start(std::size_t{0xFFFF} + 2, 0);
  for (const StepFootprint& step : steps) {
    if (step.base_switch) continue;
    ++tile_start[std::size_t{step.tile} + 1];
    for (const ReceiveFootprint& receive : step.receives)
      ++tile_start[std::size_t{receive.tile} + 1];
  }
  for (std::size_t tile = 1; tile < tile_start.size(); ++tile)
    tile_start[tile] += tile_start[tile - 1];
  std::vector<Access> accesses(tile_start.back());
  std::vector<std::size_t> next_at(tile_start.begin(), tile_start.end() - 1);
  std::size_t seq = 0;
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const StepFootprint& step = steps[index];
    if (step.base_switch) continue;
    accesses[next_at[step.tile]++] = {
        step.tile, false, step.send_address, step.send_address + step.bytes, index, seq++};
    for (const ReceiveFootprint& receive : step.receives)
      accesses[next_at[receive.tile]++] =
          receive.address
              ? Access{receive.tile, true, *receive.address, *receive.address + step.bytes,
                       index,        seq++}
              : Access{receive.tile, true, 0, ADDRESS_SPACE + step.bytes, index, seq++};
  }
  // Most ranges overlap no other on their tile, and the pairwise scan below is quadratic in a
  // tile's accesses: it sees only those that some other may overlap (one starting no later ends
  // after this one starts, or one starting no earlier starts before this one ends).
  for (std::size_t tile = 0; tile + 1 < tile_start.size(); ++tile)
    std::sort(accesses.begin() + static_cast<std::ptrdiff_t>(tile_start[tile]),
              accesses.begin() + static_cast<std::ptrdiff_t>(tile_start[tile + 1]),
              [](const Access& a, const Access& b) {
                return std::pair(a.low, a.seq) < std::pair(b.low, b.seq);
              });
  std::vector<bool> overlaps(accesses.size(), false);
  for (std::size_t begin = 0, end = 0; begin < accesses.size(); begin = end) {
    const std::uint16_t tile = accesses[begin].tile;
    while (end < accesses.size() && accesses[end].tile == tile) ++end;
    std::uint64_t reach = 0;
    for (std::size_t k = begin; k < end; ++k) {
      if (k > begin && reach > accesses[k].low) overlaps[k] = true;
      reach = std::max(reach, accesses[k].high);
    }
    std::uint64_t first_low = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t k = end; k > begin; --k) {
      if (first_low < accesses[k - 1].high) overlaps[k - 1] = true;
      first_low = std::min(first_low, accesses[k - 1].low);
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < accesses.size(); ++i)
    if (overlaps[i]) accesses[kept++] = accesses[i];
  accesses.resize(kept);
  // Each tile's accesses in the given order.
  std::ranges::sort(accesses, {}, [](const Access& a) { return std::pair(a.tile, a.seq); });
  for (std::size_t j = 0; j < accesses.size(); ++j) {
    const Access& later = accesses[j];
    for (std::size_t i = j; i > 0 && accesses[i - 1].tile == later.tile; --i) {
      const Access& earlier = accesses[i - 1];
      if (earlier.step == later.step || (!earlier.write && !later.write)) continue;
      if (earlier.low >= later.high || later.low >= earlier.high) continue;
      edges.emplace_back(earlier.step, later.step);
      // Whatever came before and overlaps `later` overlaps this writer too, and already
      // follows it in order.
      if (earlier.write && earlier.low <= later.low && earlier.high >= later.high) break;
    }
  }
}

/// Edges that keep every base switch between the same sends of its tile.
void add_switch_edges(std::span<const StepFootprint> steps, std::size_t tile_count,
                      std::vector<std::pair<std::size_t, std::size_t>>& edges) {
  std::vector<std::size_t> last_switch(tile_count, NONE);
  std::vector<std::vector<std::size_t>> sends_since(tile_count);
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const std::size_t tile = steps[index].tile;
    if (tile >= tile_count) continue;
    if (last_switch[tile] != NONE) edges.emplace_back(last_switch[tile], index);
    if (!steps[index].base_switch) {
      sends_since[tile].push_back(index);
      continue;
    }
    for (const std::size_t send : sends_since[tile]) edges.emplace_back(send, index);
    sends_since[tile].clear();
    last_switch[tile] = index;
  }
}

}  // namespace

StepFootprint transfer_footprint(const TransferStep& step, const PreparedTransfer& prepared) {
  StepFootprint footprint;
  footprint.tile = step.source;
  footprint.not_before = step.not_before;
  footprint.count = prepared.sender().payload_end - prepared.sender().payload_start;
  footprint.send_start = prepared.sender().payload_start;
  footprint.sender_horizon = prepared.sender().horizon;
  footprint.horizon = prepared.sender().horizon;
  footprint.send_address = step.send_address.value_or(0);  // planned: it has one
  footprint.bytes = std::uint64_t{footprint.count} *
                    (step.kind == TransferKind::Paired64 ? PAIRED_ITEM_BYTES : WORD_BYTES);
  footprint.receives.reserve(prepared.receivers().size());
  for (std::size_t i = 0; i < prepared.receivers().size() && i < step.receivers.size(); ++i) {
    const ReceiveRowTiming& row = prepared.receivers()[i];
    ReceiveFootprint receive{
        step.receivers[i],   row.source_cycles ? row.source_cycles : row.format_start_cycles,
        row.pointer_cycles,  row.format_start_cycles,
        row.pointer_address, row.mode == ReceiveMode::Ordinary};
    // A receive's horizon is the later of its data end and its row's own end.
    footprint.horizon = std::max(footprint.horizon, std::uint64_t{row.horizon_cycles});
    for (const auto start : {receive.source_start, receive.payload_start})
      if (start)
        footprint.horizon = std::max(footprint.horizon, std::uint64_t{*start} + footprint.count);
    footprint.receives.push_back(receive);
  }
  footprint.reserved = step.reserved_tiles;
  const auto& route_reserved = prepared.route().reserved();
  footprint.reserved.insert(footprint.reserved.end(), route_reserved.begin(), route_reserved.end());
  std::ranges::sort(footprint.reserved);
  const auto duplicates = std::ranges::unique(footprint.reserved);
  footprint.reserved.erase(duplicates.begin(), duplicates.end());
  return footprint;
}

StepFootprint switch_footprint(const BaseSwitchStep& step) {
  StepFootprint footprint;
  footprint.base_switch = true;
  footprint.tile = step.tile;
  return footprint;
}

std::uint32_t lower_bound(std::span<const StepFootprint> steps) {
  // Each family holds stretches that placement keeps apart on their tile: sends and base
  // switches; sends and the stretches other transfers reserve the tile for; incoming mux
  // sources; incoming payloads (from the pointer setup on).
  std::vector<Job> sends_and_switches;
  std::vector<Job> sends_and_reservations;
  std::vector<Job> sources;
  std::vector<Job> payloads;
  std::uint64_t bound = 0;
  for (const StepFootprint& step : steps) {
    if (step.base_switch) {
      sends_and_switches.push_back({step.tile, 0, BASE_WRITE_CYCLES, 0});
      bound = std::max<std::uint64_t>(bound, BASE_WRITE_CYCLES);
      continue;
    }
    const std::uint64_t start = step.not_before;
    bound = std::max(bound, start + step.horizon);
    const std::uint64_t send_end = std::uint64_t{step.send_start} + step.count;
    const Job send{step.tile, start + step.send_start, step.count, minus(step.horizon, send_end)};
    sends_and_switches.push_back(send);
    sends_and_reservations.push_back(send);
    for (const std::uint16_t tile : step.reserved)
      if (tile != step.tile)
        sends_and_reservations.push_back(
            {tile, start, step.sender_horizon, minus(step.horizon, step.sender_horizon)});
    for (const ReceiveFootprint& receive : step.receives) {
      if (receive.source_start)
        sources.push_back({receive.tile, start + *receive.source_start, step.count,
                           minus(step.horizon, std::uint64_t{*receive.source_start} + step.count)});
      if (receive.payload_start)
        payloads.push_back(
            {receive.tile, start + *receive.payload_start, step.count,
             minus(step.horizon, std::uint64_t{*receive.payload_start} + step.count)});
    }
  }
  for (auto* family : {&sends_and_switches, &sends_and_reservations, &sources, &payloads})
    bound = std::max(bound, family_bound(*family));
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(bound, std::numeric_limits<std::uint32_t>::max()));
}

bool Scheduler::after(const Parked& a, const Parked& b) {
  if (a.offset != b.offset) return a.offset > b.offset;
  return a.less_work != b.less_work ? a.less_work > b.less_work : a.record > b.record;
}

bool Scheduler::later(const Front& a, const Front& b) {
  return a.rank != b.rank ? a.rank > b.rank : a.record > b.record;
}

Scheduler::Scheduler(std::span<const StepFootprint> steps, std::size_t tile_count)
    : steps_(steps),
      waiting_on_(steps.size(), 0),
      remaining_work_(tile_count, 0),
      tiles_(tile_count),
      queue_end_(tile_count * CLOCKS + 2, 0),
      clocks_(tile_count * CLOCKS + 1, 0),
      leaves_(std::bit_ceil(std::max<std::size_t>(tile_count * CLOCKS + 1, 2))),
      fronts_(2 * leaves_, EMPTY) {
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  add_switch_edges(steps, tile_count, edges);
  add_access_edges(steps, edges);
  std::ranges::sort(edges);
  const auto duplicates = std::ranges::unique(edges);
  edges.erase(duplicates.begin(), duplicates.end());

  successor_start_.assign(steps.size() + 1, 0);
  for (const auto& edge : edges) {
    ++successor_start_[edge.first + 1];
    ++waiting_on_[edge.second];
  }
  for (std::size_t i = 0; i < steps.size(); ++i) successor_start_[i + 1] += successor_start_[i];
  successors_.reserve(edges.size());
  for (const auto& edge : edges) successors_.push_back(edge.second);

  // Tiles off the chip hold nothing back; placing such a step fails anyway. Each queue gets
  // room for every step with a term on its clock (`queue_end_` counts them first, one ahead).
  const std::size_t free = tile_count * CLOCKS;
  const auto room = [this](std::size_t queue) { ++queue_end_[queue + 1]; };
  std::size_t words = 0;
  for (const StepFootprint& step : steps)
    words += HEADER_WORDS + RECEIVE_WORDS * step.receives.size() + step.reserved.size();
  leads_.reserve(words);
  lead_start_.reserve(steps.size());
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const StepFootprint& step = steps[index];
    lead_start_.push_back(leads_.size());
    const std::size_t header = leads_.size();
    leads_.insert(leads_.end(), {static_cast<std::uint32_t>(index & 0xFFFF'FFFF),
                                 static_cast<std::uint32_t>(std::uint64_t{index} >> 32),
                                 step.not_before, step.send_start,
                                 step.tile < tile_count ? step.tile : OFF_CHIP, step.count, 0, 0});
    if (step.base_switch) continue;
    room(free);
    if (step.tile < tile_count) {
      remaining_work_[step.tile] += step.count;
      room(step.tile * std::size_t{CLOCKS} + SEND);
    }
    for (const ReceiveFootprint& receive : step.receives) {
      if (receive.tile >= tile_count) continue;
      remaining_work_[receive.tile] += step.count;
      const std::size_t base = receive.tile * std::size_t{CLOCKS};
      if (receive.source_start) room(base + SOURCE);
      if (receive.payload_start) room(base + PAYLOAD);
      if (receive.format_start) room(base + FORMAT);
      ++leads_[header + RECEIVE_COUNT];
      leads_.insert(
          leads_.end(),
          {receive.source_start.value_or(0), receive.payload_start.value_or(0),
           receive.format_start.value_or(0),
           receive.tile | (receive.source_start ? HAS_SOURCE : 0) |
               (receive.payload_start ? HAS_PAYLOAD : 0) | (receive.format_start ? HAS_FORMAT : 0) |
               (receive.ordinary ? ORDINARY : 0)});
    }
    for (const std::uint16_t tile : step.reserved)
      if (tile < tile_count) {
        ++leads_[header + RESERVED_COUNT];
        leads_.push_back(tile);
        room(tile * std::size_t{CLOCKS} + RESERVED);
      }
  }
  for (std::size_t queue = 1; queue < queue_end_.size(); ++queue)
    queue_end_[queue] += queue_end_[queue - 1];
  queue_start_ = queue_end_;
  // Written before read, so left uninitialised.
  parked_ = std::make_unique_for_overwrite<Parked[]>(queue_end_.back());
  // At first every clock stands at 0: the steps ready now wait on their `not_before` alone,
  // and go into that queue at once.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (waiting_on_[i] != 0) continue;
    if (steps[i].base_switch) {
      ready_switches_.push_back(i);
      continue;
    }
    const std::size_t record = lead_start_[i];
    const Lead lead = estimate(record);
    if (lead.queue == free)
      parked_[queue_end_[free]++] = {lead.offset, less_work(record), record};
    else
      park(record, lead, less_work(record));
  }
  std::ranges::make_heap(queue(free), after);
  refresh(free);
}

void Scheduler::release(std::size_t step) {
  if (steps_[step].base_switch) {
    ready_switches_.push_back(step);
    return;
  }
  const std::size_t record = lead_start_[step];
  park(record, estimate(record), less_work(record));
}

std::uint32_t Scheduler::less_work(std::size_t record) const {
  const std::uint32_t* leads = leads_.data() + record;
  std::uint64_t work = leads[SOURCE_TILE] != OFF_CHIP ? remaining_work_[leads[SOURCE_TILE]] : 0;
  const std::uint32_t* receive = leads + HEADER_WORDS;
  for (std::uint32_t i = 0; i < leads[RECEIVE_COUNT]; ++i, receive += RECEIVE_WORDS)
    work = std::max(work, remaining_work_[receive[3] & TILE_MASK]);
  constexpr std::uint64_t MOST = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(MOST - std::min(work >> WORK_BLOCK_BITS, MOST));
}

Scheduler::Lead Scheduler::estimate(std::size_t record) const {
  const std::uint32_t* leads = leads_.data() + record;
  // Clocks and leads stay far below 2^62: no overflow in signed arithmetic.
  const std::size_t free = clocks_.size() - 1;
  std::int64_t start = leads[NOT_BEFORE];
  Lead lead{0, free, start};
  // On a tie the tile's clock holds the step: its start moves with the clock.
  const auto raise = [&](std::size_t queue, std::uint32_t ahead) {
    const std::int64_t offset = -std::int64_t{ahead};
    const std::int64_t at = static_cast<std::int64_t>(clocks_[queue]) + offset;
    if (at < start || (at == start && lead.queue != free)) return;
    start = at;
    lead.queue = queue;
    lead.offset = offset;
  };
  if (leads[SOURCE_TILE] != OFF_CHIP) raise(leads[SOURCE_TILE] * CLOCKS + SEND, leads[SEND_START]);
  const std::uint32_t* receive = leads + HEADER_WORDS;
  for (std::uint32_t i = 0; i < leads[RECEIVE_COUNT]; ++i, receive += RECEIVE_WORDS) {
    const std::size_t base = (receive[3] & TILE_MASK) * std::size_t{CLOCKS};
    if (receive[3] & HAS_SOURCE) raise(base + SOURCE, receive[0]);
    if (receive[3] & HAS_PAYLOAD) raise(base + PAYLOAD, receive[1]);
    if (receive[3] & HAS_FORMAT) raise(base + FORMAT, receive[2]);
  }
  const std::uint32_t* reserved = receive;
  for (std::uint32_t i = 0; i < leads[RESERVED_COUNT]; ++i)
    raise(reserved[i] * std::size_t{CLOCKS} + RESERVED, 0);
  lead.start = static_cast<std::uint32_t>(
      std::min<std::int64_t>(start, std::numeric_limits<std::uint32_t>::max()));
  return lead;
}

void Scheduler::park(std::size_t record, const Lead& lead, std::uint32_t work) {
  parked_[queue_end_[lead.queue]++] = {lead.offset, work, record};
  const std::span<Parked> parked = queue(lead.queue);
  std::ranges::push_heap(parked, after);
  if (parked.front().record == record) refresh(lead.queue);
}

std::span<Scheduler::Parked> Scheduler::queue(std::size_t queue) {
  return {parked_.get() + queue_start_[queue], parked_.get() + queue_end_[queue]};
}

Scheduler::Front Scheduler::current_front(std::size_t queue) const {
  const Parked& first = parked_[queue_start_[queue]];
  const std::int64_t start =
      std::clamp<std::int64_t>(static_cast<std::int64_t>(clocks_[queue]) + first.offset, 0,
                               std::numeric_limits<std::uint32_t>::max());
  return {static_cast<std::uint64_t>(start) << 32 | first.less_work, first.record, queue};
}

void Scheduler::refresh(std::size_t queue) {
  const Front front = queue_end_[queue] == queue_start_[queue] ? EMPTY : current_front(queue);
  std::size_t at = leaves_ + queue;
  if (fronts_[at] == front) return;
  fronts_[at] = front;
  // Up the tree until a match comes out as it was: nothing above it changes then.
  for (at /= 2; at > 0; at /= 2) {
    const Front& winner =
        later(fronts_[2 * at], fronts_[2 * at + 1]) ? fronts_[2 * at + 1] : fronts_[2 * at];
    if (fronts_[at] == winner) return;
    fronts_[at] = winner;
  }
}

std::optional<std::pair<std::size_t, std::uint32_t>> Scheduler::next() {
  if (!ready_switches_.empty()) {
    const std::size_t step = ready_switches_.back();
    ready_switches_.pop_back();
    return std::pair(step, std::uint32_t{0});
  }
  // A queue ranks its steps by one term of their estimates as the clocks stand now, and by the
  // work left when they were parked, which only shrinks: never later than their fresh ranks.
  // So a step whose fresh rank is no later than every queue's first is the earliest of all.
  while (fronts_[1].record != NONE) {
    const Front first = fronts_[1];
    // The next step to look at is most likely the runner-up: start fetching it.
    const Front& other = fronts_[2] == first ? fronts_[3] : fronts_[2];
    if (other.record != NONE) __builtin_prefetch(leads_.data() + other.record);
    std::ranges::pop_heap(queue(first.queue), after);
    --queue_end_[first.queue];
    refresh(first.queue);
    const Lead lead = estimate(first.record);
    const std::uint32_t work = less_work(first.record);
    const Front fresh{std::uint64_t{lead.start} << 32 | work, first.record, 0};
    if (!later(fresh, fronts_[1])) {
      const std::uint32_t* leads = leads_.data() + first.record;
      return std::pair(
          static_cast<std::size_t>(std::uint64_t{leads[STEP_HIGH]} << 32 | leads[STEP_LOW]),
          lead.start);
    }
    park(first.record, lead, work);
  }
  return std::nullopt;
}

void Scheduler::update_clocks(std::size_t tile) {
  const TileState& state = tiles_[tile];
  const std::uint64_t reserved = std::max(state.sends_end, state.reserved_end);
  const std::uint64_t clocks[CLOCKS] = {std::max(reserved, state.switch_end), reserved,
                                        state.source_end, state.payload_end,
                                        state.ordinary ? state.payload_end : 0};
  for (std::size_t clock = 0; clock < CLOCKS; ++clock) {
    const std::size_t queue = tile * CLOCKS + clock;
    if (clocks_[queue] == clocks[clock]) continue;
    clocks_[queue] = clocks[clock];
    if (queue_end_[queue] != queue_start_[queue]) refresh(queue);
  }
}

void Scheduler::placed(std::size_t step, const PlacedStep& where) {
  // Read from the step's record, which its estimate has just brought in.
  const std::uint32_t* leads = leads_.data() + lead_start_[step];
  const std::uint32_t source = leads[SOURCE_TILE];
  if (const auto* base_switch = std::get_if<PlacedBaseSwitch>(&where)) {
    if (source != OFF_CHIP) {
      tiles_[source].switch_end =
          std::max<std::uint64_t>(tiles_[source].switch_end, base_switch->end_cycles);
      update_clocks(source);
    }
  } else if (const auto* transfer = std::get_if<PlacedTransfer>(&where)) {
    const PhaseTransferTiming& timing = transfer->timing;
    const std::uint32_t count = leads[COUNT];
    if (source != OFF_CHIP) {
      remaining_work_[source] -= count;
      tiles_[source].sends_end =
          std::max<std::uint64_t>(tiles_[source].sends_end, timing.payload_end);
      update_clocks(source);
    }
    const std::uint32_t* receive = leads + HEADER_WORDS;
    for (std::uint32_t i = 0; i < leads[RECEIVE_COUNT]; ++i, receive += RECEIVE_WORDS) {
      const std::uint32_t tile = receive[3] & TILE_MASK;
      remaining_work_[tile] -= count;
      TileState& state = tiles_[tile];
      state.ordinary = (receive[3] & ORDINARY) != 0;
      state.source_end = std::uint64_t{transfer->offset} + receive[0] + count;
      if (i < timing.receivers.size()) state.payload_end = timing.receivers[i].payload_end;
      update_clocks(tile);
    }
    const std::uint32_t* reserved = receive;
    for (std::uint32_t i = 0; i < leads[RESERVED_COUNT]; ++i) {
      tiles_[reserved[i]].reserved_end =
          std::max<std::uint64_t>(tiles_[reserved[i]].reserved_end, timing.sender_horizon);
      update_clocks(reserved[i]);
    }
  }
  for (std::size_t i = successor_start_[step]; i < successor_start_[step + 1]; ++i)
    if (--waiting_on_[successors_[i]] == 0) release(successors_[i]);
}

}  // namespace vessik_exchange::step_order
