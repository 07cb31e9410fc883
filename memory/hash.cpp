/*
 * Turns embeddings and texts into short similarity hashes, writes and reads their text forms, and
 * scores two hashes by the share of bits that agree. An embedding is projected on 128
 * pseudo-random hyperplanes, drawn from the seed through BLAKE3, ChaCha20 and a normal sampler;
 * the signs become the bits of the ELID, the hex text and the band keys. A text is hashed by
 * letting its character triples and words vote on 64 bits. The results are kept and compared
 * later, so a change to a constant, a draw order or a rounding step makes new hashes incomparable
 * with stored ones. The plane cache is the one mutable state shared between calls.
 */
#include "memory/hash.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "memory/error.h"

extern "C" {
#include "blake3.h"
}

namespace ploven::memory {
namespace {

// ---- ChaCha20 keystream (20 rounds, 64-bit block counter in words 12-13, zero 64-bit nonce) ----

class ChaChaStream {
 public:
  explicit ChaChaStream(const std::uint8_t (&key)[32]) {
    // The key bytes are read as little-endian words whatever the host's byte order, so the same
    // key gives the same stream on every machine.
    for (int i = 0; i < 8; ++i) {
      key_[i] = static_cast<std::uint32_t>(key[4 * i]) | static_cast<std::uint32_t>(key[4 * i + 1]) << 8 |
                static_cast<std::uint32_t>(key[4 * i + 2]) << 16 | static_cast<std::uint32_t>(key[4 * i + 3]) << 24;
    }
  }

  // The first word drawn is the low half; swapping the two would change every plane.
  std::uint64_t next_u64() {
    std::uint64_t low = next_u32();
    std::uint64_t high = next_u32();
    return low | high << 32;
  }

 private:
  std::uint32_t next_u32() {
    if (index_ == 16) refill();
    return block_[index_++];
  }

  static std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
  static void quarter(std::uint32_t* s, int a, int b, int c, int d) {
    s[a] += s[b]; s[d] = rotl(s[d] ^ s[a], 16);
    s[c] += s[d]; s[b] = rotl(s[b] ^ s[c], 12);
    s[a] += s[b]; s[d] = rotl(s[d] ^ s[a], 8);
    s[c] += s[d]; s[b] = rotl(s[b] ^ s[c], 7);
  }

