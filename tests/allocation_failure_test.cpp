// Edits under failing allocations: every edit of a chunked sequence and of a tile schedule is
// run with its n-th allocation failing, for every n until it runs through, and must then leave
// the object exactly as it was and still usable.
//
// This binary replaces the global allocation functions with ones that can be told to fail the
// n-th allocation of the calling thread; they allocate normally otherwise.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"
#include "vessik_exchange/vessik_exchange.hpp"

namespace {

// Allocations of this thread left before one fails; negative: none fails.
thread_local long allocations_before_failure = -1;
// Set when a failure is injected, so that one swallowed on its way out is noticed.
thread_local bool failure_injected = false;

void* allocate(std::size_t size, std::size_t alignment) {
  if (allocations_before_failure == 0) {
    // One failure only: the unwinding and the checks that follow allocate normally.
    allocations_before_failure = -1;
    failure_injected = true;
    throw std::bad_alloc();
  }
  if (allocations_before_failure > 0) --allocations_before_failure;
  size = size == 0 ? 1 : size;
  void* memory =
      alignment <= alignof(std::max_align_t)
          ? std::malloc(size)
          : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void* allocate_nothrow(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size, 0);
}
void* operator new[](std::size_t size) {
  return allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace vessik_exchange {
namespace {

using testing_support::arvel;

/// Runs `setup` and then `call` with the n-th allocation of `call` failing, for n = 0, 1, ...,
/// and `after_failure` after each failure, until a call runs through. Only `call` runs with a
/// failure armed, and each injected failure must leave it as std::bad_alloc: a failure swallowed
/// inside (iostreams do that) would let the call run on and hide a broken guarantee. Returns the
/// number of failures seen.
long fail_each_allocation(const std::function<void()>& setup, const std::function<void()>& call,
                          const std::function<void()>& after_failure) {
  for (long n = 0;; ++n) {
    setup();
    failure_injected = false;
    allocations_before_failure = n;
    try {
      call();
      allocations_before_failure = -1;
      EXPECT_FALSE(failure_injected) << "allocation " << n << " failed inside and was swallowed";
      return n;
    } catch (const std::bad_alloc&) {
      allocations_before_failure = -1;
      EXPECT_TRUE(failure_injected) << "a std::bad_alloc not injected";
      after_failure();
    }
  }
}

// Texts long enough to live on the heap, so that copying a chunk allocates once per element.
using Text = std::string;

Text text(std::size_t i) {
  return "element " + std::to_string(i) + " of a sequence with heap-allocated values";
}

std::vector<Text> texts(std::size_t count) {
  std::vector<Text> values;
  for (std::size_t i = 0; i < count; ++i) values.push_back(text(i));
  return values;
}

/// Equal elements and a valid layout: every chunk but the last full, the last not empty.
void expect_holds(const Chunked<Text>& sequence, const std::vector<Text>& values) {
  ASSERT_EQ(sequence.len(), values.size());
  ASSERT_EQ(sequence.chunk_count(), (values.size() + CHUNK_SIZE - 1) / CHUNK_SIZE);
  for (std::size_t c = 0; c < sequence.chunk_count(); ++c) {
    const std::size_t expected =
        c + 1 < sequence.chunk_count() ? CHUNK_SIZE : values.size() - c * CHUNK_SIZE;
    ASSERT_EQ(sequence.chunk(c).size(), expected) << "chunk " << c;
  }
  EXPECT_EQ(sequence.to_vec(), values);
  EXPECT_EQ(std::vector<Text>(sequence.begin(), sequence.end()), values);
}

TEST(AllocationFailure, ChunkedEditsChangeNothingWhenAnAllocationFails) {
  // Three and a half chunks; the edits run on a clone, so every chunk starts out shared.
  const std::vector<Text> start = texts(3 * CHUNK_SIZE + 64);
  Chunked<Text> original;
  original.extend(start);

  const struct {
    const char* name;
    std::function<void(Chunked<Text>&)> edit;
    std::function<void(std::vector<Text>&)> expected;
  } cases[] = {
      {"insert into the first chunk", [](Chunked<Text>& s) { s.insert(5, text(9999)); },
       [](std::vector<Text>& v) { v.insert(v.begin() + 5, text(9999)); }},
      {"insert at the end", [](Chunked<Text>& s) { s.insert(s.len(), text(9999)); },
       [](std::vector<Text>& v) { v.push_back(text(9999)); }},
      {"remove from the first chunk", [](Chunked<Text>& s) { s.remove(3); },
       [](std::vector<Text>& v) { v.erase(v.begin() + 3); }},
      {"remove the last element", [](Chunked<Text>& s) { s.remove(s.len() - 1); },
       [](std::vector<Text>& v) { v.pop_back(); }},
      {"truncate inside a chunk", [](Chunked<Text>& s) { s.truncate(CHUNK_SIZE + 7); },
       [](std::vector<Text>& v) { v.resize(CHUNK_SIZE + 7); }},
      {"replace the tail across chunk boundaries",
       [](Chunked<Text>& s) { s.replace_tail(CHUNK_SIZE + 7, texts(200)); },
       [](std::vector<Text>& v) {
         const auto more = texts(200);
         v.resize(CHUNK_SIZE + 7);
         v.insert(v.end(), more.begin(), more.end());
       }},
      {"truncate to a chunk boundary", [](Chunked<Text>& s) { s.truncate(2 * CHUNK_SIZE); },
       [](std::vector<Text>& v) { v.resize(2 * CHUNK_SIZE); }},
      {"push onto a shared chunk", [](Chunked<Text>& s) { s.push(text(9999)); },
       [](std::vector<Text>& v) { v.push_back(text(9999)); }},
      {"extend past a chunk boundary", [](Chunked<Text>& s) { s.extend(texts(100)); },
       [](std::vector<Text>& v) {
         const auto more = texts(100);
         v.insert(v.end(), more.begin(), more.end());
       }},
      {"assign a clone",
       [](Chunked<Text>& s) {
         Chunked<Text> other;
         other.extend(texts(3));
         s = other;
       },
       [](std::vector<Text>& v) { v = texts(3); }},
      {"share a sequence of more chunks",
       [](Chunked<Text>& s) {
         Chunked<Text> other;
         other.extend(texts(5 * CHUNK_SIZE + 1));
         s.share(other);
       },
       [](std::vector<Text>& v) { v = texts(5 * CHUNK_SIZE + 1); }},
      {"replace the tail with more chunks than the stack holds",
       [](Chunked<Text>& s) { s.replace_tail(7, texts(5 * CHUNK_SIZE)); },
       [](std::vector<Text>& v) {
         const auto more = texts(5 * CHUNK_SIZE);
         v.resize(7);
         v.insert(v.end(), more.begin(), more.end());
       }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Text> expected = start;
    c.expected(expected);
    std::optional<Chunked<Text>> edited;
    const long failures = fail_each_allocation([&] { edited.reset(); },
                                               [&] {
                                                 edited.emplace(original);
                                                 c.edit(*edited);
                                               },
                                               [&] {
                                                 // The clone was made before the edit failed
                                                 // (or the failure hit the clone itself).
                                                 if (edited) expect_holds(*edited, start);
                                               });
    EXPECT_GT(failures, 0);
    expect_holds(*edited, expected);
    expect_holds(original, start);
  }
}

TEST(AllocationFailure, RecordedTailEditsChangeNothingWhenAnAllocationFails) {
  // Recorded edits take elements that copy without allocating. The sequence is shared with a
  // clone, so each call copies the chunks it writes: the edit, setting it aside (a copy of what
  // it made) and making room to put it back (on a sequence shared again meanwhile).
  using Value = std::uint64_t;
  std::vector<Value> start(3 * CHUNK_SIZE + 64);
  for (std::size_t i = 0; i < start.size(); ++i) start[i] = i;
  Chunked<Value> original;
  original.extend(start);

  const struct {
    const char* name;
    std::size_t index;
    std::size_t tail;
  } cases[] = {
      {"grow by chunks", CHUNK_SIZE + 7, 2 * CHUNK_SIZE + 100},
      {"shrink by chunks", 7, 3},
      {"append", 3 * CHUNK_SIZE + 64, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Value> tail(c.tail, 99);
    std::vector<Value> expected(start.begin(),
                                start.begin() + static_cast<std::ptrdiff_t>(c.index));
    expected.insert(expected.end(), tail.begin(), tail.end());

    std::optional<Chunked<Value>> edited;
    std::optional<Chunked<Value>> sharer;
    std::optional<ChunkedTailRecord<Value>> record;
    const auto fresh = [&] {
      edited.emplace(original);
      record.emplace();
    };
    const auto edit = [&] {
      detail::ChunkedRecords::replace_tail(*edited, c.index, tail, *record);
    };
    const auto set_aside = [&] {
      detail::ChunkedRecords::keep_replacement(*edited, *record);
      detail::ChunkedRecords::set_aside(*edited, *record);
    };
    long failures = fail_each_allocation(fresh, edit, [&] {
      EXPECT_EQ(edited->to_vec(), start);
      EXPECT_FALSE(record->edited());
    });
    EXPECT_GT(failures, 0);
    EXPECT_EQ(edited->to_vec(), expected);

    failures = fail_each_allocation(
        [&] {
          fresh();
          edit();
        },
        set_aside,
        [&] {
          // Still edited, and still undone as recorded.
          EXPECT_EQ(edited->to_vec(), expected);
          detail::ChunkedRecords::undo(*edited, *record);
          EXPECT_EQ(edited->to_vec(), start);
        });
    EXPECT_GT(failures, 0);
    EXPECT_EQ(edited->to_vec(), start);

    failures = fail_each_allocation(
        [&] {
          fresh();
          edit();
          set_aside();
          sharer.emplace(*edited);
        },
        [&] {
          detail::ChunkedRecords::reserve_reapply(*edited, *record);
          detail::ChunkedRecords::reapply(*edited, *record);
        },
        [&] {
          EXPECT_EQ(edited->to_vec(), start);
          ASSERT_TRUE(record->set_aside());
        });
    EXPECT_GT(failures, 0);
    EXPECT_EQ(edited->to_vec(), expected);
    EXPECT_EQ(sharer->to_vec(), start);
    EXPECT_EQ(original.to_vec(), start);
  }
}

/// Everything a caller sees of a schedule, its cached encoding included.
struct ScheduleState {
  std::vector<ScheduledSenderRow> senders;
  std::vector<ReceiveEvent> events;
  std::vector<std::uint32_t> switches;
  std::uint32_t horizon = 0;
  std::uint32_t reserved = 0;
  std::optional<ReceiveStream> stream;
  const EncodedSchedule* encoding = nullptr;

  explicit ScheduleState(const TileProgramSchedule& schedule)
      : senders(schedule.senders().to_vec()),
        events(schedule.receive_events().to_vec()),
        switches(schedule.base_switches().begin(), schedule.base_switches().end()),
        horizon(schedule.event_cycles()),
        reserved(schedule.reserved_sender_end()),
        stream(schedule.receive_stream()),
        encoding(schedule.encoded()->get()) {}
  bool operator==(const ScheduleState&) const = default;
};

TEST(AllocationFailure, ScheduleEditsChangeNothingWhenAnAllocationFails) {
  // Tile 2 already receives a long stream and sends, with its encoding cached: a further
  // receive takes over controls of the previous one (removals) and adds its own (insertions).
  const std::uint16_t first_receivers[] = {2};
  const auto first = arvel().multicast(0, first_receivers, 300, 0);
  ASSERT_TRUE(first);
  const auto first_timing = receive_row_timing(first->receivers[0], 0);
  ASSERT_TRUE(first_timing);
  const auto second = arvel().multicast(5, first_receivers, 64, 0);
  ASSERT_TRUE(second);
  const auto second_timing = receive_row_timing(second->receivers[0], 0);
  ASSERT_TRUE(second_timing);
  const auto own_send = scheduled_sender_timing(second->sender, 0);
  ASSERT_TRUE(own_send);
  const auto base_write = encode_put_special_m(0xA7, 1);
  ASSERT_TRUE(base_write);

  TileProgramSchedule original;
  ASSERT_TRUE(original.append_sender_at(second->sender, *own_send, 0));
  ASSERT_TRUE(original.append_receiver_at(*first_timing, ReceiveWords{300}, 0));
  const auto next_receive = original.earliest_receiver_offset(*second_timing, ReceiveWords{64}, 0);
  ASSERT_TRUE(next_receive);
  const auto late_send = original.earliest_sender_offset(*own_send, *next_receive + 400);
  ASSERT_TRUE(late_send);
  ASSERT_TRUE(original.encoded());

  const struct {
    const char* name;
    std::function<bool(TileProgramSchedule&)> edit;
  } cases[] = {
      {"receive after a stream",
       [&](TileProgramSchedule& s) {
         return s.append_receiver_at(*second_timing, ReceiveWords{64}, *next_receive).has_value();
       }},
      {"send",
       [&](TileProgramSchedule& s) {
         return s.append_sender_at(second->sender, *own_send, *late_send).has_value();
       }},
      {"base switch",
       [&](TileProgramSchedule& s) {
         return s.insert_base_switch(s.event_cycles() + 13, *base_write).has_value();
       }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The edit without failures, for comparison.
    TileProgramSchedule reference = original;
    ASSERT_TRUE(c.edit(reference));
    const auto reference_words = reference.finish();
    ASSERT_TRUE(reference_words);

    std::optional<TileProgramSchedule> edited;
    std::optional<ScheduleState> before;
    bool accepted = false;
    const long failures = fail_each_allocation(
        [&] {
          edited.emplace(original);
          before.emplace(*edited);
        },
        [&] { accepted = c.edit(*edited); },
        [&] {
          // Unchanged, its cached encoding included, and still encoding what it held.
          EXPECT_EQ(ScheduleState(*edited), *before);
          EXPECT_EQ(edited->finish(), original.finish());
        });
    EXPECT_GT(failures, 0);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(edited->finish(), reference_words);
    EXPECT_EQ(ScheduleState(original).senders, original.senders().to_vec());
  }
}

/// `builder` renders as `rendering` (its staged trial included) and holds `original`'s tiles and
/// programs.
void expect_unchanged(const PhaseProgramBuilder& builder, const std::string& rendering,
                      const PhaseProgramBuilder& original) {
  EXPECT_EQ(to_string(builder), rendering);
  for (std::uint16_t tile = 0; tile < original.tile_count(); ++tile)
    EXPECT_EQ(to_string(builder.tile_schedule(tile)->get()),
              to_string(original.tile_schedule(tile)->get()));
  EXPECT_EQ(builder.finish(), original.finish());
}

TEST(AllocationFailure, BuilderAppendChangesNothingWhenAnAllocationFails) {
  // A staged trial committed with a reserved tile off the route, and a placement that is not
  // the trial: both allocate before they commit.
  const std::uint16_t receivers[] = {2};
  const auto plan = arvel().multicast(0, receivers, 64, 0);
  ASSERT_TRUE(plan);
  const auto transfer = plan->prepare();
  ASSERT_TRUE(transfer);
  const std::uint16_t reserved[] = {3};

  for (const bool staged : {true, false}) {
    SCOPED_TRACE(staged);
    PhaseProgramBuilder original(5);
    const auto offset = original.earliest_transfer_offset(*transfer);
    ASSERT_TRUE(offset);
    const TransferPlacement at =
        TransferPlacement::at(staged ? offset->offset() : offset->offset() + 100, {reserved[0]});

    std::optional<PhaseProgramBuilder> builder;
    std::string before;
    bool placed = false;
    const long failures = fail_each_allocation(
        [&] {
          builder.emplace(original);
          before = to_string(*builder);
        },
        [&] { placed = builder->append_transfer_at(*transfer, at).has_value(); },
        [&] { expect_unchanged(*builder, before, original); });
    EXPECT_GT(failures, 0);
    ASSERT_TRUE(placed);
    EXPECT_GT(builder->tile_schedule(3)->get().reserved_sender_end(), 0u);
    EXPECT_TRUE(builder->finish().has_value());
  }
}

/// A multicast of `count` words from `source` to one tile, prepared.
PreparedTransfer one_receiver(std::uint16_t source, std::uint16_t receiver, std::uint32_t count) {
  const std::uint16_t receivers[] = {receiver};
  return arvel().multicast(source, receivers, count, 0).value().prepare().value();
}

TEST(AllocationFailure, BuilderSearchChangesNothingWhenAnAllocationFails) {
  // The search edits and encodes tile 2 (which already receives and sends) in place; a failure
  // anywhere in it must leave the tiles, their encodings and the staged trial as they were.
  // Into tile 2, out of it, and into it again.
  const PreparedTransfer inbound_transfer = one_receiver(0, 2, 64);
  const PreparedTransfer outbound_transfer = one_receiver(2, 4, 32);
  const PreparedTransfer again_transfer = one_receiver(1, 2, 48);

  PhaseProgramBuilder original(5);
  for (const auto* transfer : {&inbound_transfer, &outbound_transfer}) {
    const auto offset = original.earliest_transfer_offset(*transfer);
    ASSERT_TRUE(offset);
    ASSERT_TRUE(original.append_transfer_at(*transfer, *offset));
  }
  // A staged trial the failed search must keep, committed afterwards.
  const auto staged_offset = original.earliest_transfer_offset(outbound_transfer);
  ASSERT_TRUE(staged_offset);
  PhaseProgramBuilder committed = original;
  ASSERT_TRUE(committed.append_transfer_at(outbound_transfer, *staged_offset));
  const auto committed_programs = committed.finish();
  ASSERT_TRUE(committed_programs);

  const std::string rendering = to_string(original);
  std::optional<PhaseProgramBuilder> builder;
  const long failures = fail_each_allocation(
      [&] {
        builder.reset();
        builder.emplace(original);
      },
      [&] { ASSERT_TRUE(builder->earliest_transfer_offset(again_transfer)); },
      [&] {
        expect_unchanged(*builder, rendering, original);
        // The kept trial still commits to what it would have before.
        ASSERT_TRUE(builder->append_transfer_at(outbound_transfer, *staged_offset));
        EXPECT_EQ(builder->finish(), committed_programs);
      });
  EXPECT_GT(failures, 0);
  ASSERT_TRUE(builder->staged().has_value());
  EXPECT_EQ(builder->staged()->tiles, (std::vector<std::uint16_t>{1, 2}));
}

TEST(AllocationFailure, PlaceTransferChangesNothingWhenAnAllocationFails) {
  // The proven trial on tile 2 (which already receives and sends) is committed as it stands, with
  // a reserved tile off the route; a failure anywhere before must leave every tile as it was.
  const PreparedTransfer inbound_transfer = one_receiver(0, 2, 64);
  const PreparedTransfer outbound_transfer = one_receiver(2, 4, 32);
  const PreparedTransfer again_transfer = one_receiver(1, 2, 48);
  PhaseProgramBuilder original(5);
  for (const auto* transfer : {&inbound_transfer, &outbound_transfer})
    ASSERT_TRUE(original.place_transfer(*transfer));
  PhaseProgramBuilder reference = original;
  const auto at = reference.earliest_transfer_offset(again_transfer, {.reserved_tiles = {3}});
  ASSERT_TRUE(at);
  const auto expected = reference.append_transfer_at(again_transfer, *at);
  ASSERT_TRUE(expected);

  std::optional<PhaseProgramBuilder> builder;
  Result<PlacedTransfer> placed = PlacedTransfer{};
  const long failures = fail_each_allocation(
      [&] { builder.emplace(original); },
      [&] { placed = builder->place_transfer(again_transfer, {.reserved_tiles = {3}}); },
      [&] { expect_unchanged(*builder, to_string(original), original); });
  EXPECT_GT(failures, 0);
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, (PlacedTransfer{at->offset(), *expected}));
  EXPECT_EQ(builder->finish(), reference.finish());
}

TEST(AllocationFailure, BuilderCopyAssignmentChangesNothingWhenAnAllocationFails) {
  const std::uint16_t receivers[] = {2, 3};
  const auto plan = arvel().multicast(0, receivers, 64, 0);
  ASSERT_TRUE(plan);
  const auto transfer = plan->prepare();
  ASSERT_TRUE(transfer);
  PhaseProgramBuilder source(5);
  const auto offset = source.earliest_transfer_offset(*transfer);
  ASSERT_TRUE(offset);
  ASSERT_TRUE(source.append_transfer_at(*transfer, *offset));
  PhaseProgramBuilder target(7);
  ASSERT_TRUE(target.append_transfer_at(*transfer, TransferPlacement::at(offset->offset() + 50)));
  const auto target_programs = target.finish();
  ASSERT_TRUE(target_programs);

  std::optional<PhaseProgramBuilder> assigned;
  const long failures =
      fail_each_allocation([&] { assigned.emplace(target); }, [&] { *assigned = source; },
                           [&] {
                             EXPECT_EQ(assigned->tile_count(), 7u);
                             EXPECT_EQ(assigned->finish(), target_programs);
                           });
  EXPECT_GT(failures, 0);
  EXPECT_EQ(assigned->finish(), source.finish());
}

TEST(AllocationFailure, BaseSwitchChangesNothingWhenAnAllocationFails) {
  // The switch edits its tile in place and undoes itself: tile 2 receives and sends, with its
  // encoding cached, and a trial is staged that the switch would drop.
  const PreparedTransfer inbound_transfer = one_receiver(0, 2, 64);
  const PreparedTransfer outbound_transfer = one_receiver(2, 4, 32);

  PhaseProgramBuilder original(5);
  for (const auto* transfer : {&inbound_transfer, &outbound_transfer}) {
    const auto offset = original.earliest_transfer_offset(*transfer);
    ASSERT_TRUE(offset);
    ASSERT_TRUE(original.append_transfer_at(*transfer, *offset));
  }
  ASSERT_TRUE(original.earliest_transfer_offset(inbound_transfer));
  ASSERT_TRUE(original.tile_schedule(2)->get().encoded());

  const std::string rendering = to_string(original);
  const ScheduleState before(original.tile_schedule(2)->get());
  std::optional<PhaseProgramBuilder> builder;
  std::optional<std::uint32_t> end;
  const long failures = fail_each_allocation(
      [&] {
        builder.reset();
        builder.emplace(original);
      },
      [&] {
        const auto switched = builder->switch_outgoing_base(2, 6);
        ASSERT_TRUE(switched);
        end = *switched;
      },
      [&] {
        // Unchanged, the staged trial and the tile's cached encoding included.
        EXPECT_EQ(to_string(*builder), rendering);
        EXPECT_EQ(ScheduleState(builder->tile_schedule(2)->get()), before);
        EXPECT_EQ(builder->finish(), original.finish());
      });
  EXPECT_GT(failures, 0);
  ASSERT_TRUE(end);
  EXPECT_EQ(builder->tile_schedule(2)->get().base_switches().back(), *end);
  EXPECT_FALSE(builder->staged().has_value());
  EXPECT_TRUE(builder->finish().has_value());
}

}  // namespace
}  // namespace vessik_exchange
