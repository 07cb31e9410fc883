#include "llm/tokens/rank_table.h"

#include <algorithm>
#include <bit>

#include "platform/core/error.h"

namespace ploven::llm::tokens {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }
bool is_char3_lead(unsigned char b) { return (b & 0xF0) == 0xE0; }

// Sets `flag` in joins[] for every three-byte character (by index) whose bytes `from` to 3 are bytes[0, 3 - from).
void mark_suffix(std::vector<std::uint8_t>& joins, const unsigned char* bytes, std::size_t from, std::uint8_t flag) {
  std::uint32_t low = 0;
  for (std::size_t i = from; i < 3; ++i) low = low << 6 | (bytes[i - from] & 0x3Fu);
  const std::uint32_t free_bits = from == 1 ? 4 : 10;  // the lead's low bits, and the middle byte's
  for (std::uint32_t high = 0; high < (1u << free_bits); ++high) joins[high << (18 - 6 * from) | low] |= flag;
}

// Sets `flag` for every three-byte character that begins with bytes[0, length) (length 1 or 2).
void mark_prefix(std::vector<std::uint8_t>& joins, const unsigned char* bytes, std::size_t length, std::uint8_t flag) {
  std::uint32_t high = bytes[0] & 0x0Fu;
  if (length == 2) high = high << 6 | (bytes[1] & 0x3Fu);
  const std::uint32_t free_bits = length == 1 ? 12 : 6;
  for (std::uint32_t low = 0; low < (1u << free_bits); ++low) joins[high << free_bits | low] |= flag;
}

}  // namespace

RankTable::RankTable(const unsigned char* begin, const unsigned char* end) : pair_ranks_(65536, kNoRank), char3_ranks_(65536, kNoRank),
      filter_(std::size_t{1} << kFilterWordBits, 0), char3_joins_(65536, 0) {
  std::vector<std::uint32_t> pairs;
  RankTableHeader header;
  if (static_cast<std::size_t>(end - begin) < sizeof header) fatal("BPE rank table truncated");
  std::memcpy(&header, begin, sizeof header);
  const std::size_t slots_size = std::size_t{header.slot_count} * sizeof(std::uint64_t);
  if (header.magic != kRankTableMagic || (header.slot_count & (header.slot_count - 1)) != 0 ||
      static_cast<std::size_t>(end - begin) != sizeof header + slots_size + header.bytes_size) {
    fatal("BPE rank table malformed");
  }
  slots_ = reinterpret_cast<const std::uint64_t*>(begin + sizeof header);
  bytes_ = begin + sizeof header + slots_size;
  mask_ = header.slot_count - 1;
  token_count_ = header.token_count;
  for (std::size_t i = 0; i < header.slot_count; ++i) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) continue;
    const std::size_t length = (slot >> 24) & 0xFF;
    const unsigned char* token = bytes_ + (slot & 0xFFFFFF);
    const std::uint64_t hash = token_hash(token, length);
    filter_[hash >> (64 - kFilterWordBits)] |= filter_bits(hash);
    if (length == 3 && (token[0] & 0xF0) == 0xE0 && (token[1] & 0xC0) == 0x80 && (token[2] & 0xC0) == 0x80) {
      char3_ranks_[(token[0] & 0x0Fu) << 12 | (token[1] & 0x3Fu) << 6 | (token[2] & 0x3Fu)] =
          static_cast<Rank>((slot >> 32) - 1);
    }
    note_boundaries(token, length, pairs);
    if (length != 2) continue;
    pair_ranks_[static_cast<std::size_t>(token[0]) << 8 | token[1]] = static_cast<Rank>((slot >> 32) - 1);
  }
  finish_char3_joins(pairs);
}

// Every place in the token where a continuation byte is followed by the first byte of a three-byte
// character may be the boundary between two characters of a text: marks the characters that can stand on
// each side of it. Before the cut the token holds the whole character (three bytes or more) or its last
// one or two bytes (the token starts there); after it, the whole next character or its first bytes.
void RankTable::note_boundaries(const unsigned char* token, std::size_t length, std::vector<std::uint32_t>& pairs) {
  for (std::size_t cut = 1; cut < length; ++cut) {
    if (!is_continuation(token[cut - 1]) || !is_char3_lead(token[cut])) continue;
    const std::size_t after = std::min<std::size_t>(3, length - cut);
    const unsigned char* next = token + cut;
    if (after >= 2 && !is_continuation(next[1])) continue;
    if (after == 3 && !is_continuation(next[2])) continue;
    if (cut < 3) {
      if (cut == 2 && !is_continuation(token[0])) continue;
      mark_suffix(char3_joins_, token, 3 - cut, kTailGoesOn);
      if (after == 3) char3_joins_[char3_index(next)] |= kStartsAfterTail;
      else mark_prefix(char3_joins_, next, after, kStartsAfterTail);
      continue;
    }
    const unsigned char* whole = token + cut - 3;
    if (!is_char3(whole)) continue;
    char3_joins_[char3_index(whole)] |= kWholeGoesOn;
    if (after == 3) pairs.push_back(char3_index(whole) << 16 | char3_index(next));
    else mark_prefix(char3_joins_, next, after, kStartsAfterWhole);
  }
}

// The count of every three-byte character (its two byte pairs, then the whole), and the table of pairs.
void RankTable::finish_char3_joins(std::vector<std::uint32_t>& pairs) {
  for (std::uint32_t index = 0; index < 65536; ++index) {
    const unsigned char c[3] = {static_cast<unsigned char>(0xE0 | index >> 12),
                                static_cast<unsigned char>(0x80 | ((index >> 6) & 0x3F)),
                                static_cast<unsigned char>(0x80 | (index & 0x3F))};
    std::uint8_t count = 3;
    if (rank(c, 2) != kNoRank || rank(c + 1, 2) != kNoRank) count = char3_ranks_[index] != kNoRank ? 1 : 2;
    char3_joins_[index] |= count;
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  joined_pairs_.assign(std::bit_ceil(std::max<std::size_t>(16, 2 * pairs.size())), 0);
  joined_pairs_mask_ = joined_pairs_.size() - 1;
  for (const std::uint32_t key : pairs) {
    if (key == 0) continue;  // an empty slot already answers "may join" for it
    std::size_t i = pair_slot(key);
    while (joined_pairs_[i] != 0) i = (i + 1) & joined_pairs_mask_;
    joined_pairs_[i] = key;
  }
}

}  // namespace ploven::llm::tokens
