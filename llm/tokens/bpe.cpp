#include "llm/tokens/bpe.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/thread_owned.h"
#include "platform/runtime/fork.h"

namespace ploven::llm::tokens {

namespace {

// Short pieces: the parts in an array, the lowest pair found by a scan. Fastest below a few dozen bytes.
constexpr std::size_t kShortPiece = 64;
// Pieces longer than this (a run of one character, a long word of a script without spaces) are counted by
// the backtracking encoder below, whose memory is a bit per byte and a byte per token rather than the
// merge's 20 bytes per byte.
constexpr std::size_t kLongPiece = std::size_t{1} << 16;
// Two adjacent tokens, the largest input the pair check merges.
constexpr std::size_t kTokenPair = 2 * kMaxTokenLength;

// Merges [p, p + n) (n <= Capacity) by scanning for the lowest pair; returns the number of parts and leaves
// their starts in starts[0, parts] (starts[parts] == n).
template <std::size_t Capacity>
std::size_t merge_scan(const RankTable& ranks, const unsigned char* p, std::size_t n,
                       std::array<std::uint32_t, Capacity + 1>& starts) {
  // pair[i]: rank of part i joined with part i + 1.
  std::array<Rank, Capacity + 1> pair;
  std::size_t parts = n;
  for (std::size_t i = 0; i < n; ++i) starts[i] = static_cast<std::uint32_t>(i);
  starts[n] = static_cast<std::uint32_t>(n);
  for (std::size_t i = 0; i + 1 < n; ++i) pair[i] = ranks.rank(p + i, 2);
  pair[n - 1] = kNoRank;
  pair[n] = kNoRank;
  auto joined_rank = [&](std::size_t i) {
    // part i with part i + 1, once the two are parts i and i + 1 of the current list
    return i + 2 <= parts ? ranks.rank(p + starts[i], starts[i + 2] - starts[i]) : kNoRank;
  };
  for (;;) {
    Rank best = kNoRank;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < parts; ++i) {
      if (pair[i] < best) {
        best = pair[i];
        at = i;
      }
    }
    if (best == kNoRank) return parts;
    // Merge part at + 1 into part at.
    for (std::size_t i = at + 1; i < parts; ++i) {
      starts[i] = starts[i + 1];
      pair[i] = pair[i + 1];
    }
    --parts;
    starts[parts] = static_cast<std::uint32_t>(n);
    pair[at] = at + 1 < parts ? joined_rank(at) : kNoRank;
    if (at > 0) pair[at - 1] = joined_rank(at - 1);
  }
}

std::size_t merge_short(const RankTable& ranks, const unsigned char* p, std::size_t n) {
  std::array<std::uint32_t, kShortPiece + 1> starts;
  return merge_scan<kShortPiece>(ranks, p, n, starts);
}

}  // namespace

// Counts of short pieces, remembered per thread: prose repeats its words and phrases (in scripts without
// spaces a piece is a whole phrase), and a remembered count costs a hash and a comparison instead of a
// merge. A slot per hash value, the newest piece wins; about 1 MiB per counting thread.
struct RememberedCounts {
  static constexpr std::size_t kLongest = 46;  // bytes of a piece remembered; a slot is 64 bytes

  std::size_t count(const RankTable& ranks, const unsigned char* p, std::size_t n, std::uint64_t hash) {
    Slot& slot = slots_[hash & (kSlots - 1)];
    if (slot.hash == hash && slot.table == &ranks && slot.length == n && std::memcmp(slot.bytes, p, n) == 0) {
      return slot.count;
    }
    const std::size_t count = merge_short(ranks, p, n);
    slot.hash = hash;
    slot.table = &ranks;
    slot.length = static_cast<std::uint8_t>(n);
    slot.count = static_cast<std::uint8_t>(count);
    std::memcpy(slot.bytes, p, n);
    return count;
  }

 private:
  static constexpr std::size_t kSlots = std::size_t{1} << 14;
  struct Slot {
    std::uint64_t hash = 0;
    const RankTable* table = nullptr;
    std::uint8_t length = 0;
    std::uint8_t count = 0;
    unsigned char bytes[kLongest];
  };
  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
};

// The counts of the most recent short pieces of one vocabulary, per thread, in front of its rank table:
// the words of prose repeat (a few thousand make most of any English text), and a table this small stays
// in the core's own cache, where each lookup in the rank table (a filter, a slot and the token's bytes)
// would miss it. A slot per hash value, the newest piece wins; 1 MiB per counting thread and vocabulary.
struct RecentPieces {
  static constexpr std::size_t kLongest = 24;  // bytes of a piece kept; a slot is 32 bytes
  static constexpr std::size_t kSlots = std::size_t{1} << 15;
  struct Slot {
    unsigned char bytes[kLongest];
    std::uint8_t length = 0;  // 0: empty (the pieces kept have three bytes or more)
    std::uint8_t count = 0;
  };

