#pragma once
// The similarity hashes of memory entries, a stored format: the 64-bit text SimHash, the 128-bit
// embedding SimHash (signs against 128 seeded Gaussian hyperplanes) with its band keys, and the ELID
// (profile Mini128: an 18-byte identifier carrying the SimHash of the normalised embedding), with their
// text forms and similarity measures. Every function is pure and thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace ploven::memory {

using u128 = unsigned __int128;

/// The seed of the embedding SimHash and of the ELID profile, the same for every store.
inline constexpr std::uint64_t kSimhashSeed = 0x454c494453494d48ULL;
/// The band keys cut from an embedding SimHash.
inline constexpr std::uint8_t kNumBands = 4;

/// The dimensions an embedding may have to be hashed.
inline constexpr std::size_t kMinDimension = 64;
inline constexpr std::size_t kMaxDimension = 2048;

/// What hashing one embedding yields.
struct EmbeddingHashes {
  std::string elid;
  std::string simhash_hex;
  std::vector<std::string> bands;
};

/// ELID, SimHash text and band keys of `embedding` with the fixed configuration. Throws MemoryError
/// (Elid) when the encoder refuses the vector (dimension, NaN or infinity).
EmbeddingHashes memory_entry_embedding_hash(std::span<const float> embedding);

/// Bit i is set when the dot product with hyperplane i (drawn from `seed`) is above 0.
u128 embedding_simhash128(std::span<const float> embedding, std::uint64_t seed);

/// The Mini128 ELID of `embedding`. Throws ElidError.
std::string elid_encode(std::span<const float> embedding, std::uint64_t seed = kSimhashSeed);
/// The number of differing payload bits of two ELIDs. Throws ElidError.
std::uint32_t elid_distance(std::string_view a, std::string_view b);
/// 1 - distance / 128. Throws MemoryError (Elid).
double elid_similarity(std::string_view a, std::string_view b);

/// The payload of a valid Mini128 ELID, read once to compare many ELIDs with it.
struct ElidPayload {
  std::array<std::uint8_t, 16> bytes{};
};
/// The payload of `elid`, or nullopt when `elid_similarity` would refuse it.
std::optional<ElidPayload> read_elid(std::string_view elid);
/// `elid_similarity` of two read ELIDs: 1 - differing payload bits / 128.
double elid_similarity(const ElidPayload& a, const ElidPayload& b);

/// A refusal of the identifier encoder; `what()` is its text ("Invalid base32hex encoding").
class ElidError : public ploven::Error {
 public:
  using ploven::Error::Error;
};

std::uint64_t compute_text_simhash(std::string_view text);
double text_simhash_similarity(std::uint64_t a, std::uint64_t b);
double embedding_simhash_similarity(u128 a, u128 b);

/// The band keys of a SimHash's 16 bytes: `n` base32hex texts of 16/n bytes each; none when n is 0 or
/// does not divide 16.
std::vector<std::string> split_bands(const std::array<std::uint8_t, 16>& bytes, std::uint8_t n);

/// Hexadecimal digits (any case, any number of leading zeros, one optional leading "+") of a value
/// that fits 128 bits; nullopt otherwise.
std::optional<u128> parse_simhash_hex(std::string_view text);
/// The 32 lowercase hexadecimal digits, zero-padded.
std::string simhash_to_hex_text(u128 value);
/// The 16 bytes, most significant first.
std::array<std::uint8_t, 16> simhash_bytes(u128 value);

/// RFC 4648 base32hex in lowercase without padding, and back (nullopt for a text no byte string
/// encodes to, a character outside 0-9 and a-v, or non-zero unused bits).
std::string base32hex_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base32hex_decode(std::string_view text);

namespace detail {
/// The `index`-th unsigned 64-bit integer of the ChaCha20 keystream of `key` (zero nonce, counter from
/// 0), read as 8 little-endian bytes: for checks against published vectors.
std::uint64_t chacha20_u64_at(const std::uint8_t (&key)[32], std::size_t index);
/// The sampler's tables, k = 0 ... 256.
double ziggurat_x(int k);
double ziggurat_f(int k);
}  // namespace detail

}  // namespace ploven::memory
