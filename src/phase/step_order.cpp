#include "phase/step_order.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>
#include <variant>

#include "vessik_exchange/detail/assert.hpp"

namespace vessik_exchange::step_order {
namespace {

/// Cycles a base switch keeps its tile from sending.
constexpr std::uint32_t BASE_WRITE_CYCLES = 13;
/// Bytes of a word and of a paired 64-bit item.
constexpr std::uint64_t WORD_BYTES = 4;
constexpr std::uint64_t PAIRED_ITEM_BYTES = 8;
constexpr std::uint64_t ADDRESS_SPACE = std::uint64_t{1} << 32;
constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
/// A step's record of leads: its header, then per receive its source, payload and format starts
/// and its tile (the tile count for one off the chip) with flags, then its reserved tiles on the
/// chip.
constexpr std::size_t NOT_BEFORE = 0;
constexpr std::size_t SEND_START = 1;
/// The source tile, or `OFF_CHIP`.
constexpr std::size_t SOURCE_TILE = 2;
constexpr std::size_t RECEIVE_COUNT = 3;
constexpr std::size_t RESERVED_COUNT = 4;
/// The step's index.
constexpr std::size_t STEP = 5;
constexpr std::size_t COUNT = 6;
constexpr std::size_t HEADER_WORDS = 7;
constexpr std::size_t RECEIVE_WORDS = 4;
constexpr std::uint32_t OFF_CHIP = std::numeric_limits<std::uint32_t>::max();
/// Flags of the starts a receive has and of an ordinary (not paired) receive, above its tile in
/// its last word.
constexpr std::uint32_t HAS_SOURCE = 1u << 16;
constexpr std::uint32_t HAS_PAYLOAD = 1u << 17;
constexpr std::uint32_t HAS_FORMAT = 1u << 18;
constexpr std::uint32_t ORDINARY = 1u << 19;
constexpr std::uint32_t TILE_MASK = 0xFFFF;
/// Candidates ahead in the run whose records are fetched before they are estimated.
constexpr std::size_t PREFETCH_AHEAD = 4;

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

/// One byte range a step reads or writes on one tile, `[low, high)`; an unknown range is all
/// of the address space. Steps and positions fit 32 bits in any phase the scheduler `fits`.
struct Access {
  std::uint64_t high = 0;
  std::uint32_t low = 0;
  std::uint32_t step = 0;
  /// Position in the given order of all accesses.
  std::uint32_t seq = 0;
  std::uint16_t tile = 0;
  bool write = false;
};

/// Edges that keep the given order between steps whose ranges on one tile overlap, one of them
/// writing.
void add_access_edges(std::span<const StepFootprint> steps,
                      std::vector<std::pair<std::size_t, std::size_t>>& edges) {
  // Bucketed by tile first (a counting sort), so that only each tile's few accesses are sorted
  // by address.
  std::vector<std::size_t> tile_start(1, 0);
  const auto count = [&tile_start](std::uint16_t tile) {
    if (tile_start.size() < std::size_t{tile} + 2) tile_start.resize(std::size_t{tile} + 2, 0);
    ++tile_start[std::size_t{tile} + 1];
  };
  for (const StepFootprint& step : steps) {
    if (step.base_switch) continue;
    count(step.tile);
    for (const ReceiveFootprint& receive : step.receives) count(receive.tile);
  }
  for (std::size_t tile = 1; tile < tile_start.size(); ++tile)
    tile_start[tile] += tile_start[tile - 1];
  std::vector<Access> accesses(tile_start.back());
  std::vector<std::size_t> next_at(tile_start.begin(), tile_start.end() - 1);
  std::uint32_t seq = 0;
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const StepFootprint& step = steps[index];
    if (step.base_switch) continue;
    const auto step_index = static_cast<std::uint32_t>(index);
    accesses[next_at[step.tile]++] = {
        step.send_address + step.bytes, step.send_address, step_index, seq++, step.tile, false};
    for (const ReceiveFootprint& receive : step.receives)
      accesses[next_at[receive.tile]++] =
          receive.address
              ? Access{*receive.address + step.bytes,
                       *receive.address,
                       step_index,
                       seq++,
                       receive.tile,
                       true}
              : Access{ADDRESS_SPACE + step.bytes, 0, step_index, seq++, receive.tile, true};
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
      first_low = std::min<std::uint64_t>(first_low, accesses[k - 1].low);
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
  if (std::ranges::none_of(steps, &StepFootprint::base_switch)) return;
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

/// Words of the scheduler's records of leads of `steps`, at most (reserved tiles off the chip take
/// none).
std::size_t record_words(std::span<const StepFootprint> steps) {
  // Bounded by the memory the footprints take: no overflow.
  std::size_t words = steps.size() * HEADER_WORDS;
  for (const StepFootprint& step : steps)
    words += step.receives.size() * RECEIVE_WORDS + step.reserved.size();
  return words;
}

/// True when `a` comes after `b`.
bool later(const QueuedStep& a, const QueuedStep& b) {
  // Without branches: ties between candidates of one start are common and unpredictable.
  return (a.rank > b.rank) | ((a.rank == b.rank) & (a.lead > b.lead));
}

/// Runs from this long on are sorted by their keys' digits.
constexpr std::size_t RADIX_SORT_FROM = 128;

/// Sorts `keys`, with `room` for a copy: a byte at a time where the keys differ, for long runs.
void sort_keys(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& room) {
  if (keys.size() < RADIX_SORT_FROM) {
    std::ranges::sort(keys);
    return;
  }
  std::uint64_t any = 0;
  std::uint64_t every = ~std::uint64_t{0};
  for (const std::uint64_t key : keys) {
    any |= key;
    every &= key;
  }
  room.resize(keys.size());
  std::array<std::size_t, 256> place{};
  for (unsigned shift = 0; shift < 64; shift += 8) {
    if ((((any ^ every) >> shift) & 0xFF) == 0) continue;
    place.fill(0);
    for (const std::uint64_t key : keys) ++place[(key >> shift) & 0xFF];
    std::size_t at = 0;
    for (std::size_t& slot : place) at += std::exchange(slot, at);
    for (const std::uint64_t key : keys) room[place[(key >> shift) & 0xFF]++] = key;
    keys.swap(room);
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

QueuedStep Scheduler::candidate(std::uint32_t start, std::uint64_t work, std::uint32_t lead) {
  const std::uint64_t less_work =
      std::numeric_limits<std::uint32_t>::max() -
      std::min<std::uint64_t>(work, std::numeric_limits<std::uint32_t>::max());
  return {std::uint64_t{start} << 32 | less_work, lead};
}

Scheduler::Scheduler(std::span<const StepFootprint> steps, std::size_t tile_count)
    : steps_(steps),
      waiting_on_(steps.size(), 0),
      remaining_work_(tile_count + 1, 0),
      sends_(tile_count),
      receives_(tile_count + 1) {
  VX_ASSERT(fits(steps) && tile_count <= TILE_MASK);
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

  // Tiles off the chip hold nothing back; placing such a step fails anyway. Receives off the
  // chip name the tile after the last, whose state stays empty.
  lead_start_.reserve(steps.size());
  leads_.reserve(record_words(steps));
  for (const StepFootprint& step : steps) {
    lead_start_.push_back(static_cast<std::uint32_t>(leads_.size()));
    const std::size_t header = leads_.size();
    leads_.insert(leads_.end(),
                  {step.not_before, step.send_start, step.tile < tile_count ? step.tile : OFF_CHIP,
                   0, 0, static_cast<std::uint32_t>(lead_start_.size() - 1), step.count});
    if (step.base_switch) continue;
    if (step.tile < tile_count) remaining_work_[step.tile] += step.count;
    for (const ReceiveFootprint& receive : step.receives) {
      const std::size_t tile = std::min<std::size_t>(receive.tile, tile_count);
      if (tile < tile_count) remaining_work_[tile] += step.count;
      ++leads_[header + RECEIVE_COUNT];
      leads_.insert(
          leads_.end(),
          {receive.source_start.value_or(0), receive.payload_start.value_or(0),
           receive.format_start.value_or(0),
           static_cast<std::uint32_t>(tile) | (receive.source_start ? HAS_SOURCE : 0) |
               (receive.payload_start ? HAS_PAYLOAD : 0) | (receive.format_start ? HAS_FORMAT : 0) |
               (receive.ordinary ? ORDINARY : 0)});
    }
    for (const std::uint16_t tile : step.reserved)
      if (tile < tile_count) {
        ++leads_[header + RESERVED_COUNT];
        leads_.push_back(tile);
      }
  }
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (waiting_on_[i] == 0) release(i);
}

bool Scheduler::fits(std::span<const StepFootprint> steps) {
  return record_words(steps) <= std::numeric_limits<std::uint32_t>::max();
}

void Scheduler::release(std::size_t step) {
  if (steps_[step].base_switch) {
    ready_switches_.push_back(step);
    return;
  }
  // Nothing is known yet of where it can start: the estimate comes when it reaches the top.
  const std::uint32_t lead = lead_start_[step];
  ready_.push(candidate(leads_[lead + NOT_BEFORE], busiest(lead), lead));
}

std::size_t Scheduler::step_at(std::size_t lead) const {
  return leads_[lead + STEP];
}

std::uint64_t Scheduler::busiest(std::size_t lead) const {
  const std::uint32_t* leads = leads_.data() + lead;
  std::uint64_t work = leads[SOURCE_TILE] != OFF_CHIP ? remaining_work_[leads[SOURCE_TILE]] : 0;
  const std::uint32_t* receive = leads + HEADER_WORDS;
  for (std::uint32_t i = 0; i < leads[RECEIVE_COUNT]; ++i, receive += RECEIVE_WORDS)
    work = std::max(work, remaining_work_[receive[3] & TILE_MASK]);
  return work;
}

std::uint32_t Scheduler::estimate(std::size_t lead) const {
  const std::uint32_t* leads = leads_.data() + lead;
  std::uint64_t start = leads[NOT_BEFORE];
  const auto raise = [&start](std::uint64_t busy_until, std::uint64_t ahead) {
    start = std::max(start, minus(busy_until, ahead));
  };
  if (leads[SOURCE_TILE] != OFF_CHIP) {
    const SendState& source = sends_[leads[SOURCE_TILE]];
    raise(std::max(source.sending_end, source.switch_end), leads[SEND_START]);
  }
  // A tile that received nothing yet has its ends at 0, which hold nothing back.
  const std::uint32_t* receive = leads + HEADER_WORDS;
  for (std::uint32_t i = 0; i < leads[RECEIVE_COUNT]; ++i, receive += RECEIVE_WORDS) {
    const ReceiveState& tile = receives_[receive[3] & TILE_MASK];
    if (receive[3] & HAS_SOURCE) raise(tile.source_end, receive[0]);
    if (receive[3] & HAS_PAYLOAD) raise(tile.payload_end, receive[1]);
    if ((receive[3] & HAS_FORMAT) && tile.ordinary) raise(tile.payload_end, receive[2]);
  }
  const std::uint32_t* reserved = receive;
  for (std::uint32_t i = 0; i < leads[RESERVED_COUNT]; ++i)
    raise(sends_[reserved[i]].sending_end, 0);
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(start, std::numeric_limits<std::uint32_t>::max()));
}

StartQueue::StartQueue() : buckets_(START_BUCKETS) {}

void StartQueue::push_outside(const QueuedStep& step) {
  std::vector<QueuedStep>& heap = step.start() < window_end_ ? early_ : distant_;
  heap.push_back(step);
  std::ranges::push_heap(heap, later);
}

void StartQueue::push_bucket(const QueuedStep& step) {
  Bucket& bucket = buckets_[step.start() % START_BUCKETS];
  if (bucket.first == NONE || bucket.filled == Block::CAPACITY) {
    std::size_t block = free_block_;
    if (block != NONE) {
      free_block_ = block_next_[block];
    } else {
      block = blocks_.size();
      block_next_.push_back(NONE);
      blocks_.emplace_back();
    }
    block_next_[block] = bucket.first;
    bucket = {block, 0};
  }
  blocks_[bucket.first].keys[bucket.filled++] = key(step);
}

bool StartQueue::refill() {
  for (;;) {
    // The buckets take the distant steps they now cover before the first is looked at.
    while (!distant_.empty() && distant_.front().start() < window_end_ + START_BUCKETS) {
      push_bucket(distant_.front());
      std::ranges::pop_heap(distant_, later);
      distant_.pop_back();
    }
    for (std::uint64_t start = window_end_; start < window_end_ + START_BUCKETS; ++start) {
      Bucket& bucket = buckets_[start % START_BUCKETS];
      if (bucket.first == NONE) continue;
      window_end_ = start + 1;
      run_start_ = start;
      run_.clear();
      run_at_ = 0;
      // Every block after the first is full.
      for (std::size_t block = bucket.first, count = bucket.filled; block != NONE;
           count = Block::CAPACITY) {
        const auto& keys = blocks_[block].keys;
        run_.insert(run_.end(), keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(count));
        const std::size_t next = block_next_[block];
        block_next_[block] = free_block_;
        free_block_ = block;
        block = next;
      }
      bucket = {};
      sort_keys(run_, sorting_);
      return true;
    }
    if (distant_.empty()) return false;
    window_end_ = distant_.front().start();
  }
}

std::optional<QueuedStep> StartQueue::pop_outside() {
  if (run_at_ == run_.size() && early_.empty() && !refill()) return std::nullopt;
  if (run_at_ < run_.size() && (early_.empty() || later(early_.front(), from_run(run_[run_at_]))))
    return from_run(run_[run_at_++]);
  std::ranges::pop_heap(early_, later);
  const QueuedStep first = early_.back();
  early_.pop_back();
  return first;
}

std::optional<std::pair<std::size_t, std::uint32_t>> Scheduler::next() {
  if (!ready_switches_.empty()) {
    const std::size_t step = ready_switches_.back();
    ready_switches_.pop_back();
    return std::pair(step, std::uint32_t{0});
  }
  // Starts only grow as tiles fill up, so a candidate whose start is no later than the one it
  // was queued with starts no later than any other. Its work may have shrunk since; the tie it
  // won stands, which saves requeueing a candidate each time its tiles' work changes. One that
  // moved on is requeued at its new start.
  while (const auto first = ready_.pop()) {
    if (const auto ahead = ready_.upcoming(PREFETCH_AHEAD)) {
      // A record with a few receives spans two lines.
      __builtin_prefetch(leads_.data() + *ahead);
      __builtin_prefetch(leads_.data() + std::min(std::size_t{*ahead} + 16, leads_.size() - 1));
    }
    const std::uint32_t start = estimate(first->lead);
    if (start <= first->start()) return std::pair(step_at(first->lead), start);
    ready_.push(candidate(start, busiest(first->lead), first->lead));
  }
  return std::nullopt;
}

void Scheduler::placed(std::size_t step, const PlacedStep& where) {
  // From the step's record, fresh from its estimate, rather than from its footprint.
  const std::uint32_t* leads = leads_.data() + lead_start_[step];
  const std::uint32_t tile = leads[SOURCE_TILE];
  if (const auto* base_switch = std::get_if<PlacedBaseSwitch>(&where)) {
    if (tile != OFF_CHIP)
      sends_[tile].switch_end = std::max(sends_[tile].switch_end, base_switch->end_cycles);
  } else if (const auto* transfer = std::get_if<PlacedTransfer>(&where)) {
    const PhaseTransferTiming& timing = transfer->timing;
    const std::uint32_t count = leads[COUNT];
    if (tile != OFF_CHIP) {
      remaining_work_[tile] -= count;
      sends_[tile].sending_end = std::max(sends_[tile].sending_end, timing.payload_end);
    }
    const std::uint32_t* receive = leads + HEADER_WORDS;
    for (std::uint32_t i = 0; i < leads[RECEIVE_COUNT]; ++i, receive += RECEIVE_WORDS) {
      const std::uint32_t receiver = receive[3] & TILE_MASK;
      if (receiver == sends_.size()) continue;
      remaining_work_[receiver] -= count;
      ReceiveState& state = receives_[receiver];
      state.ordinary = (receive[3] & ORDINARY) != 0;
      state.source_end = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(std::uint64_t{transfer->offset} + receive[0] + count,
                                  std::numeric_limits<std::uint32_t>::max()));
      if (i < timing.receivers.size()) state.payload_end = timing.receivers[i].payload_end;
    }
    const std::uint32_t* reserved = receive;
    for (std::uint32_t i = 0; i < leads[RESERVED_COUNT]; ++i)
      sends_[reserved[i]].sending_end =
          std::max(sends_[reserved[i]].sending_end, timing.sender_horizon);
  }
  for (std::size_t i = successor_start_[step]; i < successor_start_[step + 1]; ++i)
    if (--waiting_on_[successors_[i]] == 0) release(successors_[i]);
}

}  // namespace vessik_exchange::step_order
