// Models: BPE (with byte fallback, continuing-subword prefix and end-of-word suffix), WordPiece, Unigram
// and WordLevel.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <queue>

#include "local/tokenizer/stages.h"
#include "platform/core/thread_owned.h"

namespace ploven::local::tokenizer::detail {

namespace {

/// A fast hash of a short byte string (tokens are mostly a few bytes long).
std::uint64_t hash_bytes(std::string_view text) {
  // Mixing in the length keeps apart texts whose zero-padded tails are equal, such as "a" and "a"
  // followed by a NUL byte.
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ text.size();
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t chunk;
    // Copying the bytes avoids an unaligned read. The resulting hash depends on the byte order of
    // the machine, so it suits tables in memory and not stored data.
    std::memcpy(&chunk, text.data() + i, 8);
    h = (h ^ chunk) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  // The remaining 0 to 7 bytes fill a zeroed word, so no byte past the end of the text is read.
  std::uint64_t tail = 0;
  std::memcpy(&tail, text.data() + i, text.size() - i);
  h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
  // Tables take their index from the low bits, so the high bits are folded down into them.
  h ^= h >> 29;
  return h;
}

// Spreads a merge key over the low bits used as the table index. Without it the index would come
// from the right-hand id alone, and all pairs sharing that id would start at the same slot.
std::uint64_t mix(std::uint64_t key) {
  key ^= key >> 33;
  key *= 0xFF51AFD7ED558CCDull;
  key ^= key >> 33;
  return key;
}

// Gives a power of two, so that `size - 1` works as an index mask, with at least twice as many
// slots as entries: 8 entries get 16 slots, 9 get 32.
std::size_t table_size(std::size_t entries) {
  std::size_t size = 16;
  while (size < entries * 2) size <<= 1;
  return size;
}

/// A vocabulary both ways; ids may have holes. Token texts are found through an open-addressing table of
/// ids, so a lookup touches one slot array and the text it compares.
class Vocab {
 public:
  void add(std::string token, std::uint32_t id, std::string_view where) {
    if (id > kMaxTokenId)
      throw TokenizerError::format(std::string(where) + ": token id " + std::to_string(id) + " too large");
    // The limit on `id` is checked before this resize, since the id alone sets the size of both
    // vectors.
    if (id >= by_id_.size()) {
      by_id_.resize(id + 1);
      present_.resize(id + 1, false);
    }
    if (present_[id])
      throw TokenizerError::format(std::string(where) + ": token id " + std::to_string(id) + " given twice");
    by_id_[id] = std::move(token);
    // The id must be marked present before the table is rebuilt below, because `rehash` inserts
    // only present ids and would leave the new one out.
    present_[id] = true;
    ++count_;
    // Keeps the table at most half full, which guarantees the empty slot that ends a probe. The
    // ninth entry outgrows 16 slots (18 > 16), and `table_size(18)` gives 64, so growth is rare.
    if (count_ * 2 > slots_.size()) {
      rehash(table_size(count_ * 2));
    } else {
      insert(id);
    }
  }
  std::optional<std::uint32_t> find(std::string_view token) const {
    // A vocabulary without entries has no slots, and the mask below would wrap to all ones.
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash_bytes(token) & mask;; at = (at + 1) & mask) {
      const std::uint32_t slot = slots_[at];
      // An empty slot ends the search, which is correct because entries are not removed from the
      // table.
      if (slot == 0) return std::nullopt;
      if (by_id_[slot - 1] == token) return slot - 1;
    }
  }
  const std::string* token(std::uint32_t id) const {
    // The pointer leads into `by_id_`, so a later `add` that resizes the vector can leave it
    // dangling.
    return id < by_id_.size() && present_[id] ? &by_id_[id] : nullptr;
  }
  std::vector<std::uint32_t> ids() const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t id = 0; id < by_id_.size(); ++id) {
      if (present_[id]) out.push_back(id);
    }
    return out;
  }

 private:
  /// Adds `id` to the table; a text given twice keeps the later id.
  void insert(std::uint32_t id) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash_bytes(by_id_[id]) & mask;; at = (at + 1) & mask) {
      std::uint32_t& slot = slots_[at];
      // The text is compared as well as the slot, so equal texts share one slot while `token`
      // still answers for both ids.
      if (slot == 0 || by_id_[slot - 1] == by_id_[id]) {
        slot = id + 1;
        return;
      }
    }
  }
  void rehash(std::size_t size) {
    slots_.assign(size, 0);
    for (std::uint32_t id = 0; id < by_id_.size(); ++id) {
      if (present_[id]) insert(id);
    }
  }

  // Linear probing over a power-of-two size; the shift by one frees 0 to mean empty, as id 0 is a
  // valid token.
  std::vector<std::uint32_t> slots_;  // id + 1, or 0 for an empty slot
  std::vector<std::string> by_id_;
  std::vector<bool> present_;
  // Counts the ids present, not the length of `by_id_`, which also includes the holes.
  std::size_t count_ = 0;
};