  // Makes the next 16 words: ten passes of four column and four diagonal quarter rounds are the 20
  // rounds, and the input is then added back. The counter moves on afterwards, so the first block
  // uses counter 0.
  void refill() {
    std::uint32_t input[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) input[4 + i] = key_[i];
    input[12] = static_cast<std::uint32_t>(counter_);
    input[13] = static_cast<std::uint32_t>(counter_ >> 32);
    input[14] = 0;
    input[15] = 0;
    std::uint32_t s[16];
    std::memcpy(s, input, sizeof s);
    for (int round = 0; round < 10; ++round) {
      quarter(s, 0, 4, 8, 12); quarter(s, 1, 5, 9, 13); quarter(s, 2, 6, 10, 14); quarter(s, 3, 7, 11, 15);
      quarter(s, 0, 5, 10, 15); quarter(s, 1, 6, 11, 12); quarter(s, 2, 7, 8, 13); quarter(s, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) block_[i] = s[i] + input[i];
    ++counter_;
    index_ = 0;
  }

  std::uint32_t key_[8];
  std::uint64_t counter_ = 0;
  std::uint32_t block_[16] = {};
  // Starting at 16, one past the block, makes the first draw call `refill`.
  int index_ = 16;
};

// ---- the standard normal sampler: a 256-layer ziggurat ----

struct ZigguratTables {
  double x[257];
  double f[257];
};

// kZigR is where the tail begins and kZigV the area shared by the layers. The two fit 256 layers
// together, so neither can change alone.
constexpr double kZigR = 3.6541528853610088;
constexpr double kZigV = 0.00492867323399;

const ZigguratTables& ziggurat() {
  static const ZigguratTables tables = [] {
    ZigguratTables t{};
    auto f = [](double v) { return std::exp(-v * v / 2.0); };
    auto g = [](double y) { return std::sqrt(-2.0 * std::log(y)); };
    // The bottom layer also holds the tail, so its edge is that of a rectangle with area kZigV and
    // height f(kZigR), which lies beyond kZigR.
    t.x[0] = kZigV / f(kZigR);
    t.x[1] = kZigR;
    // Equal areas mean x[k-1] * (f(x[k]) - f(x[k-1])) = kZigV; solving for f(x[k]) and inverting
    // the curve gives the next edge.
    for (int k = 2; k < 256; ++k) t.x[k] = g(kZigV / t.x[k - 1] + f(t.x[k - 1]));
    // Set outright rather than computed, so rounding in the recurrence cannot leave the last edge
    // off 0.
    t.x[256] = 0.0;
    for (int k = 0; k <= 256; ++k) t.f[k] = f(t.x[k]);
    return t;
  }();
  return tables;
}

double bits_to_f64(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// Rejection sampling: one sample uses a varying number of draws from the stream, so samples can
// only be reproduced by taking them in order from the start.
double standard_normal(ChaChaStream& stream) {
  const ZigguratTables& z = ziggurat();
  while (true) {
    const std::uint64_t u = stream.next_u64();
    // One draw serves twice: the low 8 bits pick the layer and the top 52 bits the signed
    // position.
    const std::size_t i = u & 0xFF;
    // The 52 bits become the fraction of a double in [2, 4), and subtracting 3 gives [-1, 1). All
    // bits 0 gives -1.0; only the top one set gives 3.0 - 3.0 = 0.
    const double s = bits_to_f64((u >> 12) | 0x4000000000000000ULL) - 3.0;
    const double x = s * z.x[i];
    // Inside the next layer's edge the whole height of this layer lies under the curve, so no
    // exponential is needed.
    if (std::fabs(x) < z.x[i + 1]) return x;
    if (i == 0) {
      double xt = 0.0;
      double y = 0.0;
      do {
        // The bits form a double in [1, 2); subtracting slightly less than 1 keeps the result
        // above 0, so the logarithms stay finite.
        const double a = bits_to_f64((stream.next_u64() >> 12) | 0x3FF0000000000000ULL) - 0.9999999999999999;
        const double b = bits_to_f64((stream.next_u64() >> 12) | 0x3FF0000000000000ULL) - 0.9999999999999999;
        xt = std::log(a) / kZigR;
        y = std::log(b);
      } while (!(xt * xt <= -2.0 * y));
      // `xt` is 0 or negative, so both forms land at or beyond kZigR in magnitude, with the sign
      // of `s`.
      return s < 0.0 ? xt - kZigR : kZigR - xt;
    }
    // The point is in the strip the curve crosses: pick a height between the layer's two edges and
    // keep `x` if it falls under the curve. Otherwise the loop starts over with a new layer.
    const double v = static_cast<double>(stream.next_u64() >> 11) * 0x1.0p-53;
    const double t = z.f[i + 1] + v * (z.f[i] - z.f[i + 1]);
    if (std::exp(x * x * -0.5) > t) return x;
  }
}

// ---- the hyperplanes ----

// The components of the 128 hyperplanes for `dimensions` inputs, rounded to single precision and laid
// out by component: planes[j * 128 + i] is component j of hyperplane i.
std::vector<float> draw_planes(std::uint64_t seed, std::size_t dimensions) {
  std::vector<float> planes(dimensions * 128);
  for (std::size_t i = 0; i < 128; ++i) {
    std::uint8_t message[9];
    // The hashed message is the seed in little-endian order followed by the plane's index, which
    // gives each hyperplane a stream of its own. The dimension is not part of it, so a shorter
    // embedding uses the leading components of the same planes.
    for (int b = 0; b < 8; ++b) message[b] = static_cast<std::uint8_t>(seed >> (8 * b));
    message[8] = static_cast<std::uint8_t>(i);
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, message, sizeof message);
    std::uint8_t key[32];
    blake3_hasher_finalize(&hasher, key, sizeof key);
    ChaChaStream stream(key);
    for (std::size_t j = 0; j < dimensions; ++j) planes[j * 128 + i] = static_cast<float>(standard_normal(stream));
  }
  return planes;
}

// The planes depend only on the seed and the dimension: drawn once per pair and kept (a store sees one
// or two dimensions).
std::shared_ptr<const std::vector<float>> planes_for(std::uint64_t seed, std::size_t dimensions) {
  static std::mutex mutex;
  static std::map<std::pair<std::uint64_t, std::size_t>, std::shared_ptr<const std::vector<float>>> cache;
  const auto key = std::make_pair(seed, dimensions);
  {
    // The lock is not held while drawing, so other dimensions are not held up. Two threads may
    // draw the same planes at once; `emplace` keeps the first set and both get that one.
    std::lock_guard lock(mutex);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  auto planes = std::make_shared<const std::vector<float>>(draw_planes(seed, dimensions));
  std::lock_guard lock(mutex);
  // Callers still using dropped planes hold them through their shared_ptr.
  if (cache.size() >= 16) cache.clear();  // bounded: a process that hashes many dimensions redraws
  return cache.emplace(key, std::move(planes)).first->second;
}

// Each accumulator sums in component order, in single precision, the product rounded before the sum;
// the loop over the 128 accumulators is what the compiler vectorises.
u128 signs_against(std::span<const float> x, const std::vector<float>& planes) {
  float acc[128] = {};
  for (std::size_t j = 0; j < x.size(); ++j) {
    const float xj = x[j];
    const float* row = planes.data() + j * 128;
    for (int i = 0; i < 128; ++i) {
      const float product = xj * row[i];
      acc[i] = acc[i] + product;
    }
  }
  u128 out = 0;
  for (int i = 0; i < 128; ++i) {
    // Hyperplane i decides bit i. A sum of exactly 0 leaves the bit 0, so an all-zero embedding
    // hashes to 0.
    if (acc[i] > 0.0f) out |= u128{1} << i;
  }
  return out;
}

// ---- text forms ----

constexpr char kBase32Hex[] = "0123456789abcdefghijklmnopqrstuv";

// Only lowercase letters count; "V" is refused although "v" is 31.
int base32_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'v') return c - 'a' + 10;
  return -1;
}

/// Decodes base32hex text, 5 bits a character, handing each whole byte to `emit` in order. False at a
/// character outside the alphabet, or when the unused bits of the last character are not 0.
template <class Emit>
bool decode_base32(std::string_view text, Emit&& emit) {
  // `buffer` holds the bits not yet handed out, fewer than 8 after each character. "04" is 00000
  // 00100: byte 0x01, then 00 left, accepted; "05" leaves 01 and is refused. `emit` may already
  // have run when the answer is false, so callers must drop what they collected.
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base32_value(c);
    if (v < 0) return false;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      emit(static_cast<std::uint8_t>(buffer >> bits));
    }
    buffer &= (1u << bits) - 1;
  }
  return buffer == 0;
}

