// Chunked copy-on-write sequence: elements live in fixed-size chunks held under shared
// ownership, so a clone copies only the chunk handles and a write copies only the chunks it
// touches.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <ostream>
#include <ranges>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vessik_exchange/detail/assert.hpp"

namespace vessik_exchange {

/// Elements per chunk; every chunk but the last is full.
inline constexpr std::size_t CHUNK_SIZE = 128;

/// A contiguous view of part of a `Chunked`: shares the one chunk it lies in, or owns a copy
/// when the part crosses a chunk boundary. It stays valid after the sequence is edited or
/// destroyed, because a shared chunk is copied before anyone writes to it.
template <typename T>
class ChunkedSlice {
 public:
  /// An empty view.
  ChunkedSlice() = default;
  /// A view of `view`, which lies inside the chunk `keep`.
  ChunkedSlice(std::shared_ptr<const std::vector<T>> keep, std::span<const T> view)
      : keep_(std::move(keep)), view_(view) {}
  /// A view owning `values`.
  explicit ChunkedSlice(std::vector<T> values)
      : owned_(std::move(values)), is_owned_(true), view_(owned_) {}

  ChunkedSlice(const ChunkedSlice& other)
      : keep_(other.keep_),
        owned_(other.owned_),
        is_owned_(other.is_owned_),
        view_(is_owned_ ? std::span<const T>(owned_) : other.view_) {}
  ChunkedSlice(ChunkedSlice&& other) noexcept
      : keep_(std::move(other.keep_)),
        owned_(std::move(other.owned_)),
        is_owned_(other.is_owned_),
        view_(is_owned_ ? std::span<const T>(owned_) : other.view_) {}
  ChunkedSlice& operator=(ChunkedSlice other) noexcept {
    keep_ = std::move(other.keep_);
    owned_ = std::move(other.owned_);
    is_owned_ = other.is_owned_;
    view_ = is_owned_ ? std::span<const T>(owned_) : other.view_;
    return *this;
  }
  ~ChunkedSlice() = default;

  /// True when the view shares a chunk instead of owning a copy.
  [[nodiscard]] bool is_borrowed() const { return !is_owned_; }
  /// The elements as a span, valid as long as this view.
  [[nodiscard]] std::span<const T> span() const { return view_; }
  /// Number of elements.
  [[nodiscard]] std::size_t size() const { return view_.size(); }
  /// True when the view holds no element.
  [[nodiscard]] bool empty() const { return view_.empty(); }
  /// Element `index`; out of range stops the program.
  [[nodiscard]] const T& operator[](std::size_t index) const {
    VX_ASSERT(index < view_.size());
    return view_[index];
  }
  /// First element.
  [[nodiscard]] auto begin() const { return view_.begin(); }
  /// Past the last element.
  [[nodiscard]] auto end() const { return view_.end(); }
  /// The elements as an owned vector.
  [[nodiscard]] std::vector<T> to_vec() const { return {view_.begin(), view_.end()}; }

