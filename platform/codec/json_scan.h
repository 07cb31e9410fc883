#pragma once
// Internal to the codec: the byte scan shared by the JSON reader and writer. Both need the next byte
// that a JSON string cannot hold as itself: '"', '\\' or a control character below 0x20.

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ploven::codec::detail {

inline bool is_string_special(std::uint8_t byte) noexcept { return byte == '"' || byte == '\\' || byte < 0x20; }

/// Index of the first special byte in data[i, size), or size when there is none.
inline std::size_t find_string_special(const char* data, std::size_t i, std::size_t size) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i highest_control = _mm_set1_epi8(0x1F);
  while (i + 16 <= size) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(chunk, highest_control), chunk);
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)), control);
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < size && !is_string_special(static_cast<std::uint8_t>(data[i]))) ++i;
  return i;
}

}  // namespace ploven::codec::detail
