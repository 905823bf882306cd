/*
 * Checks Chunked, a sequence kept in chunks of 128 elements, against plain vectors built with
 * iota. Copies share chunks until one side edits, and most tests compare chunk addresses to show
 * which chunks were copied and which stayed shared. The tests cover chunk counts at the boundary,
 * search, slices, ranges and spans, pushes, inserts, removes, truncation and tail replacement. A
 * recorded tail edit is then done, undone, set aside and reapplied through detail::ChunkedRecords,
 * while a sharer and a clone are watched for leaks. Equality, the text form and the checks that
 * stop the program close the file.
 */
#include "vessik_exchange/chunked.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

namespace vessik_exchange {
namespace {

// Each value equals its own index, so every check below can compare against iota(0, len).
Chunked<std::uint32_t> counting(std::size_t len) {
  Chunked<std::uint32_t> sequence;
  for (std::size_t i = 0; i < len; ++i) sequence.push(static_cast<std::uint32_t>(i));
  return sequence;
}

// Returns start up to end - 1; end below start would make end - start wrap around.
std::vector<std::uint32_t> iota(std::size_t start, std::size_t end) {
  std::vector<std::uint32_t> values(end - start);
  std::iota(values.begin(), values.end(), static_cast<std::uint32_t>(start));
  return values;
}

class ChunkBoundary : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ChunkBoundary, SearchSliceRangeAndAccessAgreeWithPlainVector) {
  const std::size_t len = GetParam();
  const auto sequence = counting(len);
  EXPECT_EQ(sequence.len(), len);
  // The count rounds up to whole chunks, so len 129 gives (129 + 127) / 128 = 2.
  EXPECT_EQ(sequence.chunk_count(), (len + 127) / 128);
  // Asking for the element one past the end gives nullptr rather than stopping the program.
  EXPECT_EQ(sequence.get(len), nullptr);
  if (len == 0)
    EXPECT_EQ(sequence.last(), nullptr);
  else
    EXPECT_EQ(*sequence.last(), len - 1);
  EXPECT_EQ(std::vector<std::uint32_t>(sequence.begin(), sequence.end()), iota(0, len));
  for (std::size_t start = 0; start <= len; ++start) {
    const auto before_start = [&](std::uint32_t v) { return v < start; };
    // Since values equal indices, the first value not below start sits at start; start equal to
    // len gives len.
    EXPECT_EQ(sequence.partition_point(before_start), start);
    // Stepping out from any hint, on either side of the point or past the end, finds it too.
    for (const std::size_t hint :
         {std::size_t{0}, start / 2, start, start + 1, start + 130, len, len + 3})
      EXPECT_EQ(sequence.partition_point_near(hint, before_start), start) << "hint " << hint;
    for (std::size_t end = start; end <= len; ++end) {
      const auto slice = sequence.slice(start, end);
      ASSERT_EQ(slice.to_vec(), iota(start, end)) << start << ".." << end;
      // A nonempty range lies in one chunk when its first and last indices share a chunk. For
      // 120..128 those are 120 and 127, both in chunk 0, so the slice is borrowed. For 120..129
      // the last index 128 falls in chunk 1, so the slice is owned. An empty range counts as one
      // chunk.
      const bool one_chunk = start == end || start / 128 == (end - 1) / 128;
      EXPECT_EQ(slice.is_borrowed(), one_chunk) << start << ".." << end;
      const auto part = sequence.range(start, end);
      ASSERT_EQ(std::vector<std::uint32_t>(part.begin(), part.end()), iota(start, end));
      // A span inside one chunk is the chunk's own elements; one across chunks is a copy.
      const auto viewed = sequence.with_span(start, end, [&](std::span<const std::uint32_t> view) {
        // The view points into the sequence only for a nonempty range inside one chunk; for an
        // empty range both sides are false.
        EXPECT_EQ(one_chunk && start < end, start < end && view.data() == sequence.get(start))
            << start << ".." << end;
        return std::vector<std::uint32_t>(view.begin(), view.end());
      });
      ASSERT_EQ(viewed, iota(start, end)) << start << ".." << end;
      // Piece by piece, one span per chunk touched, each inside its chunk.
      std::vector<std::uint32_t> pieces;
      std::size_t piece_count = 0;
      sequence.for_each_span(start, end, [&](std::span<const std::uint32_t> piece) {
        // Each piece must begin at the element just after everything gathered so far, so pieces
        // come in order and point into the chunks.
        EXPECT_EQ(piece.data(), sequence.get(start + pieces.size()));
        pieces.insert(pieces.end(), piece.begin(), piece.end());
        ++piece_count;
      });
      ASSERT_EQ(pieces, iota(start, end)) << start << ".." << end;
      // For 100..300 the chunks touched are 100 / 128 = 0 up to 299 / 128 = 2, so there are 2 - 0
      // + 1 = 3 pieces.
      EXPECT_EQ(piece_count, start == end ? 0 : (end - 1) / 128 - start / 128 + 1);
    }
  }
}

// Lengths straddle the chunk size: empty, one element, one short of one and two full chunks,
// exactly full, and one past.
INSTANTIATE_TEST_SUITE_P(Lengths, ChunkBoundary,
                         ::testing::Values(0, 1, 127, 128, 129, 255, 256, 257));

TEST(Chunked, ChunksAppearAndDisappearAtTheBoundary) {
  auto sequence = counting(127);
  // 127 elements plus this push fill the first chunk exactly, without opening a second.
  sequence.push(127);
  EXPECT_EQ(sequence.chunk_count(), 1u);
  sequence.push(128);
  EXPECT_EQ(sequence.chunk_count(), 2u);
  // The 128 elements left fit in one chunk, so the partial second chunk goes away.
  sequence.remove(0);
  EXPECT_EQ(sequence.chunk_count(), 1u);
  EXPECT_EQ(sequence.to_vec(), iota(1, 129));

  auto longer = counting(300);
  longer.truncate(128);
  EXPECT_EQ(longer.chunk_count(), 1u);
  EXPECT_EQ(longer.chunk(0).size(), 128u);
  longer.truncate(0);
  EXPECT_EQ(longer.chunk_count(), 0u);
  EXPECT_TRUE(longer.empty());

  // Inserting into full chunks ripples one element into a new last chunk.
  auto full = counting(256);
  // Element 127 moves to index 128 at the head of chunk 1, and 255 moves to index 256 in a new
  // third chunk.
  full.insert(0, 1000);
  EXPECT_EQ(full.chunk_count(), 3u);
  EXPECT_EQ(full[128], 127u);
  EXPECT_EQ(full[256], 255u);
}

TEST(Chunked, CloneNeverObservesEditsAndUntouchedChunksStayShared) {
  const auto original = counting(3 * 128 + 5);
  const auto before = original.to_vec();
  const auto chunk_address = [](const Chunked<std::uint32_t>& s, std::size_t c) {
    return s.chunk(c).data();
  };

  auto pushed = original;
  // A copy shares every chunk, so chunk 0 now has the original and the copy as holders.
  EXPECT_EQ(pushed.chunk_use_count(0), 2);
  // The push lands in the partial chunk 3, which is copied; chunks 0 to 2 stay shared.
  pushed.push(7);
  for (std::size_t c = 0; c < 3; ++c)
    EXPECT_EQ(chunk_address(pushed, c), chunk_address(original, c));
  EXPECT_NE(chunk_address(pushed, 3), chunk_address(original, 3));

  auto inserted = original;
  inserted.insert(200, 9);  // chunk 1 onwards is copied
  EXPECT_EQ(chunk_address(inserted, 0), chunk_address(original, 0));
  for (std::size_t c = 1; c < 4; ++c)
    EXPECT_NE(chunk_address(inserted, c), chunk_address(original, c));

  auto removed = original;
  removed.remove(300);  // only chunks 2 and 3 are copied
  EXPECT_EQ(chunk_address(removed, 0), chunk_address(original, 0));
  EXPECT_EQ(chunk_address(removed, 1), chunk_address(original, 1));
  EXPECT_NE(chunk_address(removed, 2), chunk_address(original, 2));

  auto truncated = original;
  truncated.truncate(130);  // the new last chunk is copied, the first stays shared
  EXPECT_EQ(chunk_address(truncated, 0), chunk_address(original, 0));
  EXPECT_NE(chunk_address(truncated, 1), chunk_address(original, 1));
  // Chunk 0 is held by the original and the four copies pushed, inserted, removed and truncated,
  // which makes 5.
  EXPECT_EQ(original.chunk_use_count(0), 5);

  EXPECT_EQ(original.to_vec(), before);
  EXPECT_EQ(inserted[200], 9u);
  EXPECT_EQ(removed.len(), before.size() - 1);

  // A sole holder edits in place.
  auto sole = counting(10);
  // With no other holder, chunk 0 keeps its address through the insert and the remove.
  const auto* address = chunk_address(sole, 0);
  sole.insert(3, 1);
  sole.remove(0);
  EXPECT_EQ(chunk_address(sole, 0), address);
}

TEST(Chunked, ReplacedTailAgreesWithPlainVectorAndKeepsTheHeadShared) {
  const struct {
    std::size_t len, index, tail;
  } cases[] = {
      {0, 0, 0},     {0, 0, 130},   {5, 5, 3},     {5, 0, 0},     {130, 128, 0},
      {130, 129, 1}, {130, 3, 300}, {256, 256, 1}, {300, 200, 0}, {300, 127, 129},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.len << " " << c.index << " " << c.tail);
    const auto original = counting(c.len);
    std::vector<std::uint32_t> expected = iota(0, c.index);
    const std::vector<std::uint32_t> tail = iota(1000, 1000 + c.tail);
    expected.insert(expected.end(), tail.begin(), tail.end());

    auto edited = original;
    edited.replace_tail(c.index, tail);
    EXPECT_EQ(edited.to_vec(), expected);
    // Every chunk but the last must be full. The case 130, 3, 300 gives 3 + 300 = 303 elements in
    // chunks of 128, 128 and 47.
    EXPECT_EQ(edited.chunk_count(), (expected.size() + 127) / 128);
    for (std::size_t chunk = 0; chunk < edited.chunk_count(); ++chunk)
      EXPECT_EQ(edited.chunk(chunk).size(),
                std::min<std::size_t>(128, expected.size() - chunk * 128));
    // Whole chunks before the index stay shared; the original never changes.
    for (std::size_t chunk = 0; chunk < c.index / 128; ++chunk)
      EXPECT_EQ(edited.chunk(chunk).data(), original.chunk(chunk).data());
    EXPECT_EQ(original.to_vec(), iota(0, c.len));
  }
}

