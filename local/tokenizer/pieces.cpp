/*
 * Builds, cuts and rewrites runs of text while keeping track of the input bytes they came from,
 * and supplies the UTF-8, character-class and byte-alphabet helpers needed for that. A run starts
 * as an exact cut of the input, with its origins computed from a start offset. It gets one stored
 * origin per byte once a rewrite breaks that simple relation, as normalization does. Runs that are
 * not explicit hold a view of the whole input, so that text must outlive them. The decoding
 * helpers expect well-formed text, so raw input has to pass through the repair function first.
 */
#include "local/tokenizer/pieces.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <array>

#include "platform/core/error.h"

namespace ploven::local::tokenizer::detail {

// The run's text is copied but `input` is only a view, kept whole so that origins can be widened
// to character borders beyond the cut. Positions are stored in 32 bits, which bounds the input
// length.
Piece Piece::of_input(std::string_view input, std::size_t begin, std::size_t end) {
  Piece piece;
  piece.text.assign(input.substr(begin, end - begin));
  piece.kind = Kind::Input;
  piece.base = static_cast<std::uint32_t>(begin);
  piece.input = input;
  return piece;
}

namespace {

// Bytes of the form 10xxxxxx continue a character, so any other byte counts as the start of one.
bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

/// [b, e) of the input widened to whole characters.
Span whole_chars(std::string_view input, std::size_t b, std::size_t e) {
  while (b > 0 && b < input.size() && continuation(static_cast<unsigned char>(input[b]))) --b;
  while (e < input.size() && continuation(static_cast<unsigned char>(input[e]))) ++e;
  // With é at bytes 3 and 4, the range [4, 5) becomes [3, 5), so an origin does not split a
  // character of the input. A position at or past the end of the input is left where it is.
  return {static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e)};
}

/// The number of characters that start in text[0, at).
std::size_t chars_before(std::string_view text, std::size_t at) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < at && i < text.size(); ++i)
    n += continuation(static_cast<unsigned char>(text[i])) ? 0 : 1;
  return n;
}

}  // namespace

// The answer depends on `kind`: a plain cut adds `base`, a byte-level run counts characters, and
// an explicit run reads its stored spans. An empty range takes just the begin of the widened
// character, so the result stays empty.
Span Piece::original(std::size_t b, std::size_t e) const {
  switch (kind) {
    case Kind::Input: {
      if (e <= b) {
        const Span at = whole_chars(input, base + b, base + b);
        return {at.begin, at.begin};
      }
      return whole_chars(input, base + b, base + e);
    }
    case Kind::ByteMapped: {
      // One alphabet character stands for one input byte, so characters are counted instead of
      // bytes. For input "a b" the text is "aĠb", bytes 61 C4 A0 62; bytes [3, 4) have two
      // characters before them and hold one, giving input range [2, 3). The count scans from the
      // start of the text, so its cost grows with b.
      const std::size_t first = base + chars_before(text, b);
      if (e <= b) {
        const Span at = whole_chars(input, first, first);
        return {at.begin, at.begin};
      }
      return whole_chars(input, first, first + chars_before(std::string_view(text).substr(b), e - b));
    }
    case Kind::Explicit:
      break;
  }
  if (origin.empty()) return {};
  if (e <= b) {
    // Past the last byte there is no span to take a begin from, so the end of the last one marks
    // the position.
    const std::uint32_t at = b < origin.size() ? origin[b].begin : origin.back().end;
    return {at, at};
  }
  // Joining the first begin to the last end relies on spans being in input order.
  return {origin[b].begin, origin[e - 1].end};
}

// The slice keeps the kind of its source, so cutting a plain run stays cheap: only `base` moves.
// It does not take over `added`, which stays -1.
Piece Piece::slice(std::size_t b, std::size_t e) const {
  Piece out;
  out.text = std::string(text.data() + b, e - b);
  out.kind = kind;
  out.input = input;
  switch (kind) {
    case Kind::Input:
      out.base = static_cast<std::uint32_t>(base + b);
      break;
    case Kind::ByteMapped:
      out.base = static_cast<std::uint32_t>(base + chars_before(text, b));
      break;
    case Kind::Explicit:
      out.origin.assign(origin.begin() + static_cast<std::ptrdiff_t>(b),
                        origin.begin() + static_cast<std::ptrdiff_t>(e));
      break;
  }
  return out;
}

