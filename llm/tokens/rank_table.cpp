/*
 * Checks a generated rank table and derives the in-memory indexes that lookups try before the
 * hashed slots. The slots and token bytes stay where they are, so the caller's range must outlive
 * the object. A single pass over the slots fills the indexes; the character joins wait for their
 * first use and are owned here.
 */
#include "llm/tokens/rank_table.h"

#include <mutex>

#include "llm/tokens/char3_joins.h"
#include "platform/core/error.h"

namespace ploven::llm::tokens {

RankTable::RankTable(const unsigned char* begin, const unsigned char* end) : pair_ranks_(65536, kNoRank), char3_ranks_(65536, kNoRank),
      filter_(std::size_t{1} << kFilterWordBits, 0) {
  RankTableHeader header;
  if (static_cast<std::size_t>(end - begin) < sizeof header) fatal("BPE rank table truncated");
  std::memcpy(&header, begin, sizeof header);
  const std::size_t slots_size = std::size_t{header.slot_count} * sizeof(std::uint64_t);
  // Probing wraps with `mask_`, which works only for a power-of-two slot count.
  if (header.magic != kRankTableMagic || (header.slot_count & (header.slot_count - 1)) != 0 ||
      static_cast<std::size_t>(end - begin) != sizeof header + slots_size + header.bytes_size) {
    fatal("BPE rank table malformed");
  }
  slots_ = reinterpret_cast<const std::uint64_t*>(begin + sizeof header);
  bytes_ = begin + sizeof header + slots_size;
  mask_ = header.slot_count - 1;
  token_count_ = header.token_count;
  for (std::size_t i = 0; i < header.slot_count; ++i) {
    // A slot packs rank + 1, length and byte offset: rank 5, length 3, offset 16 is 6 << 32 | 3 <<
    // 24 | 16. The added one keeps rank 0 distinct from an empty slot.
    const std::uint64_t slot = slots_[i];
    if (slot == 0) continue;
    const std::size_t length = (slot >> 24) & 0xFF;
    const unsigned char* token = bytes_ + (slot & 0xFFFFFF);
    const std::uint64_t hash = token_hash(token, length);
    // Every token must be entered, as a clear bit makes `rank_hashed` answer kNoRank without
    // probing.
    filter_[hash >> (64 - kFilterWordBits)] |= filter_bits(hash);
    if (length == 3 && is_char3(token)) char3_ranks_[char3_index(token)] = static_cast<Rank>((slot >> 32) - 1);
    if (length != 2) continue;
    pair_ranks_[static_cast<std::size_t>(token[0]) << 8 | token[1]] = static_cast<Rank>((slot >> 32) - 1);
  }
}

RankTable::~RankTable() { delete char3_joins_.load(std::memory_order_acquire); }

const Char3Joins& RankTable::make_char3_joins() const {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // Another thread may have built the joins while this one waited for the lock.
  if (const Char3Joins* joins = char3_joins_.load(std::memory_order_acquire)) return *joins;
  const Char3Joins* joins = new Char3Joins(*this);
  char3_joins_.store(joins, std::memory_order_release);
  return *joins;
}

}  // namespace ploven::llm::tokens