/// True when a caller can edit a sequence through a record or undo one.
template <typename Sequence, typename Record>
concept RecordsReachable = requires(Sequence& s, Record& r, std::span<const std::uint32_t> tail) {
  // The concept holds if either call compiles, so the static_assert below needs undo and the
  // recorded replace_tail both to be out of reach.
  s.undo(r);
} || requires(Sequence& s, Record& r, std::span<const std::uint32_t> tail) {
  s.replace_tail(0, tail, r);
};

TEST(Chunked, RecordedTailEditUndoesSetsAsideAndReappliesWithoutDisturbingSharers) {
  const struct {
    std::size_t len, index, tail;
  } cases[] = {
      {0, 0, 3},       {5, 5, 1},   {5, 2, 0},       {128, 128, 1}, {130, 128, 0},
      {300, 127, 129}, {300, 3, 2}, {300, 200, 400}, {384, 383, 1},
  };
  for (const auto& c : cases) {
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.len << " " << c.index << " " << c.tail << " "
                                        << (shared ? "shared" : "sole"));
      const std::vector<std::uint32_t> before = iota(0, c.len);
      std::vector<std::uint32_t> after = iota(0, c.index);
      const std::vector<std::uint32_t> tail = iota(1000, 1000 + c.tail);
      after.insert(after.end(), tail.begin(), tail.end());
      // Every chunk but the last is full and the count rounds up, the same layout replace_tail is
      // checked for above.
      const auto layout_holds = [](const Chunked<std::uint32_t>& s) {
        for (std::size_t chunk = 0; chunk < s.chunk_count(); ++chunk)
          if (s.chunk(chunk).size() != std::min<std::size_t>(128, s.len() - chunk * 128))
            return false;
        return s.chunk_count() == (s.len() + 127) / 128;
      };

      auto sequence = counting(c.len);
      std::optional<Chunked<std::uint32_t>> sharer;
      // The sharer holds the same chunks, so edits must copy them rather than write through to it.
      if (shared) sharer.emplace(sequence);
      std::vector<const std::uint32_t*> addresses;
      for (std::size_t chunk = 0; chunk < sequence.chunk_count(); ++chunk)
        addresses.push_back(sequence.chunk(chunk).data());
      ChunkedTailRecord<std::uint32_t> record;

      detail::ChunkedRecords::replace_tail(sequence, c.index, tail, record);
      ASSERT_TRUE(record.edited());
      EXPECT_EQ(sequence.to_vec(), after);
      EXPECT_TRUE(layout_holds(sequence));
      // A sole holder writes its chunks in place; chunks before the index are never copied.
      for (std::size_t chunk = 0; chunk < std::min(addresses.size(), sequence.chunk_count());
           ++chunk)
        if (!shared || chunk < c.index / 128) {
          EXPECT_EQ(sequence.chunk(chunk).data(), addresses[chunk]) << chunk;
        }
      detail::ChunkedRecords::undo(sequence, record);
      // After undo the sequence equals before again, so the record alone holds enough to restore
      // the replaced elements.
      EXPECT_FALSE(record.edited());
      EXPECT_EQ(sequence.to_vec(), before);
      EXPECT_TRUE(layout_holds(sequence));

      // The same record again, set aside and put back; a copy of it puts back the same edit on a
      // clone, which the original then does not see.
      detail::ChunkedRecords::replace_tail(sequence, c.index, tail, record);
      // The replacement is kept and then set aside, which brings the sequence back to before while
      // the record waits to be reapplied.
      detail::ChunkedRecords::keep_replacement(sequence, record);
      detail::ChunkedRecords::set_aside(sequence, record);
      ASSERT_TRUE(record.set_aside());
      EXPECT_EQ(sequence.to_vec(), before);
      auto clone = sequence;
      auto copied = record;
      // Here reserve_reapply is always called just before reapply.
      detail::ChunkedRecords::reserve_reapply(clone, copied);
      detail::ChunkedRecords::reapply(clone, copied);
      EXPECT_EQ(clone.to_vec(), after);
      // Reapplying through the copied record changes only the clone; the sequence the record came
      // from stays at before.
      EXPECT_EQ(sequence.to_vec(), before);
      detail::ChunkedRecords::reserve_reapply(sequence, record);
      detail::ChunkedRecords::reapply(sequence, record);
      EXPECT_FALSE(record.set_aside());
      EXPECT_EQ(sequence.to_vec(), after);
      EXPECT_TRUE(layout_holds(sequence));
      EXPECT_EQ(clone.to_vec(), after);
      if (sharer) {
        EXPECT_EQ(sharer->to_vec(), before);
      }
    }
  }
  // Recorded edits are the library's own: a caller cannot reach them.
  static_assert(!RecordsReachable<Chunked<std::uint32_t>, ChunkedTailRecord<std::uint32_t>>);
  ChunkedTailRecord<std::uint32_t> record;
  auto sequence = counting(5);
  detail::ChunkedRecords::replace_tail(sequence, 2, iota(7, 8), record);
  // Editing from index 2 with one new element turns length 5 into 3.
  EXPECT_EQ(to_string(record),
            "ChunkedTailRecord { state: edited, from: 2, old_len: 5, new_len: 3 }");
}