/// The vocabulary of a `{"token": id}` object.
Vocab read_vocab_object(const codec::Json& json, std::string_view where) {
  const auto& entries = as_object(json, where);
  // Ids index a table, so a few entries with huge ids must not make it huge.
  std::uint64_t max_id = 0;
  // The largest id is found in a pass of its own, so that the check below runs before any table is
  // sized by it.
  for (const auto& [token, id] : entries) max_id = std::max<std::uint64_t>(max_id, token_id(id, where));
  // With 3 entries the largest accepted id is 2 * 3 + 65536 = 65542. The constant leaves room for
  // small vocabularies with high ids.
  if (max_id > 2 * static_cast<std::uint64_t>(entries.size()) + 65536) {
    throw TokenizerError::format(std::string(where) + ": token ids are too sparse (id " + std::to_string(max_id) +
                                 " among " + std::to_string(entries.size()) + " tokens)");
  }
  Vocab vocab;
  for (const auto& [token, id] : entries) vocab.add(token, token_id(id, where), where);
  return vocab;
}

std::optional<std::string> optional_string(const codec::JsonObject& object, std::string_view key,
                                           std::string_view where) {
  const auto* value = optional_field(object, key);
  // An explicit null counts the same as a missing key.
  if (value == nullptr || value->is_null()) return std::nullopt;
  return string_field(object, key, where);
}

std::string byte_token(unsigned char byte) {
  // The name takes 6 characters and a terminator, 7 of the 8 bytes. Hex digits are upper case, so
  // byte 10 is looked up as "<0x0A>".
  char name[8];
  std::snprintf(name, sizeof name, "<0x%02X>", byte);
  return name;
}

/// A model whose vocabulary is a `Vocab`: the lookups by token and by id every such model answers alike.
class VocabModel : public Model {
 public:
  std::optional<std::uint32_t> token_to_id(std::string_view token) const final { return vocab_.find(token); }
  const std::string* id_to_token(std::uint32_t id) const final { return vocab_.token(id); }
  std::vector<std::uint32_t> ids() const final { return vocab_.ids(); }

 protected:
  VocabModel() = default;
  /// The vocabulary of the `{"token": id}` object under the model's "vocab" key.
  VocabModel(const codec::JsonObject& object, std::string_view where)
      : vocab_(read_vocab_object(field(object, "vocab", where), where)) {}

  Vocab vocab_;
};

// Splits a word into characters, gives each an id, then joins neighbouring symbols by the ranked
// merges. The tables are filled in the constructor and only read afterwards; a token's offsets are
// byte positions in the word.
class Bpe final : public VocabModel {
 public:
  static constexpr std::string_view kWhere = "model BPE";