  const RankTable* table = nullptr;
  std::unique_ptr<Slot[]> slots;  // made when the cache is first given a vocabulary

  /// Whether the `n` bytes at `a` and at `b` are the same (3 <= n <= kLongest), with loads that may
  /// overlap and never reach past either end.
  static bool same(const unsigned char* a, const unsigned char* b, std::size_t n) noexcept {
    const auto word = [](const unsigned char* at) {
      std::uint64_t value;
      std::memcpy(&value, at, 8);
      return value;
    };
    if (n >= 8) {
      std::uint64_t differ = (word(a) ^ word(b)) | (word(a + n - 8) ^ word(b + n - 8));
      if (n > 16) differ |= word(a + 8) ^ word(b + 8);
      return differ == 0;
    }
    std::uint32_t a_head, b_head, a_tail, b_tail;
    if (n >= 4) {
      std::memcpy(&a_head, a, 4);
      std::memcpy(&b_head, b, 4);
      std::memcpy(&a_tail, a + n - 4, 4);
      std::memcpy(&b_tail, b + n - 4, 4);
      return ((a_head ^ b_head) | (a_tail ^ b_tail)) == 0;
    }
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
  }
};

namespace {

// The thread's caches of recent pieces: one per vocabulary, for the last few used on the thread.
RecentPieces& recent_pieces_of(const RankTable& ranks) {
  constinit thread_local threads::ThreadOwned<std::array<RecentPieces, 4>> owned;
  constinit thread_local std::size_t next_victim = 0;
  std::array<RecentPieces, 4>& caches = owned.get();
  for (RecentPieces& cache : caches) {
    if (cache.table == &ranks) return cache;
  }
  RecentPieces& cache = caches[next_victim];
  next_victim = (next_victim + 1) % caches.size();
  if (!cache.slots) {
    cache.slots = std::make_unique<RecentPieces::Slot[]>(RecentPieces::kSlots);
  } else {
    std::fill_n(cache.slots.get(), RecentPieces::kSlots, RecentPieces::Slot{});
  }
  cache.table = &ranks;
  return cache;
}

RememberedCounts& remembered_counts() {
  constinit thread_local threads::ThreadOwned<RememberedCounts> remembered;
  return remembered.get();
}

// The long-piece merge's lists, reused per thread: long pieces are common in text without spaces, and
// allocating per piece shows.
struct LongMergeScratch {
  std::vector<std::uint32_t> next;
  std::vector<std::uint32_t> prev;
  std::vector<Rank> pair;
  std::vector<std::uint64_t> heap;
};

// Long pieces: parts in a linked list, candidate pairs in a heap ordered by (rank, position) so that ties
// go to the leftmost pair exactly as the scan does. Entries made stale by a merge are skipped when popped.
std::size_t merge_long(const RankTable& ranks, const unsigned char* p, std::size_t n) {
  constexpr std::uint32_t kEnd = 0xFFFFFFFF;
  using Entry = std::uint64_t;  // rank << 32 | start: ordered by rank, then position
  constinit thread_local threads::ThreadOwned<LongMergeScratch> owned;
  LongMergeScratch& scratch = owned.get();
  auto& next = scratch.next;
  auto& prev = scratch.prev;
  auto& pair = scratch.pair;
  auto& heap = scratch.heap;
  next.resize(n);
  prev.resize(n);
  pair.assign(n, kNoRank);
  heap.clear();
  for (std::uint32_t i = 0; i < n; ++i) {
    next[i] = i + 1 < n ? i + 1 : kEnd;
    prev[i] = i > 0 ? i - 1 : kEnd;
  }
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    pair[i] = ranks.rank(p + i, 2);
    if (pair[i] != kNoRank) heap.push_back(static_cast<Entry>(pair[i]) << 32 | i);
  }
  auto greater = std::greater<Entry>();
  std::make_heap(heap.begin(), heap.end(), greater);
  auto end_of = [&](std::uint32_t part) { return part == kEnd ? static_cast<std::uint32_t>(n) : part; };
  auto refresh = [&](std::uint32_t i) {
    // the rank of part i joined with the part after it
    const std::uint32_t j = next[i];
    pair[i] = j == kEnd ? kNoRank : ranks.rank(p + i, end_of(next[j]) - i);
    if (pair[i] != kNoRank) {
      heap.push_back(static_cast<Entry>(pair[i]) << 32 | i);
      std::push_heap(heap.begin(), heap.end(), greater);
    }
  };
  std::size_t parts = n;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), greater);
    const Entry top = heap.back();
    heap.pop_back();
    const auto i = static_cast<std::uint32_t>(top);
    const auto rank = static_cast<Rank>(top >> 32);
    if (pair[i] != rank) continue;  // stale: the part was merged away or its neighbour changed
    const std::uint32_t j = next[i];
    next[i] = next[j];
    if (next[j] != kEnd) prev[next[j]] = i;
    pair[j] = kNoRank;
    --parts;
    refresh(i);
    if (prev[i] != kEnd) refresh(prev[i]);
  }
  return parts;
}

