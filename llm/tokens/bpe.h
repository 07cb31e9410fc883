#pragma once
// Byte-pair encoding of one pre-tokenized piece, counted rather than emitted: the piece starts as single
// bytes, and the adjacent pair whose concatenation has the lowest rank (the leftmost such pair on a tie) is
// merged until no adjacent pair is a token. Pure function; thread-safe.

#include <cstddef>

#include "llm/tokens/char3_joins.h"
#include "llm/tokens/rank_table.h"

namespace ploven::llm::tokens {

/// The number of tokens the piece [p, p + n) encodes to (n >= 1).
std::size_t bpe_token_count(const RankTable& ranks, const unsigned char* p, std::size_t n);

struct RecentPieces;
struct RememberedCounts;

/// `bpe_token_count` for the many pieces of one text, on one thread: holds the thread's caches of recent
/// pieces for the vocabulary. Make one per text; not to be shared between threads.
class PieceCounter {
 public:
  explicit PieceCounter(const RankTable& ranks);
  std::size_t count(const unsigned char* p, std::size_t n);

 private:
  std::size_t count_split(const unsigned char* p, std::size_t n);
  std::size_t count_part(const unsigned char* p, std::size_t n);
  const Char3Joins& joins() {
    if (joins_ == nullptr) joins_ = &ranks_.char3_joins();
    return *joins_;
  }

  const RankTable& ranks_;
  const Char3Joins* joins_ = nullptr;  // fetched for the first three-byte character
  RecentPieces& recent_;
  RememberedCounts& remembered_;
};

/// The two ways bpe_token_count counts, each on any piece: merging pairs (fast; about 20 bytes of memory per
/// byte of a long piece) and backtracking (for very long pieces; a bit per byte and a byte per token). They
/// give the same count; exposed so that tests can hold them to it.
std::size_t bpe_token_count_merging(const RankTable& ranks, const unsigned char* p, std::size_t n);
std::size_t bpe_token_count_backtracking(const RankTable& ranks, const unsigned char* p, std::size_t n);

}  // namespace ploven::llm::tokens
