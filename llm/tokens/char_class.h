#pragma once
// The character classes the pre-tokenizer patterns of the BPE encodings distinguish, per code point. The
// table is generated at build time from the pinned Unicode data package (the reference counter's Unicode
// version), as are the explicit classes the patterns are compiled with, so the hand-written scanners and
// the patterns classify every character alike. Immutable; thread-safe.

#include <cstddef>
#include <cstdint>

namespace ploven::llm::tokens {

enum class CharClass : std::uint8_t {
  Other = 0,        // none of the below (punctuation, symbols, controls, unassigned)
  Space = 1,        // White_Space other than CR and LF
  Newline = 2,      // CR or LF
  Number = 3,       // \p{N}
  LetterUpper = 4,  // \p{Lu}, \p{Lt}
  LetterLower = 5,  // \p{Ll}
  LetterOther = 6,  // \p{Lm}, \p{Lo}
  Mark = 7,         // \p{M}
};

namespace detail {
extern const std::uint16_t kCharClassBlocks[0x1100];
extern const std::uint8_t kCharClassTable[];
}  // namespace detail

/// The class of a code point (0 to 0x10FFFF).
inline CharClass char_class(std::uint32_t code_point) noexcept {
  const std::uint16_t block = detail::kCharClassBlocks[code_point >> 8];
  return static_cast<CharClass>(detail::kCharClassTable[(static_cast<std::size_t>(block) << 8) | (code_point & 0xFF)]);
}

inline bool is_letter(CharClass c) noexcept { return c >= CharClass::LetterUpper && c <= CharClass::LetterOther; }
inline bool is_space(CharClass c) noexcept { return c == CharClass::Space || c == CharClass::Newline; }

}  // namespace ploven::llm::tokens
