#include "platform/codec/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ploven::codec {
namespace {

// Width of the sequence a leading byte starts, 0 for bytes that cannot start one.
int utf8_width(std::uint8_t first) noexcept {
  if (first < 0x80) return 1;
  if (first >= 0xC2 && first <= 0xDF) return 2;
  if (first >= 0xE0 && first <= 0xEF) return 3;
  if (first >= 0xF0 && first <= 0xF4) return 4;
  return 0;
}

bool is_continuation(std::uint8_t byte) noexcept { return (byte & 0xC0) == 0x80; }

// Valid range of the second byte after a given leading byte (stricter than 80..BF for E0, ED, F0, F4).
bool second_byte_ok(std::uint8_t first, std::uint8_t second) noexcept {
  switch (first) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_continuation(second);
  }
}

// Checks the sequence starting at `i`. Returns its length when valid; otherwise sets `fault` with the
// length of the maximal invalid prefix (0 when the input ends before the sequence could be judged).
std::size_t check_sequence(std::string_view bytes, std::size_t i, std::size_t& fault) noexcept {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t first = at(i);
  const int width = utf8_width(first);
  if (width == 1) return 1;
  if (width == 0) {
    fault = 1;
    return 0;
  }
  if (i + 1 >= bytes.size()) {
    fault = 0;
    return 0;
  }
  if (!second_byte_ok(first, at(i + 1))) {
    fault = 1;
    return 0;
  }
  for (int k = 2; k < width; ++k) {
    if (i + static_cast<std::size_t>(k) >= bytes.size()) {
      fault = 0;
      return 0;
    }
    if (!is_continuation(at(i + static_cast<std::size_t>(k)))) {
      fault = static_cast<std::size_t>(k);
      return 0;
    }
  }
  return static_cast<std::size_t>(width);
}

char32_t decode_at(std::string_view bytes, std::size_t i, std::size_t length) noexcept {
  const auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(bytes[k])); };
  switch (length) {
    case 1: return at(i);
    case 2: return ((at(i) & 0x1F) << 6) | (at(i + 1) & 0x3F);
    case 3: return ((at(i) & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F);
    default:
      return ((at(i) & 0x07) << 18) | ((at(i + 1) & 0x3F) << 12) | ((at(i + 2) & 0x3F) << 6) | (at(i + 3) & 0x3F);
  }
}

struct Range {
  char32_t first;
  char32_t last;
};

bool in_ranges(char32_t c, const Range* begin, const Range* end) noexcept {
  const Range* it = std::upper_bound(begin, end, c, [](char32_t v, const Range& r) { return v < r.first; });
  return it != begin && c <= std::prev(it)->last;
}

// Format characters, separators other than the space, private use and noncharacters: written escaped.
constexpr Range kNotPrintable[] = {
    {0x7F, 0x9F},       {0xA0, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
    {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x1FFFE, 0x1FFFF}, {0xE0000, 0x10FFFF},
};

// Combining marks and other grapheme extenders: written escaped so that they cannot attach to the quote.
constexpr Range kGraphemeExtend[] = {
    {0x300, 0x36F},   {0x483, 0x489},   {0x591, 0x5BD},   {0x5BF, 0x5BF},   {0x5C1, 0x5C2},
    {0x5C4, 0x5C5},   {0x5C7, 0x5C7},   {0x610, 0x61A},   {0x64B, 0x65F},   {0x670, 0x670},
    {0x6D6, 0x6DC},   {0x6DF, 0x6E4},   {0x6E7, 0x6E8},   {0x6EA, 0x6ED},   {0x900, 0x902},
    {0x93A, 0x93A},   {0x93C, 0x93C},   {0x941, 0x948},   {0x94D, 0x94D},   {0x951, 0x957},
    {0xE31, 0xE31},   {0xE34, 0xE3A},   {0xE47, 0xE4E},   {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200C, 0x200C}, {0x20D0, 0x20F0}, {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFF9E, 0xFF9F},
};

bool needs_unicode_escape(char32_t c) noexcept {
  if (c < 0x20) return true;
  if (c < 0x7F) return false;
  return in_ranges(c, std::begin(kNotPrintable), std::end(kNotPrintable)) ||
         in_ranges(c, std::begin(kGraphemeExtend), std::end(kGraphemeExtend));
}

void append_unicode_escape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const unsigned nibble = (c >> shift) & 0xF;
    if (nibble != 0 || started || shift == 0) {
      out += kHex[nibble];
      started = true;
    }
  }
  out += '}';
}

