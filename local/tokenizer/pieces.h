#pragma once
// The text a tokenizer works on between its stages: runs of (normalized) UTF-8 text that remember, byte by
// byte, which range of the input text they came from, and the UTF-8 and character-class helpers the stages
// share.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ploven::local::tokenizer::detail {

/// A byte range [begin, end) of the input text.
struct Span {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

/// A run of text and where it came from in the input. Most runs are cut out of the input unchanged, or
/// are the byte-level spelling of such a cut; those keep only their start (`base`) and compute origins on
/// demand. Any other run keeps one input range per byte in `origin` (every byte of one character carries
/// that character's range). `added` is the id of an added token the run already is, or -1.
struct Piece {
  enum class Kind : std::uint8_t {
    Explicit,    // origin[i] for every byte
    Input,       // text == input[base, base + size)
    ByteMapped,  // text spells input[base, ...) one alphabet character per byte
  };
  std::string text;
  std::vector<Span> origin;
  Kind kind = Kind::Explicit;
  std::uint32_t base = 0;
  std::string_view input;  // the whole input text, for the Input and ByteMapped kinds
  std::int64_t added = -1;

  /// A piece of the input text, unchanged.
  static Piece of_input(std::string_view input, std::size_t begin, std::size_t end);

  /// The input range of bytes [b, e) of `text` (e > b), or an empty range where byte b starts when e == b.
  Span original(std::size_t b, std::size_t e) const;
  /// Bytes [b, e) as a piece of their own.
  Piece slice(std::size_t b, std::size_t e) const;
  /// Switches to explicit per-byte origins (before a stage rewrites the text).
  void make_explicit();
};

/// Appends text to a piece under construction, each byte with the origin given.
inline void append(Piece& piece, std::string_view bytes, Span origin) {
  piece.text.append(bytes);
  piece.origin.insert(piece.origin.end(), bytes.size(), origin);
}

// UTF-8. Text reaching the stages is valid UTF-8 (the tokenizer replaces malformed input first).
/// The length of the character starting with byte `lead` (1 for a stray continuation byte).
inline std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}
/// The code point at `text[at]` (valid UTF-8 assumed); `length` receives its byte length.
char32_t decode_utf8(std::string_view text, std::size_t at, std::size_t& length);
void encode_utf8(char32_t c, std::string& out);
/// `text` with every malformed sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// Character classes (Unicode's, through ICU).
bool is_whitespace(char32_t c);       // White_Space
bool is_punctuation(char32_t c);      // ASCII punctuation or a P* category
bool is_control(char32_t c);          // a C* category
bool is_mark_nonspacing(char32_t c);  // Mn
bool is_cjk(char32_t c);              // the CJK ideograph blocks
/// Full lower-case mapping of one character.
void append_lowercase(char32_t c, std::string& out);

/// Unicode normal forms.
enum class NormalForm : std::uint8_t { NFC, NFD, NFKC, NFKD };
/// `piece` in the normal form; text between normalization boundaries keeps the union of its origins.
void normalize_form(Piece& piece, NormalForm form);

/// The byte-level alphabet: one printable character for each byte value, and back.
const std::string& byte_to_char(unsigned char byte);
/// The byte a byte-level character stands for, or -1.
int char_to_byte(char32_t c);

}  // namespace ploven::local::tokenizer::detail
