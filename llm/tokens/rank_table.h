#pragma once
// A BPE rank table: token bytes to rank, over a table the build laid out (bpe_hash.h). Immutable;
// thread-safe; a view over static data.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "llm/tokens/bpe_hash.h"

namespace ploven::llm::tokens {

using Rank = std::uint32_t;
inline constexpr Rank kNoRank = std::numeric_limits<Rank>::max();

/// Looks up the rank of a byte string in one encoding's vocabulary.
class RankTable {
 public:
  /// Over a generated table [begin, end); a malformed table is a broken build and ends the process.
  RankTable(const unsigned char* begin, const unsigned char* end);

  /// The rank of bytes [p, p + n), or kNoRank when they are not a token. n >= 1.
  Rank rank(const unsigned char* p, std::size_t n) const noexcept {
    if (n == 2) return pair_ranks_[static_cast<std::size_t>(p[0]) << 8 | p[1]];
    if (n > kMaxTokenLength) return kNoRank;
    std::size_t index = token_hash(p, n) & mask_;
    for (;;) {
      const std::uint64_t slot = slots_[index];
      if (slot == 0) return kNoRank;
      if (((slot >> 24) & 0xFF) == n && std::memcmp(bytes_ + (slot & 0xFFFFFF), p, n) == 0) {
        return static_cast<Rank>((slot >> 32) - 1);
      }
      index = (index + 1) & mask_;
    }
  }

  std::size_t token_count() const noexcept { return token_count_; }

 private:
  const std::uint64_t* slots_;
  const unsigned char* bytes_;
  std::size_t mask_;
  std::size_t token_count_;
  std::vector<Rank> pair_ranks_;  // every two-byte token, indexed by its bytes: the most frequent lookup
};

}  // namespace ploven::llm::tokens