  // The base class loads the vocabulary first. The prefix must be read before the merges, because
  // it decides the text each merged pair is looked up under.
  explicit Bpe(const codec::JsonObject& object) : VocabModel(object, kWhere) {
    prefix_ = optional_string(object, "continuing_subword_prefix", kWhere).value_or("");
    suffix_ = optional_string(object, "end_of_word_suffix", kWhere).value_or("");
    fuse_unk_ = bool_field(object, "fuse_unk", kWhere, false);
    byte_fallback_ = bool_field(object, "byte_fallback", kWhere, false);
    ignore_merges_ = bool_field(object, "ignore_merges", kWhere, false);
    if (auto unk = optional_string(object, "unk_token", kWhere)) unk_token_ = std::move(*unk);
    // A missing unknown token is not an error here. `tokenize` throws when it first needs the id,
    // so texts that the vocabulary covers still encode.
    if (unk_token_) unk_id_ = vocab_.find(*unk_token_);
    if (byte_fallback_) {
      // The 256 lookups are done once; a byte without a token keeps an empty entry, which
      // `add_byte_fallback` checks.
      for (int b = 0; b < 256; ++b)
        byte_ids_[static_cast<std::size_t>(b)] = vocab_.find(byte_token(static_cast<unsigned char>(b)));
    }
    const auto& merges = as_array(field(object, "merges", kWhere), kWhere);
    // The size is fixed from the merge count and at least twice as large, so the table cannot fill
    // up and needs no growth.
    merge_slots_.assign(table_size(merges.size()), MergeSlot{});
    std::uint32_t rank = 0;
    for (const auto& merge : merges) {
      std::string left;
      std::string right;
      if (merge.is_string()) {
        const std::string& text = merge.as_string();
        // The search starts at index 1 so that a left token may itself be a space: "  a" splits
        // into " " and "a".
        const std::size_t space = text.find(' ', 1);
        if (space == std::string::npos)
          throw TokenizerError::format("model BPE: merge \"" + text + "\" is not two tokens");
        left = text.substr(0, space);
        right = text.substr(space + 1);
      } else {
        const auto& pair = as_array(merge, "model BPE merge");
        if (pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
          throw TokenizerError::format("model BPE: a merge must be two tokens");
        }
        left = pair[0].as_string();
        right = pair[1].as_string();
      }
      const auto left_id = vocab_.find(left);
      const auto right_id = vocab_.find(right);
      if (!left_id) throw TokenizerError::format("model BPE: merge token `" + left + "` out of vocabulary");
      if (!right_id) throw TokenizerError::format("model BPE: merge token `" + right + "` out of vocabulary");
      // The right part loses its continuation prefix when joined: with "##", the pair "h" and
      // "##e" gives "he". An empty prefix removes nothing.
      const std::string joined = left + (right.starts_with(prefix_) ? right.substr(prefix_.size()) : right);
      const auto new_id = vocab_.find(joined);
      if (!new_id) throw TokenizerError::format("model BPE: merge token `" + joined + "` out of vocabulary");
      add_merge(key(*left_id, *right_id), Merge{rank, *new_id});
      // The rank is the position in the list, and it also advances for a repeated pair that
      // `add_merge` ignores.
      ++rank;
    }
  }

  void tokenize(std::string_view word, std::vector<Token>& out) const override {
    // Despite the name, this only tries the whole word first. A word that is not in the vocabulary
    // is still split and merged below.
    if (ignore_merges_) {
      if (const auto id = vocab_.find(word)) {
        out.push_back({*id, 0, word.size()});
        return;
      }
    }
    constinit thread_local threads::ThreadOwned<std::vector<Symbol>> owned_symbols;
    std::vector<Symbol>& symbols = owned_symbols.get();  // reused: one word after another on this thread
    // Symbols left by the previous word must go, while the vector keeps its capacity.
    symbols.clear();
    std::string piece;
    for (std::size_t i = 0; i < word.size();) {
      // The length is cut to what remains, so a truncated sequence at the end of the word does not
      // read past it.
      const std::size_t length = std::min(utf8_length(static_cast<unsigned char>(word[i])), word.size() - i);
      const bool first = i == 0;
      const bool last = i + length == word.size();
      std::optional<std::uint32_t> id;
      // Without prefix and suffix the lookup uses a view of the word and copies nothing.
      if (prefix_.empty() && suffix_.empty()) {
        id = vocab_.find(word.substr(i, length));
      } else {
        piece.clear();
        // Prefix and suffix take part in the lookup only, and the offsets below cover just the
        // word's own bytes. A word of one character is both first and last, so it gets the suffix
        // without the prefix.
        if (!first) piece.append(prefix_);
        piece.append(word.substr(i, length));
        if (last) piece.append(suffix_);
        id = vocab_.find(piece);
      }
      if (id) {
        // The order is vocabulary, then bytes, then the unknown token. If none applies, the
        // character adds no symbol and its bytes are in no token's range.
        symbols.push_back({*id, i, i + length});
      } else if (add_byte_fallback(word, i, length, symbols)) {
      } else if (unk_token_) {
        if (!unk_id_) throw TokenizerError::encode("the unknown token `" + *unk_token_ + "` is not in the vocabulary");
        // Fusing extends the previous symbol only if it came from an unknown character. The flag
        // is tested and not the id, because text equal to the unknown token can have the same id
        // by a normal lookup.
        if (fuse_unk_ && !symbols.empty() && symbols.back().unk) {
          symbols.back().end = i + length;
        } else {
          symbols.push_back({*unk_id_, i, i + length, true});
        }
      }
      i += length;
    }
    merge_all(symbols);
    for (const auto& s : symbols) out.push_back({s.id, s.begin, s.end});
  }