// Does nothing on a run that is already explicit, so callers may call it freely. The text is
// unchanged; only the way origins are kept changes.
void Piece::make_explicit() {
  if (kind == Kind::Explicit) return;
  std::vector<Span> spans(text.size());
  std::size_t source = base;  // ByteMapped: the input byte of the current character
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = std::min(utf8_length(static_cast<unsigned char>(text[i])), text.size() - i);
    // In a byte-level run both alphabet characters of a two-byte é get the full range of é,
    // because the single source byte is widened to its character.
    const Span span =
        kind == Kind::Input ? whole_chars(input, base + i, base + i + length) : whole_chars(input, source, source + 1);
    for (std::size_t k = 0; k < length; ++k) spans[i + k] = span;
    i += length;
    ++source;
  }
  origin = std::move(spans);
  // The kind may change only now: the loop above still reads `kind`, `base` and `input` to work
  // out the spans.
  kind = Kind::Explicit;
  input = {};
}

// `at` must be inside the text. `length` is at least 1 on return, so loops that step by it come to
// an end even on a cut-off sequence.
char32_t decode_utf8(std::string_view text, std::size_t at, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[at]);
  length = utf8_length(lead);
  if (at + length > text.size()) {
    length = 1;
    return 0xFFFD;
  }
  if (length == 1) return lead;
  // The mask drops the length bits of the lead byte. For E2 96 81 it is 0x0F, leaving 2; adding
  // six bits per following byte gives 0x96, then 0x2581.
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return c;
}

// Writes the shortest form for the size of c, without checking for surrogates or values above
// U+10FFFF. U+0120 takes the two-byte branch and becomes C4 A0.
void encode_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

/// The length of the well-formed UTF-8 sequence at `at`, or 0.
std::size_t valid_sequence(std::string_view text, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) return 1;
  const std::size_t left = text.size() - at;
  // The bounds test comes first, so a sequence cut off by the end of the text fails instead of
  // reading past it.
  auto cont = [&](std::size_t i) { return i < left && (static_cast<unsigned char>(text[at + i]) & 0xC0) == 0x80; };
  // Leads C0 and C1 could only spell ASCII in two bytes, so the range starts at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(text[at + 1]);
    // The second byte decides the special cases: after E0 a low one means an overlong form, and
    // after ED a high one means a surrogate.
    if (b0 == 0xE0 && b1 < 0xA0) return 0;
    if (b0 == 0xED && b1 > 0x9F) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(text[at + 1]);
    // Below F0 90 the form is overlong; above F4 8F the value would exceed U+10FFFF.
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = valid_sequence(text, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      // One byte is skipped, not the whole broken sequence, so a text ending in E2 96 yields two
      // replacement characters. The result can thus be longer than the input, and positions in it
      // need not match the raw text.
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// The ASCII ranges also take in symbols such as $, + and ^, which Unicode does not class as
// punctuation; beyond ASCII the Unicode categories decide.
bool is_punctuation(char32_t c) {
  if (c < 0x80)
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
  return u_ispunct(static_cast<UChar32>(c));
}

// Tab and line feed are control characters here too, so a caller that wants to keep them as
// whitespace must test for that first.
bool is_control(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_PRIVATE_USE_CHAR || type == U_SURROGATE ||
         type == U_UNASSIGNED;
}

bool is_mark_nonspacing(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK; }

bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// The character is mapped alone, without neighbours, so a capital sigma becomes σ even at the end
// of a word. One character can lower to several, which is why the result is decoded in a loop.
void append_lowercase(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  UChar source[2];
  int32_t source_length = 0;
  U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(c));
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(lowered, 8, source, source_length, "", &status);
  // On failure, or if the result does not fit the buffer, the character is kept unchanged instead
  // of being lost.
  if (U_FAILURE(status) || n > 8) {
    encode_utf8(c, out);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 lc;
    U16_NEXT_UNSAFE(lowered, i, lc);
    encode_utf8(static_cast<char32_t>(lc), out);
  }
}