// ASCII runs dominate real text: from `i`, skips whole blocks of sixteen ASCII bytes and returns where
// the first block holding a non-ASCII byte (or the tail shorter than a block) begins.
inline std::size_t skip_ascii_blocks(const unsigned char* data, std::size_t i, std::size_t size) noexcept {
#if defined(__SSE2__)
  while (i + 16 <= size && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i))) == 0) {
    i += 16;
  }
#else
  (void)data;
  (void)size;
#endif
  return i;
}

// Byte by byte, skipping ASCII runs: for processors without the table lookups of the vector check.
bool utf8_well_formed_scalar(std::string_view bytes) noexcept {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  const auto continuation = [data](std::size_t k) { return (data[k] & 0xC0) == 0x80; };
  std::size_t i = 0;
  while (i < size) {
    i = skip_ascii_blocks(data, i, size);
    // Byte by byte through the next sixteen, then try the wide skip again.
    const std::size_t stop = std::min(size, i + 16);
    while (i < stop) {
      const unsigned lead = data[i];
      if (lead < 0x80) {
        ++i;
      } else if (lead < 0xC2) {
        return false;
      } else if (lead < 0xE0) {
        if (i + 1 >= size || !continuation(i + 1)) return false;
        i += 2;
      } else if (lead < 0xF0) {
        if (i + 2 >= size || !second_byte_ok(static_cast<std::uint8_t>(lead), data[i + 1]) || !continuation(i + 2)) {
          return false;
        }
        i += 3;
      } else if (lead < 0xF5) {
        if (i + 3 >= size || !second_byte_ok(static_cast<std::uint8_t>(lead), data[i + 1]) || !continuation(i + 2) ||
            !continuation(i + 3)) {
          return false;
        }
        i += 4;
      } else {
        return false;
      }
    }
  }
  return true;
}

#if defined(__x86_64__)

// The vector check (Keiser and Lemire, "Validating UTF-8 in less than one instruction per byte", 2021):
// every pair of adjacent bytes is classified through three 16-entry tables, indexed by the high and low
// half of the first byte and the high half of the second; a pair that can never occur gets an error
// bit from all three. What pairs cannot show, a missing or extra third or fourth byte, comes from the
// bytes two and three back: exactly those positions must hold continuation bytes.
namespace utf8_pairs {
constexpr std::uint8_t kTooShort = 1 << 0;       // a leading byte, then no continuation
constexpr std::uint8_t kTooLong = 1 << 1;        // ASCII, then a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;      // E0, then 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;       // F4, then 90..BF; F5..FF, then a continuation
constexpr std::uint8_t kSurrogate = 1 << 4;      // ED, then A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;      // C0 or C1, then a continuation
constexpr std::uint8_t kOverlong4 = 1 << 6;      // F0, then 80..8F
constexpr std::uint8_t kTooLarge1000 = 1 << 6;   // F5..FF, then 80..8F (shares the bit: F0 and F5..FF never meet)
constexpr std::uint8_t kTwoContinuations = 1 << 7;  // allowed only where a third or fourth byte is due
constexpr std::uint8_t kCarried = kTooShort | kTooLong | kTwoContinuations;  // whatever the low half

alignas(16) constexpr std::uint8_t kFirstHigh[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
    kTwoContinuations, kTwoContinuations, kTwoContinuations, kTwoContinuations,
    kTooShort | kOverlong2,
    kTooShort,
    kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,
};
alignas(16) constexpr std::uint8_t kFirstLow[16] = {
    kCarried | kOverlong3 | kOverlong2 | kOverlong4,
    kCarried | kOverlong2,
    kCarried,
    kCarried,
    kCarried | kTooLarge,
    kCarried | kTooLarge | kTooLarge1000,
    kCarried | kTooLarge | kTooLarge1000,
    kCarried | kTooLarge | kTooLarge1000,
    kCarried | kTooLarge | kTooLarge1000,
    kCarried | kTooLarge | kTooLarge1000,
    kCarried | kTooLarge | kTooLarge1000,
    kCarried | kTooLarge | kTooLarge1000,
    kCarried | kTooLarge | kTooLarge1000,
    kCarried | kTooLarge | kTooLarge1000 | kSurrogate,
    kCarried | kTooLarge | kTooLarge1000,
    kCarried | kTooLarge | kTooLarge1000,
};
alignas(16) constexpr std::uint8_t kSecondHigh[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge,
    kTooShort, kTooShort, kTooShort, kTooShort,
};
}  // namespace utf8_pairs