 private:
  std::shared_ptr<const std::vector<T>> keep_;
  std::vector<T> owned_;
  bool is_owned_ = false;
  std::span<const T> view_;
};

template <typename T>
class Chunked;

namespace detail {
struct ChunkedRecords;
}  // namespace detail

/// What a recorded tail edit of a `Chunked` replaced, so that the edit is undone, set aside and
/// put back without allocating. A record serves one edit at a time and keeps its storage from
/// edit to edit.
template <typename T>
class ChunkedTailRecord {
 public:
  ChunkedTailRecord() = default;
  /// A copy of the recorded edit; the empty chunks a record keeps for its next edits stay its
  /// own, because an edit writes into them.
  ChunkedTailRecord(const ChunkedTailRecord& other)
      : state_(other.state_),
        from_(other.from_),
        old_len_(other.old_len_),
        new_len_(other.new_len_),
        replaced_(other.replaced_),
        dropped_(other.dropped_),
        replacement_(other.replacement_) {}
  ChunkedTailRecord(ChunkedTailRecord&&) noexcept = default;
  /// Becomes a copy of `other`; only std::bad_alloc propagates, and then nothing changed.
  ChunkedTailRecord& operator=(const ChunkedTailRecord& other) {
    if (this != &other) {
      ChunkedTailRecord copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  ChunkedTailRecord& operator=(ChunkedTailRecord&&) noexcept = default;
  ~ChunkedTailRecord() = default;

  /// True while an edit is recorded and not undone.
  [[nodiscard]] bool edited() const { return state_ == State::Edited; }
  /// True while an undone edit is kept to be put back.
  [[nodiscard]] bool set_aside() const { return state_ == State::SetAside; }
  /// While edited: the position of the first element the edit replaced.
  [[nodiscard]] std::size_t from() const { return from_; }
  /// While edited: the elements from `from()` on before the edit.
  [[nodiscard]] std::span<const T> replaced() const { return replaced_; }
  /// Forgets the recorded edit, which stays as it is; the storage is kept.
  void clear() noexcept {
    state_ = State::Empty;
    replaced_.clear();
    dropped_.clear();
    replacement_.clear();
  }

  /// Debug rendering: `ChunkedTailRecord { state: edited, from: 3, old_len: 5, new_len: 6 }`.
  friend std::ostream& operator<<(std::ostream& out, const ChunkedTailRecord& record) {
    constexpr const char* STATES[] = {"empty", "edited", "set aside"};
    return out << "ChunkedTailRecord { state: " << STATES[static_cast<int>(record.state_)]
               << ", from: " << record.from_ << ", old_len: " << record.old_len_
               << ", new_len: " << record.new_len_ << " }";
  }

 private:
  friend class Chunked<T>;
  using Handle = std::shared_ptr<std::vector<T>>;
  enum class State : unsigned char { Empty, Edited, SetAside };

  State state_ = State::Empty;
  // The edit kept the first `from_` elements and turned `old_len_` elements into `new_len_`.
  std::size_t from_ = 0;
  std::size_t old_len_ = 0;
  std::size_t new_len_ = 0;
  // The elements from `from_` on before the edit.
  std::vector<T> replaced_;
  // The chunks the edit took off the end of the list, untouched, in order.
  std::vector<Handle> dropped_;
  // Once set aside: the elements from `from_` on that the edit made.
  std::vector<T> replacement_;
  // Empty chunks held by this record alone, for the chunks an edit adds.
  std::vector<Handle> spare_;
};

/// Ordered sequence of copyable values stored in chunks of `CHUNK_SIZE`, each shared between
/// clones until one of them writes to it.
///
/// Every edit gives the strong guarantee: it allocates everything it needs (copies of shared
/// chunks, a new chunk, room in the chunk list) before it moves any element, so only
/// std::bad_alloc propagates, and then nothing changed.
template <typename T>
class Chunked {
  using Chunk = std::vector<T>;
  using Handle = std::shared_ptr<Chunk>;
  // Elements move between chunks once everything is allocated; those moves must not fail.
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>);

 public:
  /// Forward iterator over the elements, chunk by chunk.
  class const_iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = const T&;
    using pointer = const T*;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;

    reference operator*() const { return (**chunk_)[offset_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      // Every chunk but the last is full, so positions stay (index / 128, index % 128).
      if (++offset_ == CHUNK_SIZE) {
        ++chunk_;
        offset_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator previous = *this;
      ++*this;
      return previous;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    friend class Chunked;
    const_iterator(const Handle* chunk, std::size_t offset) : chunk_(chunk), offset_(offset) {}

    const Handle* chunk_ = nullptr;
    std::size_t offset_ = 0;
  };
  using iterator = const_iterator;
  using value_type = T;

  /// An empty sequence: no chunks.
  Chunked() = default;
  /// The elements of `values`, in order.
  Chunked(std::initializer_list<T> values) { extend(values); }
  /// A clone sharing every chunk.
  Chunked(const Chunked&) = default;
  Chunked(Chunked&&) noexcept = default;
  /// Becomes a clone of `other`; only std::bad_alloc propagates, and then nothing changed.
  Chunked& operator=(const Chunked& other) {
    if (this != &other) {
      Chunked copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Chunked& operator=(Chunked&&) noexcept = default;
  ~Chunked() = default;

  /// Becomes a clone of `other` in the chunk list's existing room, so that a record kept for
  /// reuse allocates nothing once it is large enough. Only std::bad_alloc propagates, and then
  /// nothing changed.
  void share(const Chunked& other) {
    // The list's copy assignment allocates before it changes anything, and copies handles,
    // which cannot fail, into room it already has.
    chunks_ = other.chunks_;
    len_ = other.len_;
  }

  /// Number of elements.
  [[nodiscard]] std::size_t len() const { return len_; }
  /// Number of elements.
  [[nodiscard]] std::size_t size() const { return len_; }
  /// True when the sequence holds no element.
  [[nodiscard]] bool empty() const { return len_ == 0; }

  /// Pointer to element `index`, or null when `index >= len()`. Valid until the next edit.
  [[nodiscard]] const T* get(std::size_t index) const {
    if (index >= len_) return nullptr;
    return &(*chunks_[index >> 7])[index & (CHUNK_SIZE - 1)];
  }
  /// Pointer to the last element, or null when empty.
  [[nodiscard]] const T* last() const { return get(len_ - 1); }
  /// Element `index`; out of range stops the program.
  [[nodiscard]] const T& operator[](std::size_t index) const {
    VX_ASSERT(index < len_);
    return (*chunks_[index >> 7])[index & (CHUNK_SIZE - 1)];
  }

  /// First element.
  [[nodiscard]] const_iterator begin() const { return at(0); }
  /// Past the last element.
  [[nodiscard]] const_iterator end() const { return at(len_); }
  /// Elements `start` to `end - 1`; `start <= end <= len()` or the program stops.
  [[nodiscard]] std::ranges::subrange<const_iterator> range(std::size_t start,
                                                            std::size_t end) const {
    check_range(start, end);
    return {at(start), at(end)};
  }

  /// Calls `use` with elements `start` to `end - 1` as one span, and returns what it returns:
  /// the chunk's own elements when they lie inside one chunk, else a copy that lives as long as
  /// the call. `start <= end <= len()` or the program stops; besides what `use` throws, only
  /// std::bad_alloc (of the copy) propagates.
  template <typename Use>
  decltype(auto) with_span(std::size_t start, std::size_t end, Use&& use) const {
    check_range(start, end);
    const std::size_t chunk = start >> 7;
    if (start == end || chunk == (end - 1) >> 7) {
      const std::span<const T> view =
          start == end
              ? std::span<const T>()
              : std::span<const T>(*chunks_[chunk]).subspan(start & (CHUNK_SIZE - 1), end - start);
      return std::forward<Use>(use)(view);
    }
    const std::vector<T> copy(at(start), at(end));
    return std::forward<Use>(use)(std::span<const T>(copy));
  }

  /// Calls `visit` with elements `start` to `end - 1` as consecutive spans, one per chunk they
  /// touch (none when the range is empty), copying nothing. `start <= end <= len()` or the
  /// program stops.
  template <typename Visit>
  void for_each_span(std::size_t start, std::size_t end, Visit&& visit) const {
    check_range(start, end);
    while (start < end) {
      const std::size_t in_chunk = start & (CHUNK_SIZE - 1);
      const std::size_t count = std::min(end - start, CHUNK_SIZE - in_chunk);
      visit(std::span<const T>(*chunks_[start >> 7]).subspan(in_chunk, count));
      start += count;
    }
  }

  /// Elements `start` to `end - 1`, shared when inside one chunk, else copied.
  [[nodiscard]] ChunkedSlice<T> slice(std::size_t start, std::size_t end) const {
    check_range(start, end);
    if (start == end) return {};
    const std::size_t chunk = start >> 7;
    if (chunk == (end - 1) >> 7) {
      const Handle& handle = chunks_[chunk];
      return {handle, std::span<const T>(*handle).subspan(start & (CHUNK_SIZE - 1), end - start)};
    }
    const auto part = range(start, end);
    return ChunkedSlice<T>(std::vector<T>(part.begin(), part.end()));
  }

  /// First position whose element fails `predicate`; the elements that pass must come first.
  template <typename Predicate>
  [[nodiscard]] std::size_t partition_point(Predicate&& predicate) const {
    // The chunks by their first elements (no chunk is empty), then the one chunk that holds
    // the point, searched as the contiguous array it is.
    std::size_t lo = 0;
    std::size_t hi = chunks_.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (predicate(chunks_[mid]->front()))
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo == 0) return 0;
    const std::vector<T>& chunk = *chunks_[lo - 1];
    const auto point = std::partition_point(chunk.begin(), chunk.end(), predicate);
    return (lo - 1) * CHUNK_SIZE + static_cast<std::size_t>(point - chunk.begin());
  }

  /// `partition_point(predicate)`, found by stepping out from `hint` (clamped to `len()`) 1, 2,
  /// 4, ... elements at a time and then halving the last step: cheaper than the binary search
  /// when the point lies near `hint`, as it does for a walk that moves forward or an edit at the
  /// end.
  template <typename Predicate>
  [[nodiscard]] std::size_t partition_point_near(std::size_t hint, Predicate&& predicate) const {
    // Every element before `lo` passes, every one from `hi` on fails.
    std::size_t lo = 0;
    std::size_t hi = len_;
    hint = std::min(hint, len_);
    if (hint < len_ && predicate((*this)[hint])) {
      lo = hint + 1;
      for (std::size_t step = 1; lo < hi; step *= 2) {
        const std::size_t probe = lo + std::min(step, hi - lo) - 1;
        if (!predicate((*this)[probe])) {
          hi = probe;
          break;
        }
        lo = probe + 1;
      }
    } else {
      hi = hint;
      for (std::size_t step = 1; lo < hi; step *= 2) {
        const std::size_t probe = hi - std::min(step, hi - lo);
        if (predicate((*this)[probe])) {
          lo = probe + 1;
          break;
        }
        hi = probe;
      }
    }
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (predicate((*this)[mid]))
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

  /// Appends `value`, copying at most the last chunk. Only std::bad_alloc propagates, and then
  /// nothing changed.
  void push(T value) {
    if (len_ % CHUNK_SIZE == 0) {
      Handle fresh = new_chunk();
      fresh->push_back(std::move(value));
      chunks_.push_back(std::move(fresh));
    } else {
      // The push is the one change after the copy, and a failed one changes nothing.
      make_unique(chunks_.size() - 1).push_back(std::move(value));
    }
    ++len_;
  }

  /// Inserts `value` before position `index` (`index == len()` appends); earlier chunks stay
  /// shared. Only std::bad_alloc propagates, and then nothing changed.
  void insert(std::size_t index, T value) {
    VX_ASSERT(index <= len_);
    if (index == len_) {
      push(std::move(value));
      return;
    }
    // Allocate first: private copies of the chunks from the insertion point on, and a new last
    // chunk with its place in the list when the sequence is full.
    const std::size_t first = index >> 7;
    for (std::size_t chunk = first; chunk < chunks_.size(); ++chunk) make_unique(chunk);
    if (len_ % CHUNK_SIZE == 0) {
      chunks_.push_back(new_chunk());
    } else {
      // Only the last chunk is not full; it takes the element carried out of the full ones.
      Chunk& last = *chunks_.back();
      if (last.size() == last.capacity())
        last.reserve(std::min(CHUNK_SIZE, std::max<std::size_t>(COPY_ROOM, 2 * last.size())));
    }
    // Then commit: a full chunk gives up an element before it takes one, and the last has room,
    // so nothing below allocates.
    std::size_t position = index & (CHUNK_SIZE - 1);
    for (std::size_t chunk = first;; ++chunk, position = 0) {
      Chunk& target = *chunks_[chunk];
      if (target.size() < CHUNK_SIZE) {
        target.insert(target.begin() + static_cast<std::ptrdiff_t>(position), std::move(value));
        break;
      }
      // A full chunk passes its last element on to the next one.
      T carried = std::move(target.back());
      target.pop_back();
      target.insert(target.begin() + static_cast<std::ptrdiff_t>(position), std::move(value));
      value = std::move(carried);
    }
    ++len_;
  }

  /// Deletes element `index`; earlier chunks stay shared. Only std::bad_alloc propagates, and
  /// then nothing changed.
  void remove(std::size_t index) {
    VX_ASSERT(index < len_);
    // Private copies of every chunk the removal shifts, before any element moves.
    const std::size_t first = index >> 7;
    for (std::size_t chunk = first; chunk < chunks_.size(); ++chunk) make_unique(chunk);
    Chunk& target = *chunks_[first];
    target.erase(target.begin() + static_cast<std::ptrdiff_t>(index & (CHUNK_SIZE - 1)));
    for (std::size_t chunk = first + 1; chunk < chunks_.size(); ++chunk) {
      Chunk& next = *chunks_[chunk];
      T moved = std::move(next.front());
      next.erase(next.begin());
      chunks_[chunk - 1]->push_back(std::move(moved));
    }
    --len_;
    if (len_ % CHUNK_SIZE == 0) chunks_.pop_back();
  }

  /// Keeps the first `new_len` elements; only the new last chunk is copied. Only std::bad_alloc
  /// propagates, and then nothing changed.
  void truncate(std::size_t new_len) {
    VX_ASSERT(new_len <= len_);
    if (new_len == len_) return;
    const std::size_t kept = (new_len + CHUNK_SIZE - 1) / CHUNK_SIZE;
    const std::size_t tail_len = new_len & (CHUNK_SIZE - 1);
    if (tail_len != 0) {
      // The new last chunk is cut first, so a failed copy of a shared one changes nothing;
      // a shared one is copied only as far as it is kept.
      Handle& tail = chunks_[kept - 1];
      if (tail.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        tail->erase(tail->begin() + static_cast<std::ptrdiff_t>(tail_len), tail->end());
      } else {
        tail = copy_of(std::span<const T>(*tail).first(tail_len));
      }
    }
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(kept), chunks_.end());
    len_ = new_len;
  }

  /// Keeps the first `index` elements and appends `tail` after them, in one edit: the chunks
  /// before `index` stay shared; the rest are written in place where this sequence alone holds
  /// them and built anew where it shares them (or its elements may fail to copy). `index <=
  /// len()` or the program stops. Only std::bad_alloc propagates, and then nothing changed.
  void replace_tail(std::size_t index, std::span<const T> tail) {
    VX_ASSERT(index <= len_);
    if constexpr (std::is_nothrow_copy_constructible_v<T>) {
      // A record lends its room for the chunks that come and go, and frees the dropped ones.
      ChunkedTailRecord<T> scratch;
      prepare_tail(index, index + tail.size(), scratch);
      write_tail(index, tail, scratch);
    } else {
      rebuild_tail(index, tail);
    }
  }

  /// All elements, in order, as an owned vector.
  [[nodiscard]] std::vector<T> to_vec() const {
    std::vector<T> out;
    out.reserve(len_);
    for (const Handle& chunk : chunks_) out.insert(out.end(), chunk->begin(), chunk->end());
    return out;
  }

  /// Appends every element of `values`, in order. Only std::bad_alloc propagates, and then
  /// nothing changed.
  template <std::ranges::input_range R>
  void extend(R&& values) {
    Chunked extended = *this;
    for (auto&& value : values) extended.push(static_cast<T>(value));
    *this = std::move(extended);
  }

  /// Number of chunks (for tests of the sharing).
  [[nodiscard]] std::size_t chunk_count() const { return chunks_.size(); }
  /// The elements of chunk `index` (for tests of the sharing: its address identifies it).
  [[nodiscard]] std::span<const T> chunk(std::size_t index) const {
    VX_ASSERT(index < chunks_.size());
    return *chunks_[index];
  }
  /// Number of holders of chunk `index` (for tests of the sharing).
  [[nodiscard]] long chunk_use_count(std::size_t index) const {
    VX_ASSERT(index < chunks_.size());
    return chunks_[index].use_count();
  }

  /// Length of the longest common prefix of this sequence and `other`. Chunks both hold are
  /// skipped whole, so a sequence compared with an edited clone of itself costs a pointer
  /// comparison per shared chunk and element comparisons only in the first edited one.
  [[nodiscard]] std::size_t common_prefix_len(const Chunked& other) const
    requires std::equality_comparable<T>
  {
    const std::size_t limit = std::min(len_, other.len_);
    std::size_t chunk = 0;
    while (chunk < chunks_.size() && chunk < other.chunks_.size() &&
           chunks_[chunk] == other.chunks_[chunk])
      ++chunk;
    // Every chunk but the last is full, so chunk i starts at element i * CHUNK_SIZE in both.
    std::size_t index = std::min(chunk * CHUNK_SIZE, limit);
    while (index < limit) {
      // Element by element within a pair of chunks, without finding the chunks again each time.
      const Chunk& mine = *chunks_[index / CHUNK_SIZE];
      const Chunk& theirs = *other.chunks_[index / CHUNK_SIZE];
      const std::size_t offset = index % CHUNK_SIZE;
      const std::size_t count = std::min(CHUNK_SIZE - offset, limit - index);
      const auto start = mine.begin() + static_cast<std::ptrdiff_t>(offset);
      const auto end = start + static_cast<std::ptrdiff_t>(count);
      const auto differs =
          &mine == &theirs
              ? end
              : std::mismatch(start, end, theirs.begin() + static_cast<std::ptrdiff_t>(offset))
                    .first;
      index += static_cast<std::size_t>(differs - start);
      if (differs != end) break;
    }
    return index;
  }

  /// Equal lengths and equal elements in order; chunk boundaries and sharing do not matter.
  friend bool operator==(const Chunked& left, const Chunked& right)
    requires std::equality_comparable<T>
  {
    if (left.len_ != right.len_) return false;
    // Equal lengths give equal chunk layouts, so chunks compare pairwise.
    for (std::size_t i = 0; i < left.chunks_.size(); ++i) {
      if (left.chunks_[i] != right.chunks_[i] && *left.chunks_[i] != *right.chunks_[i])
        return false;
    }
    return true;
  }

  /// Debug rendering: `Chunked { chunks: [[0, 1], [2]], len: 3 }`.
  friend std::ostream& operator<<(std::ostream& out, const Chunked& sequence)
    requires requires(std::ostream& o, const T& v) { o << v; }
  {
    out << "Chunked { chunks: [";
    for (std::size_t c = 0; c < sequence.chunks_.size(); ++c) {
      out << (c == 0 ? "[" : ", [");
      const Chunk& chunk = *sequence.chunks_[c];
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (i != 0) out << ", ";
        out << chunk[i];
      }
      out << ']';
    }
    return out << "], len: " << sequence.len_ << " }";
  }

 private:
  // Recorded edits, for the tile schedules' trials through `detail::ChunkedRecords`: a record
  // must describe this sequence as it now is, which only that internal use can promise.
  friend struct detail::ChunkedRecords;

  /// `replace_tail` recorded in `record`, which holds no edit: the chunks this sequence alone
  /// holds are edited in place, and `undo` or `set_aside` puts back what the edit replaced
  /// without allocating. Only std::bad_alloc propagates, and then nothing changed.
  void replace_tail(std::size_t index, std::span<const T> tail, ChunkedTailRecord<T>& record)
    requires std::is_nothrow_copy_constructible_v<T>
  {
    VX_ASSERT(index <= len_);
    VX_ASSERT(record.state_ == ChunkedTailRecord<T>::State::Empty);
    const std::size_t old_len = len_;
    // Everything is allocated before the sequence changes.
    record.replaced_.assign(at(index), at(len_));
    prepare_tail(index, index + tail.size(), record);
    write_tail(index, tail, record);
    record.state_ = ChunkedTailRecord<T>::State::Edited;
    record.from_ = index;
    record.old_len_ = old_len;
    record.new_len_ = len_;
  }

  /// Puts back what the edit recorded in `record` replaced; the sequence has not been edited
  /// since. The record ends empty.
  void undo(ChunkedTailRecord<T>& record) noexcept {
    restore_tail(record);
    record.clear();
  }

  /// Keeps the result of the edit recorded in `record` there, for `set_aside`. Only
  /// std::bad_alloc propagates, and then nothing changed.
  void keep_replacement(ChunkedTailRecord<T>& record) const {
    VX_ASSERT(record.state_ == ChunkedTailRecord<T>::State::Edited && len_ == record.new_len_);
    record.replacement_.assign(at(record.from_), at(len_));
  }

  /// Undoes the edit recorded in `record` after `keep_replacement`; `reapply` puts it back.
  void set_aside(ChunkedTailRecord<T>& record) noexcept {
    restore_tail(record);
    record.replaced_.clear();
    record.state_ = ChunkedTailRecord<T>::State::SetAside;
  }

  /// Makes room for `reapply` of the edit set aside in `record`; the sequence has not changed
  /// since. Only std::bad_alloc propagates, and then nothing changed.
  void reserve_reapply(ChunkedTailRecord<T>& record) {
    VX_ASSERT(record.state_ == ChunkedTailRecord<T>::State::SetAside && len_ == record.old_len_);
    prepare_tail(record.from_, record.new_len_, record);
  }

  /// Puts back the edit set aside in `record`, after `reserve_reapply`. The record ends empty.
  void reapply(ChunkedTailRecord<T>& record) noexcept
    requires std::is_nothrow_copy_constructible_v<T>
  {
    VX_ASSERT(record.state_ == ChunkedTailRecord<T>::State::SetAside && len_ == record.old_len_);
    write_tail(record.from_, record.replacement_, record);
    record.clear();
  }

  const_iterator at(std::size_t position) const {
    return const_iterator(chunks_.data() + (position >> 7), position & (CHUNK_SIZE - 1));
  }

  void check_range(std::size_t start, std::size_t end) const {
    VX_ASSERT(start <= end);
    VX_ASSERT(end <= len_);
  }

  // A fresh chunk is for appends, which fill it: room for all of it at once.
  static Handle new_chunk() {
    auto chunk = std::make_shared<Chunk>();
    chunk->reserve(CHUNK_SIZE);
    return chunk;
  }

  // A copy is usually edited near its end by a few elements: room for those only, so that
  // copying a short chunk of large elements takes no more memory than it needs (a later push
  // grows it). The room is some 1 KiB: a resumed encoding appends tens of words.
  static Handle copy_of(std::span<const T> values) {
    auto chunk = std::make_shared<Chunk>();
    chunk->reserve(std::min(CHUNK_SIZE, values.size() + COPY_ROOM));
    chunk->assign(values.begin(), values.end());
    return chunk;
  }

  static constexpr std::size_t COPY_ROOM = std::max<std::size_t>(16, 1024 / sizeof(T));

  // `replace_tail` for elements whose copies may fail: the new chunks are built, copies
  // included, before the sequence changes.
  void rebuild_tail(std::size_t index, std::span<const T> tail) {
    const std::size_t kept_chunks = index >> 7;
    const std::size_t head = index & (CHUNK_SIZE - 1);
    const std::size_t new_len = index + tail.size();
    const std::size_t new_chunks = (new_len + CHUNK_SIZE - 1) / CHUNK_SIZE;
    // Everything is allocated before the sequence changes. A tail usually spans a chunk or
    // two, whose handles wait on the stack rather than in a list of their own.
    constexpr std::size_t ON_STACK = 4;
    std::array<Handle, ON_STACK> stacked;
    std::vector<Handle> listed;
    if (new_chunks - kept_chunks > ON_STACK) listed.resize(new_chunks - kept_chunks);
    const std::span<Handle> fresh = listed.empty()
                                        ? std::span<Handle>(stacked).first(new_chunks - kept_chunks)
                                        : std::span<Handle>(listed);
    std::size_t taken = 0;
    for (std::size_t chunk = kept_chunks; chunk < new_chunks; ++chunk) {
      Handle built = std::make_shared<Chunk>();
      const std::size_t start = chunk == kept_chunks ? head : 0;
      const std::size_t count = std::min(CHUNK_SIZE - start, tail.size() - taken);
      built->reserve(std::min(CHUNK_SIZE, start + count + COPY_ROOM));
      if (start != 0)
        built->assign(chunks_[chunk]->begin(),
                      chunks_[chunk]->begin() + static_cast<std::ptrdiff_t>(start));
      built->insert(built->end(), tail.begin() + static_cast<std::ptrdiff_t>(taken),
                    tail.begin() + static_cast<std::ptrdiff_t>(taken + count));
      taken += count;
      fresh[chunk - kept_chunks] = std::move(built);
    }
    chunks_.reserve(kept_chunks + fresh.size());
    // Then commit; moving handles into reserved room cannot fail.
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(kept_chunks), chunks_.end());
    for (Handle& built : fresh) chunks_.push_back(std::move(built));
    len_ = new_len;
  }

  static constexpr std::size_t chunks_for(std::size_t len) {
    return (len + CHUNK_SIZE - 1) / CHUNK_SIZE;
  }

  // Elements of chunk `chunk` in a sequence of `len` elements.
  static constexpr std::size_t size_in(std::size_t chunk, std::size_t len) {
    return std::min(CHUNK_SIZE, len - std::min(len, chunk * CHUNK_SIZE));
  }

  // Room for `needed` elements, and for the appends after them: geometric growth keeps a chunk
  // that grows by a few elements per edit from reallocating at every edit.
  static void reserve_room(Chunk& chunk, std::size_t needed) {
    if (chunk.capacity() >= needed) return;
    chunk.reserve(std::min(CHUNK_SIZE, std::max({needed, MIN_ROOM, 2 * chunk.capacity()})));
  }

  static constexpr std::size_t MIN_ROOM = std::min<std::size_t>(CHUNK_SIZE, 16);

  // Allocates all that `write_tail` needs to make the first `index` elements plus `new_len -
  // index` new ones, and that `restore_tail` needs to undo it: the chunks it writes become this
  // sequence's own with room for their old and new elements, the chunks it adds wait among the
  // record's spares, and the lists have room for the chunks that come and go. Changes nothing
  // anyone sees.
  void prepare_tail(std::size_t index, std::size_t new_len, ChunkedTailRecord<T>& record) {
    const std::size_t first = index / CHUNK_SIZE;
    const std::size_t old_chunks = chunks_.size();
    const std::size_t new_chunks = chunks_for(new_len);
    for (std::size_t chunk = first; chunk < std::min(old_chunks, new_chunks); ++chunk) {
      const std::size_t needed = std::max(chunks_[chunk]->size(), size_in(chunk, new_len));
      Handle& handle = chunks_[chunk];
      if (handle.use_count() == 1) {
        // Pairs with the release of the last other holder, whose reads must precede our writes.
        std::atomic_thread_fence(std::memory_order_acquire);
        reserve_room(*handle, needed);
      } else {
        auto copy = std::make_shared<Chunk>();
        reserve_room(*copy, needed);
        copy->assign(handle->begin(), handle->end());
        handle = std::move(copy);
      }
    }
    if (new_chunks > old_chunks) {
      // The write takes spares from the back: chunk `old_chunks + j` is the (j + 1)-th last.
      const std::size_t added = new_chunks - old_chunks;
      while (record.spare_.size() < added)
        record.spare_.insert(record.spare_.begin(), std::make_shared<Chunk>());
      for (std::size_t j = 0; j < added; ++j) {
        Chunk& spare = *record.spare_[record.spare_.size() - 1 - j];
        reserve_room(spare, size_in(old_chunks + j, new_len));
      }
    } else {
      record.dropped_.reserve(old_chunks - new_chunks);
    }
    chunks_.reserve(new_chunks);
  }

  // Keeps the first `index` elements and appends `tail`, after `prepare_tail`: allocates
  // nothing. The chunks it drops go to the record as they are.
  void write_tail(std::size_t index, std::span<const T> tail,
                  ChunkedTailRecord<T>& record) noexcept {
    const std::size_t first = index / CHUNK_SIZE;
    const std::size_t old_chunks = chunks_.size();
    const std::size_t new_len = index + tail.size();
    const std::size_t new_chunks = chunks_for(new_len);
    for (std::size_t chunk = new_chunks; chunk < old_chunks; ++chunk)
      record.dropped_.push_back(std::move(chunks_[chunk]));
    if (new_chunks < old_chunks)
      chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(new_chunks), chunks_.end());
    for (std::size_t chunk = old_chunks; chunk < new_chunks; ++chunk) {
      chunks_.push_back(std::move(record.spare_.back()));
      record.spare_.pop_back();
    }
    std::size_t taken = 0;
    for (std::size_t chunk = first; chunk < new_chunks; ++chunk) {
      Chunk& target = *chunks_[chunk];
      VX_ASSERT(chunks_[chunk].use_count() == 1);
      const std::size_t start = chunk == first ? index - first * CHUNK_SIZE : 0;
      const std::size_t count = std::min(CHUNK_SIZE - start, tail.size() - taken);
      VX_ASSERT(target.capacity() >= start + count);
      target.erase(target.begin() + static_cast<std::ptrdiff_t>(start), target.end());
      target.insert(target.end(), tail.begin() + static_cast<std::ptrdiff_t>(taken),
                    tail.begin() + static_cast<std::ptrdiff_t>(taken + count));
      taken += count;
    }
    len_ = new_len;
  }

  // Undoes the edit recorded in `record`: the chunks it added go back to the spares, the ones
  // it wrote take their old elements back (they have the room: `prepare_tail`), and the ones it
  // dropped return as they were. Allocates nothing.
  void restore_tail(ChunkedTailRecord<T>& record) noexcept {
    VX_ASSERT(record.state_ == ChunkedTailRecord<T>::State::Edited && len_ == record.new_len_);
    const std::size_t index = record.from_;
    const std::size_t first = index / CHUNK_SIZE;
    const std::size_t old_chunks = chunks_for(record.old_len_);
    const std::size_t new_chunks = chunks_.size();
    for (std::size_t chunk = new_chunks; chunk-- > old_chunks;) {
      chunks_.back()->clear();
      // The spares had room for these before the edit took them.
      VX_ASSERT(record.spare_.size() < record.spare_.capacity());
      record.spare_.push_back(std::move(chunks_.back()));
      chunks_.pop_back();
    }
    std::vector<T>& old = record.replaced_;
    std::size_t taken = 0;
    for (std::size_t chunk = first; chunk < std::min(old_chunks, new_chunks); ++chunk) {
      Chunk& target = *chunks_[chunk];
      VX_ASSERT(chunks_[chunk].use_count() == 1);
      const std::size_t start = chunk == first ? index - first * CHUNK_SIZE : 0;
      const std::size_t count = std::min(CHUNK_SIZE - start, old.size() - taken);
      VX_ASSERT(target.capacity() >= start + count);
      target.erase(target.begin() + static_cast<std::ptrdiff_t>(start), target.end());
      target.insert(
          target.end(), std::make_move_iterator(old.begin() + static_cast<std::ptrdiff_t>(taken)),
          std::make_move_iterator(old.begin() + static_cast<std::ptrdiff_t>(taken + count)));
      taken += count;
    }
    VX_ASSERT(chunks_.capacity() >= chunks_.size() + record.dropped_.size());
    for (Handle& dropped : record.dropped_) chunks_.push_back(std::move(dropped));
    record.dropped_.clear();
    len_ = record.old_len_;
  }

  // Copies chunk `index` first when another holder shares it; a failed copy changes nothing.
  Chunk& make_unique(std::size_t index) {
    Handle& handle = chunks_[index];
    if (handle.use_count() == 1) {
      // Pairs with the release of the last other holder, whose reads must precede our writes.
      std::atomic_thread_fence(std::memory_order_acquire);
      return *handle;
    }
    handle = copy_of(*handle);
    return *handle;
  }

  std::vector<Handle> chunks_;
  std::size_t len_ = 0;
};

namespace detail {
/// The recorded edits of a `Chunked`, for the library's own trials: each requires a record that
/// describes the sequence as it now is (or, for `replace_tail`, holds no edit), and stops the
/// program otherwise. Not for use outside the library.
struct ChunkedRecords {
  /// `replace_tail` recorded in `record`, which holds no edit: the chunks the sequence alone
  /// holds are edited in place, and `undo` or `set_aside` puts back what it replaced without
  /// allocating. Only std::bad_alloc propagates, and then nothing changed.
  template <typename T>
  static void replace_tail(Chunked<T>& sequence, std::size_t index,
                           std::type_identity_t<std::span<const T>> tail,
                           ChunkedTailRecord<T>& record) {
    sequence.replace_tail(index, tail, record);
  }
  /// Puts back what the recorded edit replaced; the record ends empty.
  template <typename T>
  static void undo(Chunked<T>& sequence, ChunkedTailRecord<T>& record) noexcept {
    sequence.undo(record);
  }
  /// Keeps the result of the recorded edit in the record, for `set_aside`.
  template <typename T>
  static void keep_replacement(const Chunked<T>& sequence, ChunkedTailRecord<T>& record) {
    sequence.keep_replacement(record);
  }
  /// Undoes the recorded edit after `keep_replacement`; `reapply` puts it back.
  template <typename T>
  static void set_aside(Chunked<T>& sequence, ChunkedTailRecord<T>& record) noexcept {
    sequence.set_aside(record);
  }
  /// Makes room for `reapply` of the edit set aside in the record.
  template <typename T>
  static void reserve_reapply(Chunked<T>& sequence, ChunkedTailRecord<T>& record) {
    sequence.reserve_reapply(record);
  }
  /// Puts back the edit set aside in the record, after `reserve_reapply`; the record ends empty.
  template <typename T>
  static void reapply(Chunked<T>& sequence, ChunkedTailRecord<T>& record) noexcept {
    sequence.reapply(record);
  }
};

/// The text `write` puts on a stream for `value`; keeps string streams out of the headers.
[[nodiscard]] std::string render_text(void (*write)(std::ostream&, const void*), const void* value);
}  // namespace detail

/// Debug rendering of a sequence whose elements print with `<<`.
template <typename T>
  requires requires(std::ostream& o, const T& v) { o << v; }
[[nodiscard]] std::string to_string(const Chunked<T>& sequence) {
  return detail::render_text(
      [](std::ostream& out, const void* value) { out << *static_cast<const Chunked<T>*>(value); },
      &sequence);
}

/// Debug rendering of a tail record.
template <typename T>
[[nodiscard]] std::string to_string(const ChunkedTailRecord<T>& record) {
  return detail::render_text(
      [](std::ostream& out, const void* value) {
        out << *static_cast<const ChunkedTailRecord<T>*>(value);
      },
      &record);
}

}  // namespace vessik_exchange