bool all_base32hex(std::string_view text) {
  for (char c : text) {
    if (base32_value(c) < 0) return false;
  }
  return true;
}

void append_utf8(std::string& out, UChar32 c) {
  const auto u = static_cast<std::uint32_t>(c);
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (u >> 12)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (u >> 18)));
    out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : bytes) {
    // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed and
    // would disturb the upper hash bits.
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// The range is literal text, not built from kMinDimension and kMaxDimension, so a change to either
// must be repeated here.
std::string dimension_error(std::size_t d) {
  return "Invalid dimension: got " + std::to_string(d) + ", expected range (64, 2048)";
}

std::string profile_mismatch(std::uint8_t code) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "Profile mismatch: expected Mini128, got Type 0x";
  if (code >= 16) text.push_back(kHex[code >> 4]);
  text.push_back(kHex[code & 0xF]);
  return text;
}

}  // namespace

u128 embedding_simhash128(std::span<const float> embedding, std::uint64_t seed) {
  if (embedding.empty()) return 0;
  // The largest kept set is 4096 * 128 floats, 2 MiB, so the 16 cached sets take at most 32 MiB.
  if (embedding.size() <= 4096) return signs_against(embedding, *planes_for(seed, embedding.size()));
  return signs_against(embedding, draw_planes(seed, embedding.size()));  // too large to keep
}

std::string elid_encode(std::span<const float> embedding, std::uint64_t seed) {
  const std::size_t d = embedding.size();
  if (d < kMinDimension || d > kMaxDimension) throw ElidError(dimension_error(d));
  // Checked before any arithmetic, since one NaN or infinity would spread through the norm to
  // every component.
  for (float v : embedding) {
    if (!std::isfinite(v)) throw ElidError("Invalid embedding value (NaN or Inf detected)");
  }
  std::vector<float> normalised(embedding.begin(), embedding.end());
  float q = 0.0f;
  for (float v : normalised) {
    const float square = v * v;
    q = q + square;
  }
  const float n = std::sqrt(q);
  // An all-zero embedding is left as it is; dividing by its norm would give NaN.
  if (q > 0.0f) {
    for (float& v : normalised) v = v / n;
  }
  const std::array<std::uint8_t, 16> payload = simhash_bytes(embedding_simhash128(normalised, seed));
  // Two header bytes, the first with profile code 1 in its low four bits, which the readers check.
  // With the 16 hash bytes they make 144 bits, hence 29 characters with one unused bit.
  std::uint8_t bytes[18] = {0x01, 0x00};
  std::memcpy(bytes + 2, payload.data(), payload.size());
  return base32hex_encode(bytes);
}