// What the backtracking counter needs beyond the ranks, made once per vocabulary: which tokens their own
// bytes encode to (only these can appear in an encoding), and the longest token that starts with each
// two bytes (so that the search for the longest token at a position starts close to it).
class LongPieceTables {
 public:
  explicit LongPieceTables(const RankTable& ranks)
      : self_encoding_(ranks.token_count(), false), longest_from_pair_(65536, 1) {
    ranks.for_each_token([&](const unsigned char* bytes, std::size_t length, Rank rank) {
      if (rank >= self_encoding_.size()) fatal("BPE ranks are not consecutive");
      self_encoding_[rank] = length == 1 || (length <= kShortPiece ? merge_short(ranks, bytes, length)
                                                                   : merge_long(ranks, bytes, length)) == 1;
      if (length >= 2 && self_encoding_[rank]) {
        auto& longest = longest_from_pair_[static_cast<std::size_t>(bytes[0]) << 8 | bytes[1]];
        longest = std::max(longest, static_cast<std::uint8_t>(length));
      }
    });
  }

  bool self_encoding(Rank rank) const noexcept { return rank < self_encoding_.size() && self_encoding_[rank]; }
  /// The longest token the bytes at p (at least two) can start: 1 when none of two bytes or more.
  std::size_t longest_from(const unsigned char* p) const noexcept {
    return longest_from_pair_[static_cast<std::size_t>(p[0]) << 8 | p[1]];
  }

  /// The tables of one vocabulary, made on first use.
  static const LongPieceTables& of(const RankTable& ranks) {
    Made& made = made_tables();
    std::lock_guard lock(made.mutex);
    auto& table = made.tables[&ranks];
    if (!table) table = std::make_unique<LongPieceTables>(ranks);
    return *table;
  }

  /// Makes the table of tables and holds its lock across each fork (platform/runtime/fork.h): counts
  /// make the tables off the interpreter lock, on any thread. A fork waits out a table being built.
  static bool made_at_load() noexcept {
    rt::hold_lock_across_fork(made_tables().mutex);
    return true;
  }

 private:
  struct Made {
    std::mutex mutex;
    std::map<const RankTable*, std::unique_ptr<LongPieceTables>> tables;
  };
  static Made& made_tables() {
    static auto* const made = new Made();  // never destroyed: counts may run as the process exits
    return *made;
  }

  std::vector<bool> self_encoding_;
  std::vector<std::uint8_t> longest_from_pair_;
};

[[maybe_unused]] const bool long_piece_tables_made_at_load = LongPieceTables::made_at_load();

// Long pieces without the merge's memory. The encoding BPE gives a text is the one split into tokens in
// which every two adjacent tokens are "compatible" (the pair's bytes encode to exactly that pair), and
// there is only one such split. So: take at each position the longest token that is compatible with the
// previous one, trying shorter ones in turn, and step back a token when none fits; a position from which
// no split goes on is remembered, so that no path through it is tried twice.
class BacktrackingCounter {
 public:
  BacktrackingCounter(const RankTable& ranks, const unsigned char* p, std::size_t n)
      : ranks_(ranks), tables_(LongPieceTables::of(ranks)), p_(p), n_(n), dead_end_(n + 1, false) {}

  std::size_t count() {
    std::size_t at = 0;
    std::size_t below = n_ + 1;  // try tokens at `at` shorter than this
    while (at < n_) {
      const std::size_t length = fitting_token(at, below);
      if (length != 0) {
        lengths_.push_back(static_cast<std::uint8_t>(length));
        at += length;
        below = n_ + 1;
        continue;
      }
      dead_end_[at] = true;
      if (lengths_.empty()) fatal("BPE found no split of a piece");  // single bytes always fit
      below = lengths_.back();
      lengths_.pop_back();
      at -= below;
    }
    return lengths_.size();
  }