 private:
  struct Merge {
    std::uint32_t rank;
    std::uint32_t new_id;
  };
  struct Symbol {
    std::uint32_t id;
    std::size_t begin;
    std::size_t end;
    bool unk = false;
  };
  // The order of the pair matters: (1, 2) and (2, 1) give different keys.
  static std::uint64_t key(std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; }

  bool add_byte_fallback(std::string_view word, std::size_t at, std::size_t length,
                         std::vector<Symbol>& symbols) const {
    if (!byte_fallback_) return false;
    // All bytes of the character are checked before one is pushed, so a failed fallback leaves
    // `symbols` untouched.
    for (std::size_t k = 0; k < length; ++k) {
      if (!byte_ids_[static_cast<unsigned char>(word[at + k])]) return false;
    }
    for (std::size_t k = 0; k < length; ++k) {
      // Each byte becomes its own symbol with a one-byte range: a two-byte character at offset 3
      // gives 3..4 and 4..5.
      symbols.push_back({*byte_ids_[static_cast<unsigned char>(word[at + k])], at + k, at + k + 1});
    }
    return true;
  }

  struct MergeSlot {
    std::uint64_t key = kNoKey;
    Merge merge{};
  };
  // Marks an empty slot; a real pair would need both ids at 4294967295 to equal it.
  static constexpr std::uint64_t kNoKey = ~std::uint64_t{0};

  /// The first merge of a pair wins, as it has the lower rank.
  void add_merge(std::uint64_t pair, Merge merge) {
    const std::size_t mask = merge_slots_.size() - 1;
    for (std::size_t at = mix(pair) & mask;; at = (at + 1) & mask) {
      MergeSlot& slot = merge_slots_[at];
      if (slot.key == pair) return;
      if (slot.key == kNoKey) {
        slot = {pair, merge};
        return;
      }
    }
  }

  const Merge* find_merge(std::uint32_t a, std::uint32_t b) const {
    const std::uint64_t pair = key(a, b);
    const std::size_t mask = merge_slots_.size() - 1;
    for (std::size_t at = mix(pair) & mask;; at = (at + 1) & mask) {
      const MergeSlot& slot = merge_slots_[at];
      if (slot.key == pair) return &slot.merge;
      // An empty slot means that the pair has no merge; `merge_slots_` is at most half full, so
      // one is always reached.
      if (slot.key == kNoKey) return nullptr;
    }
  }

  /// Applies the merges, lowest rank first (leftmost among equals), until none applies.
  void merge_all(std::vector<Symbol>& symbols) const {
    const std::size_t n = symbols.size();
    if (n < 2) return;
    // The limit must not exceed the length of the fixed arrays in `merge_short`. Both methods
    // apply merges in the same order, so the choice affects speed and not the result.
    if (n <= 32) {
      merge_short(symbols);
    } else {
      merge_queued(symbols);
    }
  }