// Non-zero bytes where `block`, read after `previous`, breaks the encoding.
[[gnu::target("ssse3")]] inline __m128i utf8_block_errors(__m128i block, __m128i previous) noexcept {
  using namespace utf8_pairs;
  const auto table = [](const std::uint8_t* entries) { return _mm_load_si128(reinterpret_cast<const __m128i*>(entries)); };
  const __m128i low_half = _mm_set1_epi8(0x0f);
  const auto high_half = [low_half](__m128i bytes) { return _mm_and_si128(_mm_srli_epi16(bytes, 4), low_half); };
  const __m128i before1 = _mm_alignr_epi8(block, previous, 15);
  const __m128i pairs = _mm_and_si128(
      _mm_and_si128(_mm_shuffle_epi8(table(kFirstHigh), high_half(before1)),
                    _mm_shuffle_epi8(table(kFirstLow), _mm_and_si128(before1, low_half))),
      _mm_shuffle_epi8(table(kSecondHigh), high_half(block)));
  // A byte two after E0..FF or three after F0..FF must be a continuation: the saturating subtractions
  // leave the top bit set exactly there.
  const __m128i third = _mm_subs_epu8(_mm_alignr_epi8(block, previous, 14), _mm_set1_epi8(0xe0 - 0x80));
  const __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(block, previous, 13), _mm_set1_epi8(0xf0 - 0x80));
  const __m128i must_continue = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
  return _mm_xor_si128(must_continue, pairs);
}

// The `n` bytes at `data` (fewer than sixteen) in a block, zero after them. Read in register-sized
// pieces, the last one overlapping the one before: a block stored byte-wise and loaded whole would make
// the processor wait for the stores.
inline __m128i load_partial_block(const unsigned char* data, std::size_t n) noexcept {
  const auto load = [data](std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    std::memcpy(&value, data + at, width);
    return value;
  };
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  if (n >= 8) {
    low = load(0, 8);
    // Bytes 8 to n - 1 are the top n - 8 bytes of the word that ends the input.
    if (n > 8) high = load(n - 8, 8) >> (8 * (16 - n));
  } else if (n >= 4) {
    low = load(0, 4) | (load(n - 4, 4) >> (8 * (8 - n)) << 32);
  } else if (n > 0) {
    low = std::uint64_t{data[0]} | (n >= 2 ? std::uint64_t{data[1]} << 8 : 0) |
          (n == 3 ? std::uint64_t{data[2]} << 16 : 0);
  }
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

[[gnu::target("ssse3")]] bool utf8_well_formed_ssse3(std::string_view bytes) noexcept {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  __m128i previous = _mm_setzero_si128();
  __m128i errors = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // ASCII after ASCII can break nothing: only a block or its predecessor with a high bit needs the tables.
    if (_mm_movemask_epi8(_mm_or_si128(block, previous)) != 0) {
      errors = _mm_or_si128(errors, utf8_block_errors(block, previous));
    }
    previous = block;
  }
  // The rest, padded with zero bytes: a sequence cut short by the end meets a zero where it needs a
  // continuation, so it fails like any other.
  errors = _mm_or_si128(errors, utf8_block_errors(load_partial_block(data + i, size - i), previous));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(errors, _mm_setzero_si128())) == 0xffff;
}

// The same check, 32 bytes at a time: each half of a 256-bit register is classified like a 16-byte
// block, the byte before a half coming from the half or block before it.
[[gnu::target("avx2")]] inline __m256i table_in_both_halves(const std::uint8_t* entries) noexcept {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(entries)));
}

[[gnu::target("avx2")]] inline __m256i high_halves(__m256i bytes) noexcept {
  return _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi8(0x0f));
}

[[gnu::target("avx2")]] inline __m256i utf8_block_errors(__m256i block, __m256i previous) noexcept {
  using namespace utf8_pairs;
  const auto table = table_in_both_halves;
  const auto high_half = high_halves;
  const __m256i low_half = _mm256_set1_epi8(0x0f);
  // The sixteen bytes before each half: the high half of `previous`, then the low half of `block`.
  const __m256i before_halves = _mm256_permute2x128_si256(previous, block, 0x21);
  const __m256i before1 = _mm256_alignr_epi8(block, before_halves, 15);
  const __m256i pairs = _mm256_and_si256(
      _mm256_and_si256(_mm256_shuffle_epi8(table(kFirstHigh), high_half(before1)),
                       _mm256_shuffle_epi8(table(kFirstLow), _mm256_and_si256(before1, low_half))),
      _mm256_shuffle_epi8(table(kSecondHigh), high_half(block)));
  const __m256i third = _mm256_subs_epu8(_mm256_alignr_epi8(block, before_halves, 14), _mm256_set1_epi8(0xe0 - 0x80));
  const __m256i fourth = _mm256_subs_epu8(_mm256_alignr_epi8(block, before_halves, 13), _mm256_set1_epi8(0xf0 - 0x80));
  const __m256i must_continue =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(must_continue, pairs);
}