// The order of the checks decides which error is reported: both texts must decode and hold a
// header before the codes are read, and the exact size comes last, so an ID of another profile is
// reported as a mismatch whatever its length.
std::uint32_t elid_distance(std::string_view a, std::string_view b) {
  std::optional<std::vector<std::uint8_t>> x = base32hex_decode(a);
  if (!x) throw ElidError("Invalid base32hex encoding");
  std::optional<std::vector<std::uint8_t>> y = base32hex_decode(b);
  if (!y) throw ElidError("Invalid base32hex encoding");
  if (x->size() < 2 || y->size() < 2) throw ElidError("Invalid base32hex encoding");
  const std::uint8_t code_a = (*x)[0] & 0x0F;
  if (code_a == 4) throw ElidError("Invalid ID header");
  const std::uint8_t code_b = (*y)[0] & 0x0F;
  if (code_b == 4) throw ElidError("Invalid ID header");
  if (code_a != 1) throw ElidError(profile_mismatch(code_a));
  if (code_b != 1) throw ElidError(profile_mismatch(code_b));
  if (x->size() != 18 || y->size() != 18) throw ElidError("Invalid base32hex encoding");
  std::uint32_t distance = 0;
  for (std::size_t i = 2; i < 18; ++i) distance += std::popcount(static_cast<std::uint8_t>((*x)[i] ^ (*y)[i]));
  return distance;
}

// Equal hashes give 1.0 and 64 differing bits give 0.5. Encoder errors leave as MemoryError of
// kind Elid.
double elid_similarity(std::string_view a, std::string_view b) {
  if (!all_base32hex(a) || !all_base32hex(b)) throw MemoryError::elid("Invalid base32hex encoding");
  try {
    return 1.0 - static_cast<double>(elid_distance(a, b)) / 128.0;
  } catch (const ElidError& e) {
    throw MemoryError::elid(e.what());
  }
}

std::optional<ElidPayload> read_elid(std::string_view elid) {
  // The checks of elid_similarity and elid_distance, without building their errors: 29 characters of
  // the alphabet (18 bytes), the last one's unused bit 0, profile code 1.
  if (elid.size() != 29) return std::nullopt;
  // The length check above keeps the writes in bounds: 29 characters are 145 bits, which yield 18
  // bytes and one spare bit.
  std::uint8_t bytes[18];
  std::size_t out = 0;
  if (!decode_base32(elid, [&](std::uint8_t byte) { bytes[out++] = byte; }) || (bytes[0] & 0x0F) != 1) {
    return std::nullopt;
  }
  ElidPayload payload;
  std::memcpy(payload.bytes.data(), bytes + 2, 16);
  return payload;
}

double elid_similarity(const ElidPayload& a, const ElidPayload& b) {
  std::uint32_t distance = 0;
  for (std::size_t i = 0; i < 16; ++i) distance += std::popcount(static_cast<std::uint8_t>(a.bytes[i] ^ b.bytes[i]));
  return 1.0 - static_cast<double>(distance) / 128.0;
}

EmbeddingHashes memory_entry_embedding_hash(std::span<const float> embedding) {
  EmbeddingHashes out;
  try {
    // Runs first because it refuses a bad dimension or a non-finite value, which
    // `embedding_simhash128` does not check.
    out.elid = elid_encode(embedding, kSimhashSeed);
  } catch (const ElidError& e) {
    throw MemoryError::elid(e.what());
  }
  // This hashes the embedding as given, while the ELID hashes a normalised copy. Scaling keeps the
  // sign of a sum except for rounding effects, so the two may differ in a bit whose sum is near 0.
  const u128 h = embedding_simhash128(embedding, kSimhashSeed);
  out.simhash_hex = simhash_to_hex_text(h);
  out.bands = split_bands(simhash_bytes(h), kNumBands);
  return out;
}