  // Short words: scanning a small array of pair ranks beats keeping a queue. Symbols stay in place,
  // linked to their neighbours; merged ones are dropped at the end.
  void merge_short(std::vector<Symbol>& symbols) const {
    const std::size_t n = symbols.size();
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    std::array<std::uint32_t, 32> rank;
    std::array<std::uint32_t, 32> merged;
    // Links are single bytes, enough for indices up to 31, with 0xFF left over as the end mark.
    std::array<std::uint8_t, 32> next;
    std::array<std::uint8_t, 32> prev;
    constexpr std::uint8_t kEnd = 0xFF;
    for (std::size_t i = 0; i < n; ++i) {
      next[i] = i + 1 < n ? static_cast<std::uint8_t>(i + 1) : kEnd;
      prev[i] = i > 0 ? static_cast<std::uint8_t>(i - 1) : kEnd;
    }
    // Refreshes the cached merge of symbol `i` with its right neighbour. It must run again
    // whenever either of the two changes.
    auto look = [&](std::size_t i) {
      const Merge* merge = next[i] == kEnd ? nullptr : find_merge(symbols[i].id, symbols[next[i]].id);
      rank[i] = merge != nullptr ? merge->rank : kNone;
      merged[i] = merge != nullptr ? merge->new_id : 0;
    };
    for (std::size_t i = 0; i < n; ++i) look(i);
    for (;;) {
      // Index 0 is a valid start for each scan because only the right half of a pair is unlinked,
      // so the first symbol stays in the list.
      std::size_t best = 0;
      for (std::size_t i = next[0]; i != kEnd; i = next[i]) {
        // The strict comparison keeps the leftmost of equal ranks.
        if (rank[i] < rank[best]) best = i;
      }
      if (rank[best] == kNone) break;
      const std::size_t right = next[best];
      // The left symbol takes over the merged id and the right one's end, then the right one is
      // unlinked. With "b c" at rank 0 and "a b" at rank 1, "abc" first becomes "a", "bc", and "a
      // b" no longer applies.
      symbols[best].id = merged[best];
      symbols[best].end = symbols[right].end;
      symbols[best].unk = false;
      symbols[right].id = kNone;
      next[best] = next[right];
      if (next[right] != kEnd) prev[next[right]] = static_cast<std::uint8_t>(best);
      // Only two pairs changed, the merged symbol with its right neighbour and with its left one,
      // so the other cached ranks remain valid.
      look(best);
      if (prev[best] != kEnd) look(prev[best]);
    }
    std::size_t kept = 0;
    // Copying in place works because `kept` does not pass `i`.
    for (std::size_t i = 0; i != kEnd; i = next[i]) symbols[kept++] = symbols[i];
    symbols.resize(kept);
  }

  // Longer words: candidate pairs in a queue by rank, then position; stale entries are skipped.
  void merge_queued(std::vector<Symbol>& symbols) const {
    const std::size_t n = symbols.size();
    std::vector<std::ptrdiff_t> prev(n);
    std::vector<std::ptrdiff_t> next(n);
    std::vector<bool> alive(n, true);
    for (std::size_t i = 0; i < n; ++i) {
      prev[i] = static_cast<std::ptrdiff_t>(i) - 1;
      next[i] = i + 1 < n ? static_cast<std::ptrdiff_t>(i + 1) : -1;
    }
    struct Candidate {
      std::uint32_t rank;
      std::size_t pos;
      std::uint32_t new_id;
      // With `std::greater` the queue gives the smallest rank first, and the leftmost position
      // among equal ranks.
      bool operator>(const Candidate& other) const { return rank != other.rank ? rank > other.rank : pos > other.pos; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    auto consider = [&](std::ptrdiff_t left) {
      // Accepts -1 for a missing left neighbour, so callers can pass `prev` unchecked.
      if (left < 0 || next[static_cast<std::size_t>(left)] < 0) return;
      const auto l = static_cast<std::size_t>(left);
      const auto r = static_cast<std::size_t>(next[l]);
      if (const Merge* merge = find_merge(symbols[l].id, symbols[r].id)) queue.push({merge->rank, l, merge->new_id});
    };
    for (std::size_t i = 0; i + 1 < n; ++i) consider(static_cast<std::ptrdiff_t>(i));
    while (!queue.empty()) {
      const Candidate top = queue.top();
      queue.pop();
      // Entries are not removed from the queue when their pair changes. This drops those whose
      // left symbol was merged away or has no right neighbour any more.
      if (!alive[top.pos] || next[top.pos] < 0) continue;
      const auto right = static_cast<std::size_t>(next[top.pos]);
      // The position can be alive and yet hold another pair by now, so the merge is looked up
      // again and must agree with the queued one.
      const Merge* merge = find_merge(symbols[top.pos].id, symbols[right].id);
      if (merge == nullptr || merge->new_id != top.new_id || merge->rank != top.rank) continue;
      symbols[top.pos].id = top.new_id;
      symbols[top.pos].end = symbols[right].end;
      symbols[top.pos].unk = false;
      alive[right] = false;
      next[top.pos] = next[right];
      if (next[right] >= 0) prev[static_cast<std::size_t>(next[right])] = static_cast<std::ptrdiff_t>(top.pos);
      // The new symbol may merge on either side. Each applied merge removes one symbol and queues
      // at most two candidates, so the loop ends.
      consider(prev[top.pos]);
      consider(static_cast<std::ptrdiff_t>(top.pos));
    }
    std::vector<Symbol> kept;
    kept.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (alive[i]) kept.push_back(symbols[i]);
    }
    symbols = std::move(kept);
  }

  std::vector<MergeSlot> merge_slots_;
  std::string prefix_;
  std::string suffix_;
  std::optional<std::string> unk_token_;
  std::optional<std::uint32_t> unk_id_;
  bool fuse_unk_ = false;
  bool byte_fallback_ = false;
  bool ignore_merges_ = false;
  std::array<std::optional<std::uint32_t>, 256> byte_ids_{};
};

// Greedy longest match from the left: "playing" with "play" and "##ing" gives ranges 0..4 and
// 4..7. If any part has no match, the whole word becomes one unknown token.
class WordPiece final : public VocabModel {
 public:
  static constexpr std::string_view kWhere = "model WordPiece";

