#include "llm/tokens/char3_joins.h"

#include <algorithm>
#include <bit>

namespace ploven::llm::tokens {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }
bool is_char3_lead(unsigned char b) { return (b & 0xF0) == 0xE0; }

}  // namespace

Char3Joins::Char3Joins(const RankTable& ranks) : chars_(65536, 0) {
  std::vector<std::uint32_t> pairs;
  ranks.for_each_token([&](const unsigned char* bytes, std::size_t length, Rank) {
    note_boundaries(bytes, length, pairs);
  });
  pairs_.assign(std::bit_ceil(std::max<std::size_t>(16, 2 * pairs.size())), 0);
  for (const std::uint32_t key : pairs) add_pair(key);
  count_chars(ranks);
}

// Every place in the token where a continuation byte is followed by the first byte of a three-byte
// character may be the boundary between two characters of a text: marks the characters that can stand on
// each side of it. Before the cut the token holds the whole character or its last one or two bytes (the
// token starts there); after it, the whole next character or its first one or two bytes. Pairs of whole
// characters go to `pairs`.
void Char3Joins::note_boundaries(const unsigned char* token, std::size_t length, std::vector<std::uint32_t>& pairs) {
  for (std::size_t cut = 1; cut < length; ++cut) {
    if (!is_continuation(token[cut - 1]) || !is_char3_lead(token[cut])) continue;
    const unsigned char* next = token + cut;
    const std::size_t after = std::min<std::size_t>(3, length - cut);
    if ((after >= 2 && !is_continuation(next[1])) || (after == 3 && !is_continuation(next[2]))) continue;
    if (cut < 3) {
      if (cut == 2 && !is_continuation(token[0])) continue;
      mark_ending(token, cut, kTailGoesOn);
      if (after == 3) chars_[char3_index(next)] |= kStartsAfterTail;
      else mark_beginning(next, after, kStartsAfterTail);
    } else if (is_char3(next - 3)) {
      chars_[char3_index(next - 3)] |= kWholeGoesOn;
      if (after == 3) pairs.push_back(char3_index(next - 3) << 16 | char3_index(next));
      else mark_beginning(next, after, kStartsAfterWhole);
    }
  }
}

// Sets `flag` for every character whose last `length` bytes (1 or 2) are bytes[0, length).
void Char3Joins::mark_ending(const unsigned char* bytes, std::size_t length, std::uint8_t flag) {
  const std::uint32_t low = length == 1 ? bytes[0] & 0x3Fu : (bytes[0] & 0x3Fu) << 6 | (bytes[1] & 0x3Fu);
  const std::uint32_t low_bits = 6 * static_cast<std::uint32_t>(length);
  for (std::uint32_t high = 0; high < (1u << (16 - low_bits)); ++high) chars_[high << low_bits | low] |= flag;
}

// Sets `flag` for every character whose first `length` bytes (1 or 2) are bytes[0, length).
void Char3Joins::mark_beginning(const unsigned char* bytes, std::size_t length, std::uint8_t flag) {
  const std::uint32_t high = length == 1 ? bytes[0] & 0x0Fu : (bytes[0] & 0x0Fu) << 6 | (bytes[1] & 0x3Fu);
  const std::uint32_t low_bits = length == 1 ? 12 : 6;
  for (std::uint32_t low = 0; low < (1u << low_bits); ++low) chars_[high << low_bits | low] |= flag;
}

void Char3Joins::add_pair(std::uint32_t key) {
  if (key == 0) return;  // an empty slot already answers "may join" for it
  std::size_t i = slot_of(key);
  while (pairs_[i] != 0 && pairs_[i] != key) i = (i + 1) & (pairs_.size() - 1);
  pairs_[i] = key;
}

// The count of each character alone: none of its two byte pairs a token, three; else two, or one when the
// character itself is a token.
void Char3Joins::count_chars(const RankTable& ranks) {
  for (std::uint32_t i = 0; i < 65536; ++i) {
    const unsigned char c[3] = {static_cast<unsigned char>(0xE0 | i >> 12), static_cast<unsigned char>(0x80 | ((i >> 6) & 0x3F)),
                                static_cast<unsigned char>(0x80 | (i & 0x3F))};
    std::uint8_t count = 3;
    if (ranks.rank(c, 2) != kNoRank || ranks.rank(c + 1, 2) != kNoRank) count = ranks.rank(c, 3) != kNoRank ? 1 : 2;
    chars_[i] |= count;
  }
}

}  // namespace ploven::llm::tokens