namespace {

// The instances are shared and owned by ICU, so callers must not delete them.
const icu::Normalizer2& normalizer_for(NormalForm form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = nullptr;
  switch (form) {
    case NormalForm::NFC:
      normalizer = icu::Normalizer2::getNFCInstance(status);
      break;
    case NormalForm::NFD:
      normalizer = icu::Normalizer2::getNFDInstance(status);
      break;
    case NormalForm::NFKC:
      normalizer = icu::Normalizer2::getNFKCInstance(status);
      break;
    case NormalForm::NFKD:
      normalizer = icu::Normalizer2::getNFKDInstance(status);
      break;
  }
  if (U_FAILURE(status) || normalizer == nullptr) fatal("ICU normalization data is missing");
  return *normalizer;
}

}  // namespace

void normalize_form(Piece& piece, NormalForm form) {
  const icu::Normalizer2& normalizer = normalizer_for(form);
  bool ascii = true;
  for (const char b : piece.text) {
    if (static_cast<unsigned char>(b) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // ASCII is the same in all four forms. Leaving early here and in the next test keeps the run's
  // compact origins and avoids one span per byte.
  if (ascii) return;
  UErrorCode status = U_ZERO_ERROR;
  if (normalizer.isNormalizedUTF8(icu::StringPiece(piece.text.data(), static_cast<int32_t>(piece.text.size())),
                                  status) &&
      U_SUCCESS(status)) {
    return;
  }
  piece.make_explicit();
  // Normalize chunk by chunk, cutting before every character that starts a new normalization segment, so
  // that each chunk's output can carry the chunk's origin.
  Piece out;
  out.text.reserve(piece.text.size());
  out.origin.reserve(piece.origin.size());
  // This view and the flush below read the old text and origins, so `piece` must stay untouched
  // until the move at the end.
  const std::string_view text = piece.text;
  std::size_t chunk = 0;
  std::string normalized;
  auto flush = [&](std::size_t end) {
    if (end == chunk) return;
    normalized.clear();
    icu::StringByteSink<std::string> sink(&normalized);
    UErrorCode error = U_ZERO_ERROR;
    normalizer.normalizeUTF8(0, icu::StringPiece(text.data() + chunk, static_cast<int32_t>(end - chunk)), sink, nullptr,
                             error);
    if (U_FAILURE(error)) normalized.assign(text.substr(chunk, end - chunk));
    // Bytes cannot be matched one to one across normalization, so each output byte gets the range
    // of the whole chunk. In NFC, e plus U+0301 at input [0, 3) forms one chunk and becomes the
    // two bytes of é, each with origin [0, 3).
    append(out, normalized, piece.original(chunk, end));
    chunk = end;
  };
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    const char32_t c = decode_utf8(text, i, length);
    if (i > chunk && normalizer.hasBoundaryBefore(static_cast<UChar32>(c))) flush(i);
    i += length;
  }
  flush(text.size());
  // The new run starts with -1 here, so the id has to be carried over before the old run is
  // replaced.
  out.added = piece.added;
  piece = std::move(out);
}

namespace {

struct ByteTables {
  // Each entry is one or two bytes long, since the alphabet ends far below U+0800.
  std::array<std::string, 256> to_char;
  std::array<std::int16_t, 324> from_char{};  // every alphabet character is below U+0144
};

// Built once on first use and shared read-only afterwards.
const ByteTables& byte_tables() {
  static const ByteTables tables = [] {
    ByteTables t;
    t.from_char.fill(-1);
    int next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      // Printable bytes stand for themselves; the other 68 take code points from U+0100 up, in
      // byte order. The 32 bytes before the space take U+0100 to U+011F, so the space becomes
      // U+0120, Ġ. The last one used is 323, which fits the 324 slots.
      const char32_t c = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(next++);
      encode_utf8(c, t.to_char[static_cast<std::size_t>(b)]);
      t.from_char[c] = static_cast<std::int16_t>(b);
    }
    return t;
  }();
  return tables;
}

}  // namespace

const std::string& byte_to_char(unsigned char byte) { return byte_tables().to_char[byte]; }

// The size test guards the lookup. Code points inside the table that no byte maps to, such as the
// plain space, also give -1 from the initial fill.
int char_to_byte(char32_t c) {
  const auto& tables = byte_tables();
  return c < tables.from_char.size() ? tables.from_char[c] : -1;
}

}  // namespace ploven::local::tokenizer::detail