  explicit WordPiece(const codec::JsonObject& object) : VocabModel(object, kWhere) {
    unk_token_ = string_field(object, "unk_token", kWhere, "[UNK]");
    prefix_ = string_field(object, "continuing_subword_prefix", kWhere, "##");
    max_chars_ = unsigned_field(object, "max_input_chars_per_word", kWhere, 100, kMaxLength);
  }

  void tokenize(std::string_view word, std::vector<Token>& out) const override {
    std::size_t chars = 0;
    // Counts the bytes that are not UTF-8 continuation bytes, so the limit applies to characters
    // and not bytes.
    for (const char b : word) chars += (static_cast<unsigned char>(b) & 0xC0) != 0x80 ? 1 : 0;
    if (chars > max_chars_) {
      out.push_back({unk(), 0, word.size()});
      return;
    }
    // `out` may already hold the tokens of earlier words, so a failure must cut back to this point
    // and not clear it.
    const std::size_t first = out.size();
    std::string candidate;
    for (std::size_t start = 0; start < word.size();) {
      std::size_t end = word.size();
      std::optional<std::uint32_t> found;
      while (start < end) {
        candidate.clear();
        // Pieces after the first are looked up with the prefix, but the recorded offsets leave it
        // out.
        if (start > 0) candidate.append(prefix_);
        candidate.append(word.substr(start, end - start));
        found = vocab_.find(candidate);
        if (found) break;
        // Shortens the candidate by one whole character, stepping back over continuation bytes so
        // that it does not end inside one.
        do {
          --end;
        } while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
      }
      // Reached when even the first remaining character has no piece; the pieces already pushed
      // for this word are withdrawn.
      if (!found) {
        out.resize(first);
        out.push_back({unk(), 0, word.size()});
        return;
      }
      out.push_back({*found, start, end});
      start = end;
    }
  }

 private:
  std::uint32_t unk() const {
    // Looked up on use, so a vocabulary without the unknown token fails only for a word that needs
    // it.
    const auto id = vocab_.find(unk_token_);
    if (!id) throw TokenizerError::encode("the unknown token `" + unk_token_ + "` is not in the vocabulary");
    return *id;
  }

  std::string unk_token_;
  std::string prefix_;
  std::uint64_t max_chars_ = 100;
};

// One word, one token: the word is looked up whole, and the unknown token replaces it if it is
// absent.
class WordLevel final : public VocabModel {
 public:
  static constexpr std::string_view kWhere = "model WordLevel";

  explicit WordLevel(const codec::JsonObject& object) : VocabModel(object, kWhere) {
    unk_token_ = string_field(object, "unk_token", kWhere, "<unk>");
  }
  void tokenize(std::string_view word, std::vector<Token>& out) const override {
    auto id = vocab_.find(word);
    if (!id) id = vocab_.find(unk_token_);
    if (!id) throw TokenizerError::encode("the unknown token `" + unk_token_ + "` is not in the vocabulary");
    out.push_back({*id, 0, word.size()});
  }

