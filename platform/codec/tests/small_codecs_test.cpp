/*
 * Checks three text formats: strict Base64, compact durations and RFC 3339 times. The tests fix
 * the exact output as well as the exact reason for each refusal, so a change of wording counts as
 * a failure. Most inputs sit on a boundary, such as the smallest duration, a leap second or a
 * fraction with more than nine digits. The time tests share the helper at, which parses a text
 * into a UtcTime.
 */
#include <gtest/gtest.h>

#include "platform/codec/base64.h"
#include "platform/codec/duration.h"
#include "platform/codec/time.h"

namespace ploven::codec {
namespace {

using namespace std::chrono_literals;

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(base64_encode(std::string_view("")), "");
  EXPECT_EQ(base64_encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(std::string_view("foo")), "Zm9v");
  // These two bytes split into the six-bit groups 62, 63 and 60, so the result uses both + and /,
  // the symbols in which the standard and URL-safe alphabets differ.
  EXPECT_EQ(base64_encode(std::string_view("\xfb\xff")), "+/8=");
}

TEST(Base64, DecodesOnlyCanonicalText) {
  EXPECT_EQ(base64_decode_strict(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(base64_decode_strict("Zm9vYg=="), (std::vector<std::uint8_t>{'f', 'o', 'o', 'b'}));
  EXPECT_EQ(base64_decode_strict("+/8="), (std::vector<std::uint8_t>{0xfb, 0xff}));
  struct Bad {
    const char* text;
    const char* reason;
  };
  // Symbols are reported by their ASCII number, so 10 is the line break and 61 is the equals sign.
  // In "Zh==" the h stands for 33, binary 100001, but one byte uses just its top two bits; the
  // remaining 0001 must be zero, or several texts would decode to the same byte.
  const Bad cases[] = {
      {"Zm9vYg", "Invalid padding"},             // padding stripped
      {"Zg=", "Invalid padding"},
      {"Z", "Invalid input length"},
      {"Zm9v\nYg==", "Invalid symbol 10, offset 4."},  // broken into lines
      {"-_8=", "Invalid symbol 45, offset 0."},        // URL-safe alphabet
      {"Zh==", "Invalid last symbol 104, offset 1."},  // non-zero trailing bits
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"=Zg=", "Invalid symbol 61, offset 0."},
  };
  for (const auto& c : cases) {
    try {
      base64_decode_strict(c.text);
      // Records a failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const Base64Error& e) {
      EXPECT_STREQ(e.what(), c.reason) << c.text;
    }
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  // Lengths 0 to 39 cover all three remainders modulo 3, and with them no, one and two padding
  // characters. The byte is appended after the check, so length 0 is tested first. The values run
  // 200, 237 and then 274, which wraps to 18, so high and low bytes both occur.
  for (int n = 0; n < 40; ++n) {
    const std::string text = base64_encode(bytes);
    const auto decoded = base64_decode_strict(text);
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), bytes);
    bytes += static_cast<char>(n * 37 + 200);
  }
}

TEST(Duration, CompactText) {
  EXPECT_EQ(format_duration(30s), "30s");
  // The unit is the largest one that gives at least 1, and trailing zeros of the fraction are
  // dropped: 1500 ms becomes 1.5s, while 250 ms stays in milliseconds.
  EXPECT_EQ(format_duration(1500ms), "1.5s");
  EXPECT_EQ(format_duration(250ms), "250ms");
  EXPECT_EQ(format_duration(12500ns), "12.5\u00b5s");
  EXPECT_EQ(format_duration(7ns), "7ns");
  EXPECT_EQ(format_duration(0ns), "0ns");
  EXPECT_EQ(format_duration(1s + 1ns), "1.000000001s");
  EXPECT_EQ(format_duration(1000001ns), "1.000001ms");
  EXPECT_EQ(format_duration(-250ms), "-250ms");
  // With a 64-bit count this is -2^63, whose positive counterpart does not fit the same type, so
  // the sign cannot be handled by negating the value.
  EXPECT_EQ(format_duration(std::chrono::nanoseconds::min()), "-9223372036.854775808s");
}

UtcTime at(const char* text) { return parse_rfc3339(text); }

TEST(UtcTime, WritesAsManyFractionDigitsAsNeeded) {
  const std::int64_t base = at("2024-05-06T07:08:09Z").seconds();
  struct Case {
    std::uint32_t nanos;
    const char* plus;
    const char* z;
  };
  // The fraction is written in groups of three digits, using the fewest groups that lose nothing.
  // 250'000 ns needs six digits, but 120'500 ns is 120.5 microseconds and so needs nine.
  const Case cases[] = {
      {0, "2024-05-06T07:08:09+00:00", "2024-05-06T07:08:09Z"},
      {250'000'000, "2024-05-06T07:08:09.250+00:00", "2024-05-06T07:08:09.250Z"},
      {250'000, "2024-05-06T07:08:09.000250+00:00", "2024-05-06T07:08:09.000250Z"},
      {250, "2024-05-06T07:08:09.000000250+00:00", "2024-05-06T07:08:09.000000250Z"},
      {120'500, "2024-05-06T07:08:09.000120500+00:00", "2024-05-06T07:08:09.000120500Z"},
  };
  for (const auto& c : cases) {
    const UtcTime time(base, c.nanos);
    EXPECT_EQ(time.to_rfc3339(), c.plus);
    EXPECT_EQ(time.to_rfc3339_z(), c.z);
    EXPECT_EQ(parse_rfc3339(c.plus), time);
    EXPECT_EQ(parse_rfc3339(c.z), time);
  }
  EXPECT_EQ(UtcTime().to_rfc3339_z(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(UtcTime(-1, 0).to_rfc3339_z(), "1969-12-31T23:59:59Z");
  EXPECT_EQ(at("0000-01-01T00:00:00Z").to_rfc3339_z(), "0000-01-01T00:00:00Z");
  EXPECT_EQ(at("9999-12-31T23:59:59.999999999Z").to_rfc3339_z(), "9999-12-31T23:59:59.999999999Z");
  // Years outside 0000 to 9999 carry a sign, in reading and in writing.
  EXPECT_EQ(at("+10000-01-01T00:00:00Z").to_rfc3339_z(), "+10000-01-01T00:00:00Z");
  EXPECT_EQ(at("-0001-01-01T00:00:00Z").to_rfc3339_z(), "-0001-01-01T00:00:00Z");
}

TEST(UtcTime, ReadsOffsetsAndRelaxedForms) {
  const UtcTime noon = at("2024-05-01T12:00:00Z");
  // Each text names the same instant: 13:30 at +01:30, for example, is 12:00 UTC. In the long
  // fraction the 1 is the thirteenth digit, below one nanosecond, so it leaves no trace.
  for (const char* text : {"2024-05-01T14:00:00+02:00", "2024-05-01T10:00:00-02:00", "2024-05-01t12:00:00z",
                           "2024-05-01 12:00:00Z", "2024-05-01T12:00:00 UTC", "2024-05-01T12:00:00utc",
                           "2024-05-01T12:00:00 +00:00", "2024-05-01T12:00:00+0000", "2024-05-01T12:00:00.0Z",
                           "2024-05-01T12:00:00.0000000000001Z", "2024-05-01T13:30:00+01:30"}) {
    EXPECT_EQ(at(text), noon) << text;
  }
  EXPECT_EQ(at("2024-05-01T12:00:00.1Z").nanos(), 100'000'000u);
  EXPECT_EQ(at("2024-05-01T12:00:00.1234567891Z").nanos(), 123'456'789u);
  // A leap second keeps its place and is written back as second 60.
  const UtcTime leap = at("2016-12-31T23:59:60.5Z");
  EXPECT_EQ(leap.to_rfc3339_z(), "2016-12-31T23:59:60.500Z");
  // Sorting must place the leap second after 59.9 and before the next midnight, although it
  // belongs to neither second.
  EXPECT_LT(at("2016-12-31T23:59:59.9Z"), leap);
  EXPECT_LT(leap, at("2017-01-01T00:00:00Z"));
}

TEST(UtcTime, RefusesWithTheDateParserTexts) {
  struct Bad {
    const char* text;
    const char* reason;
  };
  // The reasons separate text that stops too soon, a wrong character, a well-formed number out of
  // range, and extra text at the end. Second 61 is out of range although 60 is allowed, and 29
  // February is refused for 2023, which is not a leap year.
  const Bad cases[] = {
      {"abc", "input contains invalid characters"},
      {"", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T12:00", "premature end of input"},
      {"2024-05-01T12:00:00", "premature end of input"},
      {"2024-05-01T12:00:00+02", "premature end of input"},
      {"2024-05-01X12:00:00Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00Zjunk", "trailing input"},
      {"2024-13-01T12:00:00Z", "input is out of range"},
      {"2024-02-30T12:00:00Z", "input is out of range"},
      {"2023-02-29T12:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T12:00:61Z", "input is out of range"},
      {"2024-05-01T12:00:00+02:60", "input is out of range"},
      {"2024-05-01T12:00:00+24:00", "input is out of range"},
      {"2024-05-01T12:00:00.Z", "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    try {
      parse_rfc3339(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const TimeError& e) {
      EXPECT_STREQ(e.what(), c.reason) << c.text;
    }
  }
  // A full billion nanoseconds is how a leap second would be expressed, and second 10 cannot be
  // followed by one.
  EXPECT_THROW(UtcTime(10, 1'000'000'000), TimeError);  // not the last second of a minute
}

TEST(UtcTime, NowIsRecent) {
  // Compares with a fixed past date, so the result depends on the machine's clock being set.
  EXPECT_GT(UtcTime::now().seconds(), at("2024-01-01T00:00:00Z").seconds());
}

}  // namespace
}  // namespace ploven::codec
