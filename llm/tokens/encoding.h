#pragma once
// The OpenAI BPE encodings the counter ships (gpt2, r50k_base, p50k_base, p50k_edit, cl100k_base,
// o200k_base, o200k_harmony): each one process-wide and immutable, built on first use and shared by
// every counter. Counting is thread-safe.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "llm/tokens/pretokenizer.h"
#include "llm/tokens/rank_table.h"

namespace ploven::llm::tokens {

/// How an encoding cuts text into pieces.
enum class Splitter { Pattern, Cl100k, O200k };

/// One encoding: its rank table, special tokens and pre-tokenizer.
class Encoding {
 public:
  /// The encoding named `name` (built on first use), or nullptr when none is shipped under that name.
  static const Encoding* find(std::string_view name);
  /// The names of the shipped encodings.
  static std::vector<std::string_view> names();

  std::string_view name() const noexcept { return name_; }

  /// The number of tokens of `text` with every special token of the encoding allowed: the text of a
  /// special token counts as that one token. Bytes that are not UTF-8 count as U+FFFD.
  std::size_t count(std::string_view text) const;

  /// The pieces of an ordinary text (no special tokens) as `splitter` cuts them, for checking the
  /// hand-written scanners against the pattern.
  std::vector<std::string_view> pieces(std::string_view text, Splitter splitter) const;

  /// The encoding's vocabulary.
  const RankTable& ranks() const noexcept { return ranks_; }

  /// The splitter `count` uses.
  Splitter splitter() const noexcept { return splitter_; }

  Encoding(std::string_view name, const RankTable& ranks, std::string_view pattern,
           std::vector<std::string_view> special_tokens);

 private:
  std::size_t count_utf8(std::string_view text) const;
  std::size_t count_ordinary(const unsigned char* text, std::size_t size) const;
  /// The first special token at or after `from`: its position (npos when none) and length.
  std::size_t find_special(std::string_view text, std::size_t from, std::size_t& length) const;
  std::size_t next_piece(const unsigned char* text, std::size_t size, std::size_t at, Splitter splitter) const;

  std::string_view name_;
  const RankTable& ranks_;
  PatternSplitter pattern_;
  Splitter splitter_;
  std::unordered_set<std::string_view> specials_;
  std::size_t longest_special_ = 0;
};

}  // namespace ploven::llm::tokens