 private:
  std::string unk_token_;
};

/// Unigram: the segmentation of highest total score (Viterbi), pieces of the vocabulary listed with their
/// log-probabilities; a character no piece covers is the unknown token, whose score is the lowest score
/// less 10, and unknown runs fuse into one token.
class Unigram final : public VocabModel {
 public:
  explicit Unigram(const codec::JsonObject& object) {
    constexpr std::string_view where = "model Unigram";
    const auto& vocab = as_array(field(object, "vocab", where), where);
    // The position in the array is the id, so the largest id is one less than the size.
    if (vocab.size() > kMaxTokenId + 1) throw TokenizerError::format("model Unigram: vocabulary too large");
    scores_.reserve(vocab.size());
    min_score_ = std::numeric_limits<double>::infinity();
    for (std::size_t id = 0; id < vocab.size(); ++id) {
      const auto& entry = as_array(vocab[id], where);
      if (entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
        throw TokenizerError::format("model Unigram: a vocabulary entry must be [piece, score]");
      }
      const std::string& piece = entry[0].as_string();
      const double score = entry[1].number_as_f64();
      vocab_.add(piece, static_cast<std::uint32_t>(id), where);
      // Kept in step with `vocab_`: `best_paths` reads `scores_` by the id it finds there.
      scores_.push_back(score);
      min_score_ = std::min(min_score_, score);
      std::size_t chars = 0;
      for (const char b : piece) chars += (static_cast<unsigned char>(b) & 0xC0) != 0x80 ? 1 : 0;
      // The longest piece, in characters, bounds how far `best_paths` looks ahead from each start.
      max_piece_chars_ = std::max(max_piece_chars_, chars);
    }
    if (const auto* unk = optional_field(object, "unk_id"); unk != nullptr && !unk->is_null()) {
      const std::uint64_t id = unsigned_field(object, "unk_id", where, std::nullopt, kMaxTokenId);
      // The range check lets `unk_id_` be used later without another lookup.
      if (id >= vocab.size()) throw TokenizerError::format("model Unigram: unk_id is not in the vocabulary");
      unk_id_ = static_cast<std::uint32_t>(id);
    }
    byte_fallback_ = bool_field(object, "byte_fallback", where, false);
    if (byte_fallback_) {
      for (int b = 0; b < 256; ++b)
        byte_ids_[static_cast<std::size_t>(b)] = vocab_.find(byte_token(static_cast<unsigned char>(b)));
    }
  }

  void tokenize(std::string_view word, std::vector<Token>& out) const override {
    const std::vector<Node> best = best_paths(word);
    for (const Token& token : best_tokens(word, best)) {
      if (token.id != kUnknown) {
        out.push_back(token);
        continue;
      }
      if (byte_fallback_) {
        // The fallback is decided for the whole unknown run: a single byte without a token sends
        // the entire run to the unknown id. In `Bpe` the same decision is made per character.
        bool all = true;
        for (std::size_t k = token.begin; k < token.end; ++k) all = all && byte_ids_[static_cast<unsigned char>(word[k])];
        if (all) {
          for (std::size_t k = token.begin; k < token.end; ++k) {
            out.push_back({*byte_ids_[static_cast<unsigned char>(word[k])], k, k + 1});
          }
          continue;
        }
      }
      // Without an unknown id, unknown text is an error only if the byte fallback did not cover
      // it.
      if (!unk_id_)
        throw TokenizerError::encode("the text holds characters the vocabulary lacks, and it has no unk_id");
      out.push_back({*unk_id_, token.begin, token.end});
    }
  }

 private:
  // The best-scoring piece ending at each byte offset: its id (-1: unknown), the path's score, and
  // where the piece starts (-1: no path reaches this offset).
  struct Node {
    std::int64_t id = -1;
    double score = 0;
    std::ptrdiff_t starts_at = -1;
  };

