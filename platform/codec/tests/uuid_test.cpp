/*
 * Checks UUID parsing, formatting, hashing and generation, and the SipHash-1-3 function, against
 * fixed expected results. One canonical text ties the cases together: the accepted spellings must
 * parse to the same value and print back as that text, and its raw bytes feed one of the hash
 * checks. Rejected input is matched on the exact exception message, so rewording an error breaks
 * these tests.
 */
#include "platform/codec/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "platform/codec/siphash.h"

namespace ploven::codec {
namespace {

constexpr const char* kCanonical = "00112233-4455-6677-8899-aabbccddeeff";

TEST(Uuid, ParsesEveryAcceptedForm) {
  const Uuid expected = Uuid::parse(kCanonical);
  EXPECT_EQ(expected.bytes()[0], 0x00);
  EXPECT_EQ(expected.bytes()[1], 0x11);
  EXPECT_EQ(expected.bytes()[15], 0xff);
  for (const char* form : {"00112233-4455-6677-8899-AABBCCDDEEFF", "00112233445566778899aabbccddeeff",
                           "{00112233-4455-6677-8899-aabbccddeeff}", "urn:uuid:00112233-4455-6677-8899-AaBbCcDdEeFf"}) {
    const Uuid parsed = Uuid::parse(form);
    EXPECT_EQ(parsed, expected) << form;
    EXPECT_EQ(parsed.to_string(), kCanonical) << form;
    // Equal values must hash equally, or lookups in unordered containers would miss them.
    EXPECT_EQ(std::hash<Uuid>{}(parsed), std::hash<Uuid>{}(expected));
  }
}

struct BadUuid {
  std::string text;
  const char* reason;
};

// Positions count characters from 1 and include any prefix: in the `urn:uuid:` case, 9 prefix
// characters plus 35 put the `g` at 44. A bad character is reported ahead of a bad length, as
// `xyz` shows, while groups are numbered from 0 and the first wrong one is named.
TEST(Uuid, DescribesWhatIsWrong) {
  const BadUuid cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"xyz", "invalid character: found `x` at 1"},
      {"abc", "invalid length: expected length 32 for simple format, found 3"},
      {"0011223344556677889", "invalid length: expected length 32 for simple format, found 19"},
      {"00112233-4455-6677-8899aabbccddeeff", "invalid group count: expected 5, found 4"},
      {"0011223-44556-6677-8899-aabbccddeeff", "invalid group length in group 0: expected 8, found 7"},
      {"00112233-4455-6677-8899-aabbccddeef", "invalid group length in group 4: expected 12, found 11"},
      {"00112233-4455-667-78899-aabbccddeeff", "invalid group length in group 2: expected 4, found 3"},
      {"URN:UUID:00112233-4455-6677-8899-aabbccddeeff", "invalid character: found `U` at 1"},
      {"urn:uuid:00112233-4455-6677-8899-aabbccddeegf", "invalid character: found `g` at 44"},
      {"{00112233-4455-6677-8899-aabbccddeeff", "invalid character: found `{` at 1"},
      {"{}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:", "invalid group count: expected 5, found 1"},
      {"00112233-4455-6677-8899-aabbccddeeé", "invalid character: found `é` at 35"},
  };
  for (const auto& c : cases) {
    try {
      Uuid::parse(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const UuidError& e) {
      EXPECT_STREQ(e.what(), c.reason) << c.text;
    }
  }
}

TEST(Uuid, RandomVersion4) {
  std::set<Uuid> seen;
  for (int i = 0; i < 100; ++i) {
    const Uuid id = Uuid::new_v4();
    const std::string text = id.to_string();
    // Two groups and two hyphens (8+1+4+1) put the version digit at index 14; the variant digit
    // follows at 19, where the top bits 10 allow only 8, 9, a or b.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
    EXPECT_EQ(Uuid::parse(text), id);
    seen.insert(id);
  }
  // A repeated id would collapse in the set and lower the count.
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_TRUE(Uuid().is_nil());
}

TEST(SipHash13, MatchesTheReferenceWithAZeroKey) {
  // Reference values: the unseeded SipHash-1-3 that CPython uses for bytes (PYTHONHASHSEED=0).
  std::string counting;
  // Appended byte by byte because the first value is NUL, which would end a C string literal.
  for (int i = 0; i < 16; ++i) counting += static_cast<char>(i);
  EXPECT_EQ(static_cast<std::int64_t>(siphash13(counting)), -8542738587087157833);
  EXPECT_EQ(static_cast<std::int64_t>(siphash13("abc")), -4594863902769663758);
  const Uuid uuid = Uuid::parse(kCanonical);
  const auto& bytes = uuid.bytes();
  EXPECT_EQ(static_cast<std::int64_t>(siphash13(std::string_view(reinterpret_cast<const char*>(bytes.data()), 16))),
            6073007937184637603);
}

}  // namespace
}  // namespace ploven::codec