[[gnu::target("avx2")]] bool utf8_well_formed_avx2(std::string_view bytes) noexcept {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  __m256i previous = _mm256_setzero_si256();
  __m256i errors = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    if (_mm256_movemask_epi8(_mm256_or_si256(block, previous)) != 0) {
      errors = _mm256_or_si256(errors, utf8_block_errors(block, previous));
    }
    previous = block;
  }
  // Fewer than 32 bytes left: at most one whole 16-byte block, then the padded rest, as above.
  __m128i errors16 = _mm_or_si128(_mm256_castsi256_si128(errors), _mm256_extracti128_si256(errors, 1));
  __m128i previous16 = _mm256_extracti128_si256(previous, 1);
  if (i + 16 <= size) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    errors16 = _mm_or_si128(errors16, utf8_block_errors(block, previous16));
    previous16 = block;
    i += 16;
  }
  errors16 = _mm_or_si128(errors16, utf8_block_errors(load_partial_block(data + i, size - i), previous16));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(errors16, _mm_setzero_si128())) == 0xffff;
}

[[gnu::target("ssse3")]] bool short_block_well_formed(const unsigned char* sixteen) noexcept {
  const __m128i errors = utf8_block_errors(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sixteen)), _mm_setzero_si128());
  return _mm_movemask_epi8(_mm_cmpeq_epi8(errors, _mm_setzero_si128())) == 0xffff;
}

enum class Utf8Vector { None, Ssse3, Avx2 };

Utf8Vector utf8_vector() noexcept {
  static const Utf8Vector widest = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return Utf8Vector::Avx2;
    return __builtin_cpu_supports("ssse3") ? Utf8Vector::Ssse3 : Utf8Vector::None;
  }();
  return widest;
}

// Made as the module loads: the runtime's threads check text as requests and replies go.
[[maybe_unused]] const bool vector_found_at_load = (utf8_vector(), true);

#endif

}  // namespace

std::string Utf8Fault::describe() const {
  if (error_length == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(error_length) + " bytes from index " +
         std::to_string(valid_up_to);
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) noexcept {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    i = skip_ascii_blocks(data, i, size);
    const std::size_t stop = std::min(size, i + 16);
    while (i < stop) {
      if (data[i] < 0x80) {
        ++i;
        continue;
      }
      std::size_t fault = 0;
      const std::size_t length = check_sequence(bytes, i, fault);
      if (length == 0) return Utf8Fault{i, fault};
      i += length;
    }
  }
  return std::nullopt;
}

bool utf8_well_formed(std::string_view bytes) noexcept {
#if defined(__x86_64__)
  switch (utf8_vector()) {
    case Utf8Vector::Avx2: return utf8_well_formed_avx2(bytes);
    case Utf8Vector::Ssse3: return utf8_well_formed_ssse3(bytes);
    case Utf8Vector::None: break;
  }
#endif
  return utf8_well_formed_scalar(bytes);
}

bool short_utf8_well_formed(const unsigned char* sixteen, std::size_t size) noexcept {
#if defined(__x86_64__)
  // One block read after nothing: the zeros after the text stand where an unfinished sequence needs
  // its continuation bytes, so that it fails like any other.
  if (utf8_vector() != Utf8Vector::None) return short_block_well_formed(sixteen);
#endif
  return utf8_well_formed_scalar(std::string_view(reinterpret_cast<const char*>(sixteen), size));
}

