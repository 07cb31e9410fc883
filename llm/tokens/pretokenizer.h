#pragma once
// Pre-tokenizers: split a text into the pieces that BPE encodes one by one, as an encoding's pattern does.
// The pattern itself runs on Oniguruma, its classes spelled out as code point ranges at build time; cl100k_base and o200k_base also have hand-written scanners that
// cut the same pieces faster (checked against the pattern over the test corpus). Texts are valid UTF-8.

#include <cstddef>
#include <string_view>

#include "platform/regex/regex.h"

namespace ploven::llm::tokens {

/// Length in bytes of the piece at the start of `text` (non-empty, valid UTF-8), as the cl100k_base
/// pattern cuts it.
std::size_t cl100k_piece(const unsigned char* text, std::size_t size) noexcept;
/// The same for the o200k_base pattern.
std::size_t o200k_piece(const unsigned char* text, std::size_t size) noexcept;

/// An encoding's pre-tokenizer pattern compiled with Oniguruma. Immutable after construction; matching
/// is thread-safe.
class PatternSplitter {
 public:
  /// Compiles `pattern`; a pattern that does not compile is a broken build and ends the process.
  explicit PatternSplitter(std::string_view pattern);

  /// Length of the piece at `text + at`, or 0 when the pattern matches nothing there.
  std::size_t piece(const unsigned char* text, std::size_t size, std::size_t at) const noexcept;

 private:
  regex::Regex regex_;
};

}  // namespace ploven::llm::tokens