// A borrowed slice keeps showing 2, 3 and 4 after the sequence removes and truncates under it.
TEST(Chunked, BorrowedSliceSurvivesLaterEdits) {
  auto sequence = counting(10);
  const auto slice = sequence.slice(2, 5);
  ASSERT_TRUE(slice.is_borrowed());
  sequence.remove(0);
  sequence.truncate(1);
  EXPECT_EQ(slice.to_vec(), iota(2, 5));
  const auto copied = slice;
  EXPECT_EQ(copied.to_vec(), iota(2, 5));
  // The range 100..150 crosses index 128, so the slice owns its elements; they outlive the
  // temporary sequence and survive a move.
  auto owned = counting(200).slice(100, 150);
  ASSERT_FALSE(owned.is_borrowed());
  const auto moved = std::move(owned);
  EXPECT_EQ(moved.to_vec(), iota(100, 150));
}

TEST(Chunked, EqualityIgnoresEditHistoryAndDebugFormShowsChunks) {
  auto built = counting(130);
  Chunked<std::uint32_t> edited;
  // A front insert and a push followed by a remove leave 0..129, the same elements as built, so
  // the two compare equal.
  edited.extend(iota(1, 130));
  edited.insert(0, 0);
  edited.push(999);
  edited.remove(edited.len() - 1);
  EXPECT_EQ(built, edited);
  edited.truncate(129);
  EXPECT_NE(built, edited);
  edited.push(7);
  EXPECT_NE(built, edited);

  EXPECT_EQ(to_string(Chunked<std::uint32_t>{}), "Chunked { chunks: [], len: 0 }");
  EXPECT_EQ(to_string(Chunked<std::uint32_t>{4, 5}), "Chunked { chunks: [[4, 5]], len: 2 }");
  const std::string text = to_string(counting(129));
  // 129 elements print as a full chunk ending in 127, then a chunk holding only 128.
  EXPECT_TRUE(text.ends_with("126, 127], [128]], len: 129 }")) << text;
}

TEST(ChunkedDeathTest, ContractViolationsStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto sequence = counting(5);
  // Each call breaks a precondition, and the death message must name the condition that failed.
  EXPECT_DEATH((void)sequence.range(3, 2), "start <= end");
  EXPECT_DEATH((void)sequence.slice(0, 6), "end <= len_");
  EXPECT_DEATH(sequence.with_span(0, 6, [](std::span<const std::uint32_t>) {}), "end <= len_");
  EXPECT_DEATH(sequence.for_each_span(4, 3, [](std::span<const std::uint32_t>) {}), "start <= end");
  EXPECT_DEATH(sequence.insert(6, 0), "index <= len_");
  EXPECT_DEATH(sequence.remove(5), "index < len_");
  EXPECT_DEATH(sequence.truncate(6), "new_len <= len_");
  EXPECT_DEATH((void)sequence[5], "index < len_");
}

}  // namespace
}  // namespace vessik_exchange
