#pragma once
// Where BPE can merge across the boundary between two three-byte UTF-8 characters (the script of most CJK
// text), from what a vocabulary's tokens hold: where no token holds bytes of both characters, the text on
// each side encodes on its own, so a long piece of such characters can be counted in parts. Also the count
// of every three-byte character alone. Made once per vocabulary (RankTable::char3_joins); immutable.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "llm/tokens/rank_table.h"

namespace ploven::llm::tokens {

class Char3Joins {
 public:
  explicit Char3Joins(const RankTable& ranks);

  /// The number of tokens the one three-byte character at p encodes to (1 to 3).
  std::size_t count(const unsigned char* p) const noexcept { return chars_[char3_index(p)] & kCountBits; }

  /// For the three-byte characters at p and p + 3: false when no token holds bytes of both, so that BPE
  /// never merges across the boundary between them. True when some token may (the test errs on that side:
  /// a few boundaries that no token crosses answer true).
  bool may_join(const unsigned char* p) const noexcept {
    const std::uint32_t first = char3_index(p);
    const std::uint32_t second = char3_index(p + 3);
    if ((chars_[first] & kTailGoesOn) && (chars_[second] & kStartsAfterTail)) return true;
    if (!(chars_[first] & kWholeGoesOn)) return false;
    return (chars_[second] & kStartsAfterWhole) || joined_pair(first << 16 | second);
  }

 private:
  // Per character (by index): its count in the low bits, then how a token cut at a boundary (a
  // continuation byte, then the first byte of a three-byte character) may meet it.
  static constexpr std::uint8_t kCountBits = 3;
  static constexpr std::uint8_t kWholeGoesOn = 4;        // a token holds all of it, then goes on
  static constexpr std::uint8_t kTailGoesOn = 8;         // a token starts in its last bytes and goes on
  static constexpr std::uint8_t kStartsAfterWhole = 16;  // a token that holds a whole character before the
                                                         // cut ends in this one's first bytes
  static constexpr std::uint8_t kStartsAfterTail = 32;   // a token that starts in a character's last bytes
                                                         // goes on into this one

  void note_boundaries(const unsigned char* token, std::size_t length, std::vector<std::uint32_t>& pairs);
  void mark_ending(const unsigned char* bytes, std::size_t length, std::uint8_t flag);
  void mark_beginning(const unsigned char* bytes, std::size_t length, std::uint8_t flag);
  void add_pair(std::uint32_t key);
  void count_chars(const RankTable& ranks);

  std::size_t slot_of(std::uint32_t key) const noexcept {
    return (std::uint64_t{key} * 0x9E3779B97F4A7C15ull >> 32) & (pairs_.size() - 1);
  }
  bool joined_pair(std::uint32_t key) const noexcept {
    for (std::size_t i = slot_of(key);; i = (i + 1) & (pairs_.size() - 1)) {
      if (pairs_[i] == key || pairs_[i] == 0) return pairs_[i] == key;
    }
  }

  std::vector<std::uint8_t> chars_;
  // The pairs of characters some token holds whole across their boundary (index of the first << 16 | of
  // the second), open addressing; 0 marks an empty slot (only an overlong form has index 0).
  std::vector<std::uint32_t> pairs_;
};

}  // namespace ploven::llm::tokens
