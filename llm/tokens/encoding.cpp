/*
 * Splits text at special tokens, cuts what lies between into pieces and sums the BPE token counts
 * of the pieces. Encoding::find builds an encoding the first time its name is asked for and keeps
 * it in a process-wide slot, with its rank table taken from a second cache keyed by the table's
 * address. A count then runs from count through count_utf8, which alternates between find_special
 * and count_ordinary; the latter takes one piece at a time from next_piece. After construction an
 * Encoding is only read.
 */
#include "llm/tokens/encoding.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "llm/tokens/bpe.h"
#include "llm/tokens/generated.h"
#include "platform/codec/text.h"
#include "platform/core/error.h"
#include "platform/runtime/fork.h"

namespace ploven::llm::tokens {

namespace {

constexpr std::size_t kMaxEncodings = 8;

// Encodings that share a rank table (gpt2 and r50k_base, p50k_base and p50k_edit, o200k_base and
// o200k_harmony) share one RankTable object too.
struct RankTables {
  std::mutex mutex;
  std::map<const unsigned char*, std::unique_ptr<RankTable>> tables;
};

RankTables& rank_tables() {
  static auto* const made = new RankTables();  // never destroyed: counts may run as the process exits
  return *made;
}

// Keyed by the start address, so encodings whose data points at the same ranks get the same
// object. The table is built under the lock, so two threads can't build it twice. The returned
// reference outlives the lock because entries are never erased and the map holds the table by
// pointer.
const RankTable& rank_table_at(const unsigned char* begin, const unsigned char* end) {
  RankTables& all = rank_tables();
  std::lock_guard lock(all.mutex);
  auto& table = all.tables[begin];
  if (!table) table = std::make_unique<RankTable>(begin, end);
  return *table;
}

// A once_flag can be neither copied nor moved, which is why the slots sit in an array of fixed
// size and not in a growing vector.
struct Slot {
  std::once_flag once;
  std::optional<Encoding> encoding;
};

std::array<Slot, kMaxEncodings>& slots() {
  static std::array<Slot, kMaxEncodings> all;
  return all;
}

// Made as the module loads, the tables' lock held across each fork (platform/runtime/fork.h): a count
// may run off the interpreter lock, on any thread. A fork waits out a table being built.
[[maybe_unused]] const bool tables_made_at_load = (slots(), rt::hold_lock_across_fork(rank_tables().mutex), true);

}  // namespace

const Encoding* Encoding::find(std::string_view name) {
  static_assert(kMaxEncodings >= 7);
  // Slots are matched to kEncodings by index, so a longer list would run past the array.
  if (generated::kEncodingCount > kMaxEncodings) fatal("more BPE encodings than slots");
  for (std::size_t i = 0; i < generated::kEncodingCount; ++i) {
    const generated::EncodingData& data = generated::kEncodings[i];
    if (name != data.name) continue;
    Slot& slot = slots()[i];
    // Concurrent first callers wait here until one of them has built the encoding. If the
    // construction throws, the flag stays unset and the next call tries again.
    std::call_once(slot.once, [&] {
      std::vector<std::string_view> specials(data.special_tokens, data.special_tokens + data.special_count);
      slot.encoding.emplace(data.name, rank_table_at(data.ranks_begin, data.ranks_end), data.pattern,
                            std::move(specials));
    });
    return &*slot.encoding;
  }
  return nullptr;
}

std::vector<std::string_view> Encoding::names() {
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < generated::kEncodingCount; ++i) names.emplace_back(generated::kEncodings[i].name);
  return names;
}

