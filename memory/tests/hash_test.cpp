// The similarity hashes against fixed vectors: they are a stored format, read by other processes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "memory/error.h"
#include "memory/hash.h"

extern "C" {
#include "blake3.h"
}

namespace ploven::memory {
namespace {

TEST(Primitives, PublishedVectors) {
  // BLAKE3 of the empty input.
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::uint8_t out[32];
  blake3_hasher_finalize(&hasher, out, sizeof out);
  EXPECT_EQ(out[0], 0xaf);
  EXPECT_EQ(out[1], 0x13);
  EXPECT_EQ(out[31], 0x62);
  // ChaCha20, RFC 7539 appendix A.1, test vector 1 (zero key, zero nonce, block 0): 76 b8 e0 ad a0 f1
  // 3d 90 ... and, at byte 56, c3 87 b6 69 b2 ee 65 86.
  const std::uint8_t zero_key[32] = {};
  EXPECT_EQ(detail::chacha20_u64_at(zero_key, 0), 0x903df1a0ade0b876ULL);
  EXPECT_EQ(detail::chacha20_u64_at(zero_key, 7), 0x8665eeb269b687c3ULL);
  // The sampler's tables, by the rule.
  EXPECT_DOUBLE_EQ(detail::ziggurat_x(0), 3.91075795953709);
  EXPECT_EQ(detail::ziggurat_x(2), 3.4492782985609645);
  EXPECT_EQ(detail::ziggurat_x(255), 0.2152418959132738);
  EXPECT_NEAR(detail::ziggurat_f(0), 0.000477467764586655, 1e-17);  // F may differ in its last bits
  EXPECT_EQ(detail::ziggurat_f(256), 1.0);
}

TEST(TextSimhash, KnownValues) {
  EXPECT_EQ(compute_text_simhash(""), 0u);
  EXPECT_EQ(compute_text_simhash("abc"), 0xe71fa2190541574bULL);  // FNV-1a of "abc": one trigram, one word
  EXPECT_EQ(compute_text_simhash("ABC"), 0xe71fa2190541574bULL);
  // Two characters: each alone, so a bit is set only where both hashes have it (a tie gives 0).
  EXPECT_EQ(compute_text_simhash("ab"), 0xaf63dc4c8601ec8cULL & 0xaf63df4c8601f1a5ULL);
  // Final capital sigma lower-cases to the final form, as full Unicode lower-casing does.
  EXPECT_EQ(compute_text_simhash("ΟΔΟΣ"), compute_text_simhash("οδος"));
  EXPECT_NE(compute_text_simhash("ΟΔΟΣ"), compute_text_simhash("οδοσ"));
}

TEST(TextSimhash, Similarity) {
  EXPECT_EQ(text_simhash_similarity(0, 0), 1.0);
  EXPECT_EQ(text_simhash_similarity(0, ~std::uint64_t{0}), 0.0);
  EXPECT_EQ(embedding_simhash_similarity(5, 5), 1.0);
  EXPECT_EQ(embedding_simhash_similarity(0, ~u128{0}), 0.0);
}

TEST(Base32Hex, Vectors) {
  const std::uint8_t zeros[] = {0, 0, 0, 0};
  const std::uint8_t ones[] = {0xFF, 0xFF, 0xFF, 0xFF};
  const std::uint8_t mixed[] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(base32hex_encode(zeros), "0000000");
  EXPECT_EQ(base32hex_encode(ones), "vvvvvvo");
  EXPECT_EQ(base32hex_encode(mixed), "28q5cu0");
  EXPECT_EQ(base32hex_decode("28q5cu0"), std::vector<std::uint8_t>(std::begin(mixed), std::end(mixed)));
  EXPECT_FALSE(base32hex_decode("vvvvvvv"));  // unused bits set
  EXPECT_FALSE(base32hex_decode("000"));      // no byte string encodes to 3 characters
  EXPECT_FALSE(base32hex_decode("0000V00"));  // upper case is outside the alphabet
}

TEST(SimhashHex, ParseAndFormat) {
  EXPECT_EQ(simhash_to_hex_text(0), std::string(32, '0'));
  EXPECT_EQ(simhash_to_hex_text(~u128{0}), std::string(32, 'f'));
  EXPECT_EQ(parse_simhash_hex("FF"), u128{255});
  EXPECT_EQ(parse_simhash_hex("+ff"), u128{255});
  EXPECT_EQ(parse_simhash_hex(std::string(40, '0') + "1"), u128{1});
  for (std::string bad : {std::string(""), std::string("+"), std::string("-"), std::string("-1"),
                          std::string("1") + std::string(32, '0'), std::string("xyz!")}) {
    EXPECT_FALSE(parse_simhash_hex(bad)) << bad;
  }
}

TEST(Bands, Split) {
  const std::array<std::uint8_t, 16> zero{};
  EXPECT_EQ(split_bands(zero, 4), (std::vector<std::string>(4, "0000000")));
  for (std::uint8_t n : {0, 3, 5}) EXPECT_TRUE(split_bands(zero, n).empty());
}

std::vector<float> ramp(std::size_t d) {
  std::vector<float> v(d);
  for (std::size_t i = 0; i < d; ++i) v[i] = std::sin(static_cast<float>(i) * 0.37f + 0.1f);
  return v;
}

TEST(EmbeddingHash, FormsAndRefusals) {
  const EmbeddingHashes h = memory_entry_embedding_hash(ramp(384));
  EXPECT_EQ(h.elid.size(), 29u);
  EXPECT_EQ(h.elid.substr(0, 3), "040");
  EXPECT_EQ(h.simhash_hex.size(), 32u);
  ASSERT_EQ(h.bands.size(), 4u);
  for (const std::string& band : h.bands) EXPECT_EQ(band.size(), 7u);
  EXPECT_EQ(elid_similarity(h.elid, h.elid), 1.0);
  // Deterministic across calls (and processes: nothing but the seed goes in).
  EXPECT_EQ(memory_entry_embedding_hash(ramp(384)).simhash_hex, h.simhash_hex);

  EXPECT_EQ(elid_encode(std::vector<float>(64, 0.0f)), "04" + std::string(27, '0'));
  EXPECT_EQ(embedding_simhash128(std::vector<float>(64, 0.0f), kSimhashSeed), 0u);
  for (std::size_t d : {63u, 2049u}) {
    try {
      memory_entry_embedding_hash(ramp(d));
      FAIL() << d;
    } catch (const MemoryError& e) {
      EXPECT_EQ(std::string(e.what()),
                "ELID error: Invalid dimension: got " + std::to_string(d) + ", expected range (64, 2048)");
    }
  }
  std::vector<float> nan = ramp(64);
  nan[3] = NAN;
  EXPECT_THROW(memory_entry_embedding_hash(nan), MemoryError);
}

TEST(EmbeddingHash, PinnedValues) {
  // The stored format pinned: any change to the hyperplanes, the sampler or the text forms shows here.
  const EmbeddingHashes h = memory_entry_embedding_hash(ramp(384));
  EXPECT_EQ(h.elid, "040crdagvdo2fbri6sudvv641s3k2");
  EXPECT_EQ(h.simhash_hex, "cdb550fb7027af72373cdffcc40f0741");
  EXPECT_EQ(h.bands, (std::vector<std::string>{"pmql1uo", "e0jqusg", "6sudvv0", "og7geg8"}));
  // A unit vector along component 0: bit i is the sign of the first number drawn for hyperplane i.
  std::vector<float> unit(64, 0.0f);
  unit[0] = 1.0f;
  EXPECT_EQ(simhash_to_hex_text(embedding_simhash128(unit, kSimhashSeed)), "1eb1de755744f388c9fa53153a3f1ac3");
}

TEST(Elid, Comparisons) {
  const std::string a = elid_encode(ramp(128));
  try {
    elid_similarity(a, "040V");
    FAIL();
  } catch (const MemoryError& e) {
    EXPECT_STREQ(e.what(), "ELID error: Invalid base32hex encoding");
  }
  // Profile codes other than Mini128's.
  std::string other = a;
  other[1] = '8';  // header byte 0x02
  EXPECT_THROW(elid_distance(a, other), ElidError);
  try {
    elid_distance(other, a);
  } catch (const ElidError& e) {
    EXPECT_STREQ(e.what(), "Profile mismatch: expected Mini128, got Type 0x2");
  }
  std::string header = a;
  header[1] = 'g';  // header byte 0x04
  try {
    elid_distance(a, header);
  } catch (const ElidError& e) {
    EXPECT_STREQ(e.what(), "Invalid ID header");
  }
  EXPECT_THROW(elid_distance("", a), ElidError);

  // The search reads the query's ELID once; it agrees with elid_similarity on what it accepts.
  const std::string b = elid_encode(ramp(256));
  std::string high_bits = b;
  high_bits[0] = '4';  // header byte 0x21: high bits take no part
  for (const std::string& text : {a, b, high_bits, other, header, std::string(""), a.substr(0, 28), a + "0",
                                  std::string("040V") + a.substr(4)}) {
    std::optional<double> expected;
    try {
      expected = elid_similarity(text, a);
    } catch (const MemoryError&) {
    }
    std::optional<ElidPayload> read = read_elid(text);
    ASSERT_EQ(read.has_value(), expected.has_value()) << text;
    if (read) {
      EXPECT_EQ(elid_similarity(*read, *read_elid(a)), *expected) << text;
    }
  }
}

}  // namespace
}  // namespace ploven::memory
