#pragma once
// The hash of a token's bytes, shared by the build-time table generator and the counter: the rank tables
// are laid out at build time by this function, so both sides must agree bit for bit.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ploven::llm::tokens {

inline std::uint64_t load_tail(const unsigned char* p, std::size_t n) noexcept {
  // 1 to 7 bytes, little-endian, without reading past the end.
  std::uint64_t word = 0;
  if (n >= 4) {
    std::uint32_t lo;
    std::uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    word = lo | (static_cast<std::uint64_t>(hi) << ((n - 4) * 8));
  } else {
    word = p[0] | (static_cast<std::uint64_t>(p[n >> 1]) << 8) | (static_cast<std::uint64_t>(p[n - 1]) << 16);
  }
  return word;
}

/// A 64-bit hash of `n` bytes (n >= 1). Fast for the short keys of a BPE vocabulary.
inline std::uint64_t token_hash(const unsigned char* p, std::size_t n) noexcept {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (static_cast<std::uint64_t>(n) * 0xFF51AFD7ED558CCDull);
  std::size_t left = n;
  while (left >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
    p += 8;
    left -= 8;
  }
  if (left > 0) h = (h ^ load_tail(p, left)) * 0x94D049BB133111EBull;
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 29;
  return h;
}

/// Layout of one rank table as the generator writes it (little-endian, 8-byte aligned):
///   RankTableHeader, then `slot_count` 64-bit slots, then `bytes_size` bytes of token text.
/// A slot is 0 when empty, else (rank + 1) << 32 | length << 24 | offset of the token's bytes.
struct RankTableHeader {
  std::uint32_t magic;
  std::uint32_t token_count;
  std::uint32_t slot_count;  // a power of two
  std::uint32_t bytes_size;
};

inline constexpr std::uint32_t kRankTableMagic = 0x4B4E5450;  // "PTNK"
inline constexpr std::size_t kMaxTokenLength = 255;
inline constexpr std::size_t kMaxTokenBytes = std::size_t{1} << 24;

}  // namespace ploven::llm::tokens