// The pattern is compiled even where a hand-written scanner is chosen, so that pieces can run
// either splitter on the same encoding. The name, the ranks and the special tokens are held by
// reference or view, and their storage must outlive the object.
Encoding::Encoding(std::string_view name, const RankTable& ranks, std::string_view pattern,
                   std::vector<std::string_view> special_tokens)
    : name_(name),
      ranks_(ranks),
      pattern_(pattern),
      splitter_(name == "cl100k_base"                                ? Splitter::Cl100k
                : name == "o200k_base" || name == "o200k_harmony" ? Splitter::O200k
                                                                     : Splitter::Pattern) {
  for (std::string_view special : special_tokens) {
    // find_special relies on this form: every published special token is "<|...|>".
    if (special.size() < 4 || !special.starts_with("<|") || !special.ends_with("|>") ||
        special.substr(2, special.size() - 4).find("|>") != std::string_view::npos) {
      fatal("a special token without the <|...|> form");
    }
    specials_.insert(special);
    longest_special_ = std::max(longest_special_, special.size());
  }
}

std::size_t Encoding::count(std::string_view text) const {
  if (codec::is_valid_utf8(text)) return count_utf8(text);
  // The repaired copy is a temporary that lives until count_utf8 returns.
  return count_utf8(codec::utf8_lossy(text));
}

std::size_t Encoding::count_utf8(std::string_view text) const {
  std::size_t total = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t special_length = 0;
    const std::size_t special = find_special(text, at, special_length);
    const std::size_t end = special == std::string_view::npos ? text.size() : special;
    // In "ab<|start|>c", with <|start|> a special token, special is 2 and its length 9: "ab" is
    // counted, 1 is added, and the scan resumes at 11 with "c". Adjacent special tokens give an
    // empty run, which counts 0.
    total += count_ordinary(reinterpret_cast<const unsigned char*>(text.data()) + at, end - at);
    if (special == std::string_view::npos) break;
    total += 1;
    at = special + special_length;
  }
  return total;
}

std::size_t Encoding::find_special(std::string_view text, std::size_t from, std::size_t& length) const {
  if (specials_.empty()) return std::string_view::npos;
  while (from < text.size()) {
    const void* found = std::memchr(text.data() + from, '<', text.size() - from);
    if (found == nullptr) return std::string_view::npos;
    const std::size_t at = static_cast<const char*>(found) - text.data();
    if (at + 1 < text.size() && text[at + 1] == '|') {
      // The search starts after the opening bar so that "<|>" doesn't close itself. The length
      // test then avoids hashing a long stretch of text when the next "|>" is far away.
      const std::size_t close = text.find("|>", at + 2);
      if (close != std::string_view::npos && close + 2 - at <= longest_special_ &&
          specials_.contains(text.substr(at, close + 2 - at))) {
        length = close + 2 - at;
        return at;
      }
    }
    // Advances by one byte only, since a real token may begin inside a failed candidate: in
    // "<|a<|start|>" the candidate at 0 is unknown, and the one at 3 matches.
    from = at + 1;
  }
  return std::string_view::npos;
}

std::size_t Encoding::next_piece(const unsigned char* text, std::size_t size, std::size_t at,
                                 Splitter splitter) const {
  switch (splitter) {
    case Splitter::Cl100k: return cl100k_piece(text + at, size - at);
    case Splitter::O200k: return o200k_piece(text + at, size - at);
    case Splitter::Pattern: break;
  }
  const std::size_t n = pattern_.piece(text, size, at);
  // A length of 0 would keep the loops in count_ordinary and pieces at the same position forever.
  if (n == 0) fatal("a BPE pre-tokenizer pattern matched nothing");  // every pattern covers every character
  return n;
}

std::size_t Encoding::count_ordinary(const unsigned char* text, std::size_t size) const {
  std::size_t total = 0;
  std::size_t at = 0;
  // Local to the call, so threads counting with the same Encoding don't share it.
  PieceCounter counter(ranks_);
  while (at < size) {
    const std::size_t n = next_piece(text, size, at, splitter_);
    total += counter.count(text + at, n);
    at += n;
  }
  return total;
}

// The views point into the caller's text and are valid only as long as it is. Unlike count, this
// neither looks for special tokens nor replaces invalid UTF-8.
std::vector<std::string_view> Encoding::pieces(std::string_view text, Splitter splitter) const {
  std::vector<std::string_view> out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t n = next_piece(bytes, text.size(), at, splitter);
    out.push_back(text.substr(at, n));
    at += n;
  }
  return out;
}

}  // namespace ploven::llm::tokens
