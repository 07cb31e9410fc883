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

  /// Whether the three bytes at p are one three-byte UTF-8 character (the script of most CJK text).
  static bool is_char3(const unsigned char* p) noexcept {
    return (p[0] & 0xF0) == 0xE0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80;
  }
  /// The number of tokens BPE encodes the one three-byte character at p to (1 to 3).
  std::size_t char3_count(const unsigned char* p) const noexcept { return char3_joins_[char3_index(p)] & kCountBits; }
  /// For the three-byte characters at p and p + 3: false when no token holds bytes of both, so that BPE never
  /// merges across the boundary between them and the text on each side encodes on its own. True when some
  /// token may (the test errs on that side: a few boundaries no token crosses answer true).
  bool may_join(const unsigned char* p) const noexcept {
    const std::uint8_t left = char3_joins_[char3_index(p)];
    const std::uint8_t right = char3_joins_[char3_index(p + 3)];
    if ((left & kTailGoesOn) && (right & kStartsAfterTail)) return true;
    if (!(left & kWholeGoesOn)) return false;
    return (right & kStartsAfterWhole) || joined_pair(char3_index(p) << 16 | char3_index(p + 3));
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

  static std::uint32_t char3_index(const unsigned char* p) noexcept {
    return (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
  }

  // How tokens cross the boundaries between three-byte characters, per character (by char3_index): the
  // character's count in the low bits, then where a token cut at a boundary (a continuation byte, then the
  // first byte of a three-byte character) may meet it.
  static constexpr std::uint8_t kCountBits = 3;
  static constexpr std::uint8_t kWholeGoesOn = 4;        // a token holds the whole character, then goes on
  static constexpr std::uint8_t kTailGoesOn = 8;         // a token starts in its last bytes and goes on
  static constexpr std::uint8_t kStartsAfterWhole = 16;  // a token that holds a whole character before the cut
                                                         // ends in this one's first bytes
  static constexpr std::uint8_t kStartsAfterTail = 32;   // a token that starts in a character's last bytes
                                                         // goes on into this one
  void note_boundaries(const unsigned char* token, std::size_t length, std::vector<std::uint32_t>& pairs);
  void finish_char3_joins(std::vector<std::uint32_t>& pairs);
  bool joined_pair(std::uint32_t key) const noexcept {
    for (std::size_t i = pair_slot(key);; i = (i + 1) & joined_pairs_mask_) {
      if (joined_pairs_[i] == key) return true;
      if (joined_pairs_[i] == 0) return false;
    }
  }
  std::size_t pair_slot(std::uint32_t key) const noexcept {
    return (std::uint64_t{key} * 0x9E3779B97F4A7C15ull >> 32) & joined_pairs_mask_;
  }

  const std::uint64_t* slots_;
  const unsigned char* bytes_;
  std::size_t mask_;
  std::size_t token_count_;
  std::vector<Rank> pair_ranks_;  // every two-byte token, indexed by its bytes: the most frequent lookup
  std::vector<Rank> char3_ranks_;  // every token that is one three-byte UTF-8 character (most CJK text)
  std::vector<std::uint64_t> filter_;  // the bits of every token
  std::vector<std::uint8_t> char3_joins_;
  // The pairs of three-byte characters some token holds whole across their boundary (char3_index of the
  // first << 16 | of the second; 0, which no character pair gives, marks an empty slot).
  std::vector<std::uint32_t> joined_pairs_;
  std::size_t joined_pairs_mask_ = 0;
};

}  // namespace ploven::llm::tokens