bool detail::utf8_well_formed_by(int vector_bytes, std::string_view bytes) noexcept {
#if defined(__x86_64__)
  const Utf8Vector widest = utf8_vector();
  if (vector_bytes == 32 && widest == Utf8Vector::Avx2) return utf8_well_formed_avx2(bytes);
  if (vector_bytes == 16 && widest != Utf8Vector::None) return utf8_well_formed_ssse3(bytes);
#endif
  return utf8_well_formed_scalar(bytes);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t fault = 0;
    const std::size_t length = check_sequence(bytes, i, fault);
    if (length > 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      // An incomplete sequence at the end is replaced as one unit, like an invalid one.
      i += fault == 0 ? bytes.size() - i : fault;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void append_debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t fault = 0;
    const std::size_t length = check_sequence(text, i, fault);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      i += fault == 0 ? text.size() - i : fault;
      continue;
    }
    const char32_t c = decode_at(text, i, length);
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (needs_unicode_escape(c)) {
          append_unicode_escape(out, c);
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out += '"';
}

std::size_t utf8_cut_point(std::string_view text, std::size_t limit) noexcept {
  if (text.size() <= limit) return text.size();
  std::size_t keep = limit;
  for (int step = 0; step < 3 && keep > 0 && is_continuation(static_cast<std::uint8_t>(text[keep])); ++step) --keep;
  return keep;
}

std::string cut_mark(std::size_t cut) { return " ... [truncated " + std::to_string(cut) + " bytes]"; }

std::string cut_with_mark(std::string_view text, std::size_t limit) {
  const std::size_t keep = utf8_cut_point(text, limit);
  std::string out(text.substr(0, keep));
  if (keep < text.size()) out += cut_mark(text.size() - keep);
  return out;
}

std::string cut_reply_text(std::string text, std::size_t limit) {
  const std::size_t keep = utf8_cut_point(text, limit);
  if (keep == text.size()) return text;
  const std::size_t cut = text.size() - keep;
  text.resize(keep);
  text += cut_mark(cut);
  return text;
}

std::string caller_text(std::string_view value) { return cut_with_mark(value, kReplyTextLimit); }

std::string quoted_value(std::string_view value, char mark) {
  std::string out(1, mark);
  out += caller_text(value);
  out += mark;
  return out;
}

std::string debug_quoted_value(std::string_view value) { return debug_quoted(caller_text(value)); }

std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

bool ascii_equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim_front(std::string_view text, std::string_view set) noexcept {
  const std::size_t first = text.find_first_not_of(set);
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view trim_back(std::string_view text, std::string_view set) noexcept {
  const std::size_t last = text.find_last_not_of(set);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string_view trim(std::string_view text, std::string_view set) noexcept { return trim_back(trim_front(text, set), set); }

bool is_unicode_whitespace(char32_t c) noexcept {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// The length of the white-space character that starts at `at`, or 0 when anything else (an invalid
// sequence too) starts there. Every white-space character is at most three bytes long.
std::size_t unicode_whitespace_at(std::string_view text, std::size_t at) noexcept {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return is_unicode_whitespace(lead) ? 1 : 0;
  const std::size_t length = lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3 : 0;
  if (length == 0 || text.size() - at < length) return 0;
  const std::string_view sequence = text.substr(at, length);
  if (!utf8_well_formed(sequence)) return 0;
  char32_t c = lead & (length == 2 ? 0x1F : 0x0F);
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
  return is_unicode_whitespace(c) ? length : 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = unicode_whitespace_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The last character starts at most three continuation bytes before the end.
    std::size_t start = end - 1;
    while (start > begin && end - start < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (unicode_whitespace_at(text, start) != end - start) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view first_characters(std::string_view text, std::size_t count) noexcept {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A continuation byte never starts a character.
    const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_character && characters++ == count) return text.substr(0, i);
  }
  return text;
}

std::string excerpt(std::string_view text) {
  const std::string_view head = first_characters(text, kQuotedValueLimit);
  return head.size() == text.size() ? std::string(text) : std::string(head) + "\u2026";
}

std::string Utf8Decoder::push(std::string_view piece) {
  pending_.append(piece);
  std::string out;
  std::string_view rest = pending_;
  while (!rest.empty()) {
    const std::optional<Utf8Fault> fault = find_utf8_fault(rest);
    if (!fault) {
      out.append(rest);
      rest = {};
      break;
    }
    out.append(rest.substr(0, fault->valid_up_to));
    if (fault->error_length == 0) {  // a character that a later piece may complete
      rest.remove_prefix(fault->valid_up_to);
      break;
    }
    out.append("\xEF\xBF\xBD");
    rest.remove_prefix(fault->valid_up_to + fault->error_length);
  }
  pending_ = std::string(rest);
  return out;
}

std::string Utf8Decoder::finish() {
  std::string out = pending_.empty() ? std::string() : utf8_lossy(pending_);
  pending_.clear();
  return out;
}

}  // namespace ploven::codec
