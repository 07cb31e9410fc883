#pragma once
// A BPE rank table: token bytes to rank, over a table the build laid out (bpe_hash.h). Immutable;
// thread-safe; a view over static data.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "llm/tokens/bpe_hash.h"

namespace ploven::llm::tokens {

using Rank = std::uint32_t;
inline constexpr Rank kNoRank = std::numeric_limits<Rank>::max();

class Char3Joins;

/// Whether the three bytes at p are one three-byte UTF-8 character (the script of most CJK text).
inline bool is_char3(const unsigned char* p) noexcept {
  return (p[0] & 0xF0) == 0xE0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80;
}
/// The 16 bits that tell the three-byte character at p from the others: an index into a table of 65536.
inline std::uint32_t char3_index(const unsigned char* p) noexcept {
  return (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
}

/// Looks up the rank of a byte string in one encoding's vocabulary.
class RankTable {
 public:
  /// Over a generated table [begin, end); a malformed table is a broken build and ends the process.
  RankTable(const unsigned char* begin, const unsigned char* end);
  ~RankTable();
  RankTable(const RankTable&) = delete;
  RankTable& operator=(const RankTable&) = delete;

  /// The rank of bytes [p, p + n), or kNoRank when they are not a token. n >= 1.
  Rank rank(const unsigned char* p, std::size_t n) const noexcept {
    if (n == 2) return pair_ranks_[static_cast<std::size_t>(p[0]) << 8 | p[1]];
    if (n == 3 && is_char3(p)) return char3_ranks_[char3_index(p)];
    if (n > kMaxTokenLength) return kNoRank;
    return rank_hashed(p, n, token_hash(p, n));
  }

  /// `rank` of bytes of three or more that are not one three-byte character, given their `token_hash`.
  Rank rank_hashed(const unsigned char* p, std::size_t n, std::uint64_t hash) const noexcept {
    if (n > kMaxTokenLength) return kNoRank;
    // Most longer strings looked up while merging are not tokens: a filter small enough to stay in cache
    // turns most of them away before the large table is touched.
    const std::uint64_t bits = filter_bits(hash);
    if ((filter_[hash >> (64 - kFilterWordBits)] & bits) != bits) return kNoRank;
    return probe(p, n, hash);
  }

  std::size_t token_count() const noexcept { return token_count_; }

  /// Where tokens of this vocabulary cross between three-byte characters: made on first use (CJK text), as
  /// most texts never need it.
  const Char3Joins& char3_joins() const {
    if (const Char3Joins* joins = char3_joins_.load(std::memory_order_acquire)) return *joins;
    return make_char3_joins();
  }

  /// Calls `visit(bytes, length, rank)` for every token, in no particular order.
  template <class Visit>
  void for_each_token(Visit visit) const {
    for (std::size_t i = 0; i <= mask_; ++i) {
      const std::uint64_t slot = slots_[i];
      if (slot != 0) visit(bytes_ + (slot & 0xFFFFFF), (slot >> 24) & 0xFF, static_cast<Rank>((slot >> 32) - 1));
    }
  }

 private:
  // A blocked Bloom filter: one 64-bit word per hash, two bits set in it (bits of the hash that the
  // table's slot index does not use).
  static constexpr unsigned kFilterWordBits = 15;
  static std::uint64_t filter_bits(std::uint64_t hash) noexcept {
    return std::uint64_t{1} << ((hash >> 24) & 63) | std::uint64_t{1} << ((hash >> 30) & 63);
  }

  Rank probe(const unsigned char* p, std::size_t n, std::uint64_t hash) const noexcept {
    std::size_t index = hash & mask_;
    for (;;) {
      const std::uint64_t slot = slots_[index];
      if (slot == 0) return kNoRank;
      if (((slot >> 24) & 0xFF) == n && same_bytes(bytes_ + (slot & 0xFFFFFF), p, n)) {
        return static_cast<Rank>((slot >> 32) - 1);
      }
      index = (index + 1) & mask_;
    }
  }

  static bool same_bytes(const unsigned char* a, const unsigned char* b, std::size_t n) noexcept {
    if (n <= 8) return load_tail8(a, n) == load_tail8(b, n);
    return std::memcmp(a, b, n) == 0;
  }
  // 1 to 8 bytes as a word that differs whenever the bytes do (the length is compared separately).
  static std::uint64_t load_tail8(const unsigned char* p, std::size_t n) noexcept {
    if (n == 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      return word;
    }
    if (n >= 4) {
      std::uint32_t lo;
      std::uint32_t hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      return lo | static_cast<std::uint64_t>(hi) << 32;
    }
    return p[0] | static_cast<std::uint64_t>(p[n >> 1]) << 8 | static_cast<std::uint64_t>(p[n - 1]) << 16;
  }

  const Char3Joins& make_char3_joins() const;

  const std::uint64_t* slots_;
  const unsigned char* bytes_;
  std::size_t mask_;
  std::size_t token_count_;
  std::vector<Rank> pair_ranks_;  // every two-byte token, indexed by its bytes: the most frequent lookup
  std::vector<Rank> char3_ranks_;  // every token that is one three-byte UTF-8 character (most CJK text)
  std::vector<std::uint64_t> filter_;  // the bits of every token
  mutable std::atomic<const Char3Joins*> char3_joins_{nullptr};
};

}  // namespace ploven::llm::tokens
