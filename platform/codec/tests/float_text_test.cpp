/*
 * Pins the exact text format_float produces for doubles and singles under the Json,
 * JsonSignedExponent, Repr and Plain layouts, and the text of describe_float. Tables fix the
 * points where a layout leaves positional digits for an exponent, and the last test sends
 * generated bit patterns back through strtod to show that no digits are lost.
 */
#include "platform/codec/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/codec/json.h"

namespace ploven::codec {
namespace {

struct Case {
  double value;
  const char* json;
  const char* repr;
  const char* plain;
};

// Repr turns to an exponent sooner than Json for small values: 0.0001 is positional in both,
// 0.00001 is 1e-5 in Repr only, and 0.0000015 has an exponent in both. On the large side both
// switch at 1e16. Plain writes no exponent in these rows and drops a trailing .0.
TEST(FloatText, DoubleLayouts) {
  const Case cases[] = {
      {0.0, "0.0", "0.0", "0"},
      {-0.0, "-0.0", "-0.0", "-0"},
      {2.0, "2.0", "2.0", "2"},
      {300.0, "300.0", "300.0", "300"},
      {1.5, "1.5", "1.5", "1.5"},
      {0.75, "0.75", "0.75", "0.75"},
      {0.0012, "0.0012", "0.0012", "0.0012"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-5", "0.00001"},
      {0.000015, "0.000015", "1.5e-5", "0.000015"},
      {0.0000015, "1.5e-6", "1.5e-6", "0.0000015"},
      {1e-7, "1e-7", "1e-7", "0.0000001"},
      {1e15, "1000000000000000.0", "1000000000000000.0", "1000000000000000"},
      {1e16, "1e16", "1e16", "10000000000000000"},
      {1.5e17, "1.5e17", "1.5e17", "150000000000000000"},
      {1e20, "1e20", "1e20", "100000000000000000000"},
      {-1234.5, "-1234.5", "-1234.5", "-1234.5"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_float(c.value, FloatLayout::Json), c.json) << c.value;
    EXPECT_EQ(format_float(c.value, FloatLayout::Repr), c.repr) << c.value;
    EXPECT_EQ(format_float(c.value, FloatLayout::Plain), c.plain) << c.value;
  }
  // This layout puts a plus sign on a positive exponent and leaves a negative one as Json writes
  // it.
  EXPECT_EQ(format_float(1e16, FloatLayout::JsonSignedExponent), "1e+16");
  EXPECT_EQ(format_float(1.5e-6, FloatLayout::JsonSignedExponent), "1.5e-6");
  EXPECT_EQ(format_float(0.00001, FloatLayout::JsonSignedExponent), "0.00001");
}

TEST(FloatText, NonFiniteValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // JSON has no literal for NaN or infinity, so the JSON layouts write null while the others keep
  // name and sign.
  EXPECT_EQ(format_float(nan, FloatLayout::Json), "null");
  EXPECT_EQ(format_float(inf, FloatLayout::JsonSignedExponent), "null");
  EXPECT_EQ(format_float(nan, FloatLayout::Repr), "NaN");
  EXPECT_EQ(format_float(inf, FloatLayout::Plain), "inf");
  EXPECT_EQ(format_float(-inf, FloatLayout::Repr), "-inf");
  EXPECT_EQ(format_float(-std::numeric_limits<float>::infinity(), FloatLayout::Plain), "-inf");
}

// The digits need only identify the single, so 0.1f is 0.1. The switching points differ from those
// of double: 1e13f is already 1e13, while the double 1e15 is written out.
TEST(FloatText, SinglePrecisionUsesItsOwnShortestDigits) {
  EXPECT_EQ(format_float(0.1f, FloatLayout::Plain), "0.1");
  EXPECT_EQ(format_float(0.1f, FloatLayout::Repr), "0.1");
  EXPECT_EQ(format_float(0.1f, FloatLayout::Json), "0.1");
  EXPECT_EQ(format_float(1.1f, FloatLayout::Repr), "1.1");
  EXPECT_EQ(format_float(2.0f, FloatLayout::Plain), "2");
  EXPECT_EQ(format_float(3.0f, FloatLayout::Repr), "3.0");
  EXPECT_EQ(format_float(32.0f, FloatLayout::Json), "32.0");
  EXPECT_EQ(format_float(1e30f, FloatLayout::Json), "1e30");
  EXPECT_EQ(format_float(1.5e-7f, FloatLayout::Json), "1.5e-7");
  EXPECT_EQ(format_float(1e-6f, FloatLayout::Json), "0.000001");
  EXPECT_EQ(format_float(1e13f, FloatLayout::Json), "1e13");
  EXPECT_EQ(format_float(1e-5f, FloatLayout::Repr), "1e-5");
  EXPECT_EQ(format_float(-0.0f, FloatLayout::Plain), "-0");
  // Widened to double, a single keeps its exact value and prints all its digits.
  EXPECT_EQ(to_json_string(Json(0.1f)), "0.10000000149011612");
  EXPECT_EQ(to_json_string(Json(0.7f)), "0.699999988079071");
  EXPECT_EQ(to_json_string(Json(29.97f)), "29.969999313354492");
  EXPECT_EQ(to_json_string(Json(1.1f)), "1.100000023841858");
}

TEST(FloatText, FoundValueDescription) {
  EXPECT_EQ(describe_float(1.0), "1.0");
  EXPECT_EQ(describe_float(1.5), "1.5");
  // No exponent appears here even at 1e20, yet whole numbers keep the .0 that Plain drops.
  EXPECT_EQ(describe_float(1e20), "100000000000000000000.0");
  EXPECT_EQ(describe_float(-0.0), "-0.0");
  EXPECT_EQ(describe_float(1e-7), "0.0000001");
  EXPECT_EQ(describe_float(std::nan("")), "NaN");
  EXPECT_EQ(describe_float(-INFINITY), "-inf");
}

TEST(FloatText, ShortestDigitsReadBack) {
  std::uint64_t bits = 0x3FF0000000000001ULL;
  for (int i = 0; i < 2000; ++i) {
    // Unsigned multiplication wraps modulo 2^64, so each run walks the same sequence of bit
    // patterns.
    bits = bits * 6364136223846793005ULL + 1442695040888963407ULL;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    // NaN is not equal to itself, and Json writes non-finite values as null, so only finite
    // patterns can be compared.
    if (!std::isfinite(value)) continue;
    for (auto layout : {FloatLayout::Json, FloatLayout::Repr, FloatLayout::Plain}) {
      EXPECT_EQ(std::strtod(format_float(value, layout).c_str(), nullptr), value);
    }
  }
}

}  // namespace
}  // namespace ploven::codec