std::uint64_t compute_text_simhash(std::string_view text) {
  if (text.empty()) return 0;
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the hash independent of the process's locale; Turkish rules, for one,
  // lowercase "I" differently.
  unicode.toLower(icu::Locale::getRoot());
  std::vector<UChar32> chars;
  chars.reserve(static_cast<std::size_t>(unicode.length()));
  // Steps by code point, so a character stored as a surrogate pair counts once.
  for (std::int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1)) chars.push_back(unicode.char32At(i));

  std::int64_t counts[64] = {};
  auto add = [&counts](std::uint64_t hash) {
    // Each feature votes on every bit, +1 where its hash has a 1 and -1 where it has a 0; a
    // repeated feature votes each time.
    for (int b = 0; b < 64; ++b) counts[b] += (hash >> b & 1) ? 1 : -1;
  };
  std::string feature;
  const std::size_t n = chars.size();
  // "ab c" has the triples "ab " and "b c" and the words "ab" and "c", four votes in all. Below
  // three characters there is no triple, so each character votes alone.
  if (n >= 3) {
    for (std::size_t k = 0; k + 2 < n; ++k) {
      feature.clear();
      for (std::size_t m = k; m < k + 3; ++m) append_utf8(feature, chars[m]);
      add(fnv1a(feature));
    }
    feature.clear();
    for (UChar32 c : chars) {
      if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
        if (!feature.empty()) add(fnv1a(feature));
        feature.clear();
      } else {
        append_utf8(feature, c);
      }
    }
    // The last word has no white space after it to trigger its vote.
    if (!feature.empty()) add(fnv1a(feature));
  } else {
    for (UChar32 c : chars) {
      feature.clear();
      append_utf8(feature, c);
      add(fnv1a(feature));
    }
  }
  std::uint64_t out = 0;
  for (int b = 0; b < 64; ++b) {
    // A tie leaves the bit 0: for "ab", a bit is set only where both characters' hashes have a 1.
    if (counts[b] > 0) out |= std::uint64_t{1} << b;
  }
  return out;
}

double text_simhash_similarity(std::uint64_t a, std::uint64_t b) {
  return 1.0 - static_cast<double>(std::popcount(a ^ b)) / 64.0;
}

double embedding_simhash_similarity(u128 a, u128 b) {
  const u128 x = a ^ b;
  const int bits = std::popcount(static_cast<std::uint64_t>(x)) + std::popcount(static_cast<std::uint64_t>(x >> 64));
  return 1.0 - static_cast<double>(bits) / 128.0;
}

// `n` must divide 16, otherwise the result is empty. With n = 4 each key covers 4 bytes and has 7
// characters. A key does not say which band it came from, so equal bytes in two positions give
// equal keys.
std::vector<std::string> split_bands(const std::array<std::uint8_t, 16>& bytes, std::uint8_t n) {
  std::vector<std::string> bands;
  if (n == 0 || 16 % n != 0) return bands;
  const std::size_t width = 16 / n;
  bands.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    bands.push_back(base32hex_encode(std::span<const std::uint8_t>(bytes.data() + k * width, width)));
  }
  return bands;
}

// Accepts one leading "+", either letter case and fewer than 32 digits; "+" alone gives nothing.
// Leading zeros do not count towards the limit, because only the value's top four bits are tested.
std::optional<u128> parse_simhash_hex(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  u128 value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    if (value >> 124 != 0) return std::nullopt;  // one more digit would pass 128 bits
    value = value << 4 | static_cast<u128>(digit);
  }
  return value;
}

// Leading zeros are kept, so 10 becomes 31 zeros and an "a".
std::string simhash_to_hex_text(u128 value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 31; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[static_cast<unsigned>(value & 0xF)];
    value >>= 4;
  }
  return out;
}

// The most significant byte comes first, matching the hex text, so the first band holds the
// highest-numbered hyperplanes.
std::array<std::uint8_t, 16> simhash_bytes(u128 value) {
  std::array<std::uint8_t, 16> out{};
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  return out;
}

std::string base32hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : bytes) {
    // Fewer than 5 bits wait here between bytes; older bits shift off the top or are masked away
    // by 0x1F.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Hex[(buffer >> bits) & 0x1F]);
    }
  }
  // The last bits are padded with zeros on the right, as the decoder demands: 0xFF gives 11111 and
  // 11100, "vs".
  if (bits > 0) out.push_back(kBase32Hex[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

std::optional<std::vector<std::uint8_t>> base32hex_decode(std::string_view text) {
  const std::size_t tail = text.size() % 8;
  // These remainders carry 5, 15 or 30 bits and would leave 5 or more unused, a length that no
  // whole number of bytes encodes to.
  if (tail == 1 || tail == 3 || tail == 6) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  if (!decode_base32(text, [&](std::uint8_t byte) { out.push_back(byte); })) return std::nullopt;
  return out;
}

namespace detail {

// `index` counts 64-bit draws from 0, and each call replays the stream from its start.
std::uint64_t chacha20_u64_at(const std::uint8_t (&key)[32], std::size_t index) {
  ChaChaStream stream(key);
  for (std::size_t i = 0; i < index; ++i) stream.next_u64();
  return stream.next_u64();
}

// `k` must be 0 to 256; it is not checked.
double ziggurat_x(int k) { return ziggurat().x[k]; }
double ziggurat_f(int k) { return ziggurat().f[k]; }

}  // namespace detail

}  // namespace ploven::memory