  std::vector<Node> best_paths(std::string_view word) const {
    constexpr double kUnkPenalty = 10.0;
    // With a lowest score of -5 an unknown character costs -15, so a path through known pieces is
    // usually preferred.
    const double unk_score = min_score_ - kUnkPenalty;
    std::vector<Node> best(word.size() + 1);
    // Offset 0 is the start of every path, reached with score 0.
    best[0].starts_at = 0;
    // Starts are taken in ascending order and pieces end after their start, so `best[start]` is
    // final when it is read.
    for (std::size_t start = 0; start < word.size();) {
      const std::size_t char_length =
          std::min(utf8_length(static_cast<unsigned char>(word[start])), word.size() - start);
      if (best[start].starts_at < 0) {
        start += char_length;
        continue;
      }
      const double base = best[start].score;
      bool single = false;
      std::size_t end = start;
      for (std::size_t chars = 0; chars < max_piece_chars_ && end < word.size(); ++chars) {
        end += std::min(utf8_length(static_cast<unsigned char>(word[end])), word.size() - end);
        const auto id = vocab_.find(word.substr(start, end - start));
        if (!id) continue;
        Node& target = best[end];
        const double candidate = base + scores_[*id];
        // A tie keeps the path found first, the one whose last piece starts earlier. With a = -1,
        // b = -2 and ab = -2.5, the word "ab" keeps the single piece, since -2.5 beats -1 - 2 =
        // -3.
        if (target.starts_at < 0 || candidate > target.score)
          target = {static_cast<std::int64_t>(*id), candidate, static_cast<std::ptrdiff_t>(start)};
        if (end - start == char_length) single = true;
      }
      // A character without a piece of its own gets an unknown step. Every character boundary is
      // therefore reachable, and `best_tokens` relies on this to walk back from the end.
      if (!single) {
        Node& target = best[start + char_length];
        const double candidate = base + unk_score;
        if (target.starts_at < 0 || candidate > target.score) {
          target = {unk_id_ ? static_cast<std::int64_t>(*unk_id_) : -1, candidate, static_cast<std::ptrdiff_t>(start)};
        }
      }
      start += char_length;
    }
    return best;
  }

  // The pieces of the best path in order, runs of unknown pieces joined into one kUnknown token.
  std::vector<Token> best_tokens(std::string_view word, const std::vector<Node>& best) const {
    std::vector<Token> reversed;
    // Follows the links from the end of the word to offset 0, so an empty word gives no tokens.
    for (std::size_t end = word.size(); end > 0;) {
      const Node& node = best[end];
      const auto start = static_cast<std::size_t>(node.starts_at);
      // A step counts as unknown with no id at all or with the unknown id, including when the text
      // matched that piece itself.
      const bool unknown = node.id < 0 || (unk_id_ && static_cast<std::uint32_t>(node.id) == *unk_id_);
      if (unknown && !reversed.empty() && reversed.back().id == kUnknown) {
        // The walk goes right to left, so an unknown run grows by moving its beginning: steps 2..3
        // and 1..2 become one token 1..3.
        reversed.back().begin = start;
      } else {
        reversed.push_back({unknown ? kUnknown : static_cast<std::uint32_t>(node.id), start, end});
      }
      end = start;
    }
    std::reverse(reversed.begin(), reversed.end());
    return reversed;
  }

  // An internal mark that `tokenize` replaces with byte tokens or the unknown id before anything
  // reaches `out`.
  static constexpr std::uint32_t kUnknown = std::numeric_limits<std::uint32_t>::max();

  std::vector<double> scores_;
  double min_score_ = 0;
  std::size_t max_piece_chars_ = 0;
  std::optional<std::uint32_t> unk_id_;
  bool byte_fallback_ = false;
  std::array<std::optional<std::uint32_t>, 256> byte_ids_{};
};

}  // namespace

std::unique_ptr<Model> make_model(const codec::Json& json) {
  const auto& object = as_object(json, "model");
  std::string type;
  // An explicit type decides. Otherwise the fields do, and the order matters: "merges" is tested
  // before the shape of "vocab", and an object vocabulary without either hint is read as
  // WordLevel.
  if (optional_field(object, "type") != nullptr) {
    type = string_field(object, "type", "model");
  } else if (optional_field(object, "merges") != nullptr) {
    type = "BPE";
  } else if (const auto* vocab = optional_field(object, "vocab"); vocab != nullptr && vocab->is_array()) {
    type = "Unigram";
  } else if (optional_field(object, "max_input_chars_per_word") != nullptr) {
    type = "WordPiece";
  } else {
    type = "WordLevel";
  }
  if (type == "BPE") return std::make_unique<Bpe>(object);
  if (type == "WordPiece") return std::make_unique<WordPiece>(object);
  if (type == "Unigram") return std::make_unique<Unigram>(object);
  if (type == "WordLevel") return std::make_unique<WordLevel>(object);
  throw TokenizerError::format("unsupported model type " + type);
}

}  // namespace ploven::local::tokenizer::detail