 private:
  // The longest token at `at` shorter than `below` that can follow the last token, or 0.
  std::size_t fitting_token(std::size_t at, std::size_t below) const {
    const std::size_t longest = n_ - at >= 2 ? tables_.longest_from(p_ + at) : 1;
    for (std::size_t length = std::min({below - 1, longest, n_ - at}); length > 0; --length) {
      if (dead_end_[at + length]) continue;
      if (length > 1 && !tables_.self_encoding(ranks_.rank(p_ + at, length))) continue;
      if (lengths_.empty() || compatible(at - lengths_.back(), lengths_.back(), length)) return length;
    }
    return 0;
  }

  // Whether the token [start, start + first) followed by one of `second` bytes encode to exactly those two.
  bool compatible(std::size_t start, std::size_t first, std::size_t second) const {
    std::array<std::uint32_t, kTokenPair + 1> starts;
    return merge_scan<kTokenPair>(ranks_, p_ + start, first + second, starts) == 2 && starts[1] == first;
  }

  const RankTable& ranks_;
  const LongPieceTables& tables_;
  const unsigned char* p_;
  std::size_t n_;
  std::vector<bool> dead_end_;         // positions from which no split of the rest goes on
  std::vector<std::uint8_t> lengths_;  // the tokens taken so far
};

}  // namespace

PieceCounter::PieceCounter(const RankTable& ranks)
    : ranks_(ranks), recent_(recent_pieces_of(ranks)), remembered_(remembered_counts()) {}

std::size_t PieceCounter::count(const unsigned char* p, std::size_t n) {
  if (n >= 6 && (is_char3(p) || is_char3(p + 1))) return count_split(p, n);
  return count_part(p, n);
}

// A piece of three-byte characters (most CJK text, maybe after one character of a single byte), cut where
// no token crosses from one character into the next: BPE never merges there, so each part encodes alone.
// Most parts are a single character, whose count is looked up.
std::size_t PieceCounter::count_split(const unsigned char* p, std::size_t n) {
  const Char3Joins& joins = this->joins();
  std::size_t total = 0;
  std::size_t start = 0;
  std::size_t at = is_char3(p) ? 0 : 1;  // a three-byte character; the part so far ends with it
  for (; at + 6 <= n && is_char3(p + at + 3); at += 3) {
    if (joins.may_join(p + at)) continue;
    total += count_part(p + start, at + 3 - start);
    start = at + 3;
  }
  return total + count_part(p + start, n - start);
}

std::size_t PieceCounter::count_part(const unsigned char* p, std::size_t n) {
  if (n == 1) return 1;
  if (n == 2) return ranks_.rank(p, 2) != kNoRank ? 1 : 2;  // every single byte is a token
  if (n == 3 && is_char3(p)) return joins().count(p);
  if (n <= RecentPieces::kLongest) {
    const std::uint64_t hash = token_hash(p, n);
    RecentPieces::Slot& slot = recent_.slots[(hash >> 20) & (RecentPieces::kSlots - 1)];
    if (slot.length == n && RecentPieces::same(slot.bytes, p, n)) return slot.count;
    const std::size_t count = ranks_.rank_hashed(p, n, hash) != kNoRank ? 1 : remembered_.count(ranks_, p, n, hash);
    std::memcpy(slot.bytes, p, n);
    slot.length = static_cast<std::uint8_t>(n);
    slot.count = static_cast<std::uint8_t>(count);
    return count;
  }
  if (ranks_.rank(p, n) != kNoRank) return 1;
  if (n <= RememberedCounts::kLongest) return remembered_.count(ranks_, p, n, token_hash(p, n));
  if (n <= kShortPiece) return merge_short(ranks_, p, n);
  if (n <= kLongPiece) return merge_long(ranks_, p, n);
  return BacktrackingCounter(ranks_, p, n).count();
}

std::size_t bpe_token_count(const RankTable& ranks, const unsigned char* p, std::size_t n) {
  return PieceCounter(ranks).count(p, n);
}

std::size_t bpe_token_count_backtracking(const RankTable& ranks, const unsigned char* p, std::size_t n) {
  return BacktrackingCounter(ranks, p, n).count();
}

std::size_t bpe_token_count_merging(const RankTable& ranks, const unsigned char* p, std::size_t n) {
  return n <= kShortPiece ? merge_short(ranks, p, n) : merge_long(ranks, p, n);
}

}  // namespace ploven::llm::tokens
