#include "llm/tokens/bpe.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <queue>
#include <vector>

namespace ploven::llm::tokens {

namespace {

// Short pieces: the parts in an array, the lowest pair found by a scan. Fastest below a few dozen bytes.
constexpr std::size_t kShortPiece = 64;

std::size_t merge_short(const RankTable& ranks, const unsigned char* p, std::size_t n) {
  // starts[i]: where part i begins; pair[i]: rank of part i joined with part i + 1.
  std::array<std::uint32_t, kShortPiece + 1> starts;
  std::array<Rank, kShortPiece + 1> pair;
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

// Long pieces: parts in a linked list, candidate pairs in a heap ordered by (rank, position) so that ties
// go to the leftmost pair exactly as the scan does. Entries made stale by a merge are skipped when popped.
std::size_t merge_long(const RankTable& ranks, const unsigned char* p, std::size_t n) {
  constexpr std::uint32_t kEnd = 0xFFFFFFFF;
  using Entry = std::uint64_t;  // rank << 32 | start: ordered by rank, then position
  // Reused per thread: long pieces are common in text without spaces, and allocating per piece shows.
  thread_local struct {
    std::vector<std::uint32_t> next;
    std::vector<std::uint32_t> prev;
    std::vector<Rank> pair;
    std::vector<Entry> heap;
  } scratch;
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

}  // namespace

std::size_t bpe_token_count(const RankTable& ranks, const unsigned char* p, std::size_t n) {
  if (n == 1) return 1;
  if (ranks.rank(p, n) != kNoRank) return 1;
  return n <= kShortPiece ? merge_short(ranks, p, n) : merge_long(ranks, p, n);
}

}  // namespace ploven::llm::tokens
