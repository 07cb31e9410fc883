/*
 * Checks the Json value type, the writers that turn it into text and the parser that reads it
 * back. A Json is built directly or by parse_json, then goes through to_json_string,
 * to_json_pretty or a JsonWriter, and the results are compared byte for byte. The error tests pin
 * message, line and column together, so a change in where the parser stops reading shows up even
 * if the wording stays the same. The round-trip test at the end joins both directions.
 */
#include "platform/codec/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/codec/json_writer.h"

namespace ploven::codec {
namespace {

// The sign of the value picks the integer kind, not the C++ type: a signed 0 is still U64.
// Floating point stays F64 even when whole, and equality respects that, so 2.0 and 2 differ. NaN
// and infinity become null because JSON cannot express them.
TEST(Json, NumberKindsFollowTheSign) {
  EXPECT_EQ(Json(5).kind(), Json::Kind::U64);
  EXPECT_EQ(Json(-5).kind(), Json::Kind::I64);
  EXPECT_EQ(Json(std::int64_t{0}).kind(), Json::Kind::U64);
  EXPECT_EQ(Json(std::uint8_t{255}).as_u64(), 255u);
  EXPECT_EQ(Json(std::numeric_limits<std::int64_t>::min()).as_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(Json(2.0).kind(), Json::Kind::F64);
  EXPECT_NE(Json(2.0), Json(2));
  EXPECT_TRUE(Json(std::nan("")).is_null());
  EXPECT_TRUE(Json(-INFINITY).is_null());
  EXPECT_EQ(Json(0.1f).as_f64(), 0.10000000149011612);
  EXPECT_TRUE(Json(true).is_bool());
  // A string literal converts to bool by a standard conversion, so this guards against the bool
  // constructor taking it.
  EXPECT_EQ(Json("x").as_string(), "x");
}

TEST(Json, ObjectKeepsKeysSortedAndLaterValuesWin) {
  Json::Object object{{"b", 1}, {"a", 2}, {"b", 3}};
  ASSERT_EQ(object.size(), 2u);
  EXPECT_EQ(object.begin()->first, "a");
  EXPECT_EQ(*object.find("b"), Json(3));
  EXPECT_EQ(object.find("c"), nullptr);

  // The second member of the result is true for a newly inserted key and false when an existing
  // value was replaced.
  EXPECT_TRUE(object.insert_or_assign("c", Json()).second);
  EXPECT_FALSE(object.insert_or_assign("a", Json("x")).second);
  object["0"] = Json(false);
  EXPECT_EQ(to_json_string(Json(object)), R"({"0":false,"a":"x","b":3,"c":null})");
  EXPECT_TRUE(object.erase("a"));
  EXPECT_FALSE(object.erase("a"));
  // Two keys at first, plus "c" and "0", less "a", leaves three.
  EXPECT_EQ(object.size(), 3u);

  // Byte order, not locale or length order: upper case sorts before lower case, and "é" after "z".
  Json::Object bytes{{"z", 1}, {"é", 2}, {"Z", 3}, {"aa", 4}, {"b", 5}};
  // "Z" is 0x5A, "a" 0x61, "z" 0x7A, and "é" starts with 0xC3 in UTF-8. The bytes must compare as
  // unsigned, or "é" would come first.
  EXPECT_EQ(to_json_string(Json(bytes)), R"({"Z":3,"aa":4,"b":5,"z":1,"é":2})");
}

TEST(Json, DebugRendering) {
  // Integer and floating kinds share the name Number here, so this text does not tell U64 from I64
  // or F64.
  const Json value = parse_json(R"({"a":[1,-2,1.5,null,true],"b":"q\"\n"})");
  EXPECT_EQ(value.debug(),
            R"(Object {"a": Array [Number(1), Number(-2), Number(1.5), Null, Bool(true)], "b": String("q\"\n")})");
}

struct WriteCase {
  Json value;
  const char* text;
};

TEST(JsonWriter, CompactText) {
  const WriteCase cases[] = {
      {Json(), "null"},
      {Json(true), "true"},
      {Json(false), "false"},
      {Json(0), "0"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Json(100.0), "100.0"},
      {Json(1e16), "1e16"},
      {Json(1.5e-7), "1.5e-7"},
      {Json(0.00001), "0.00001"},
      {Json(0.0000015), "1.5e-6"},
      {Json(1e15), "1000000000000000.0"},
      {Json(123456789.125), "123456789.125"},
      {Json(-0.0), "-0.0"},
      {Json(0.1), "0.1"},
      {Json(5e-324), "5e-324"},
      {Json(1.7976931348623157e308), "1.7976931348623157e308"},
      {Json(0.1f), "0.10000000149011612"},
      {Json(""), R"("")"},
      {Json("a\"b\\c/d\b\f\n\r\t\x01\x1f\x7f é"), R"("a\"b\\c/d\b\f\n\r\t\u0001\u001f)"
                                                  "\x7f"
                                                  R"( é")"},
      {Json(Json::Array{}), "[]"},
      {Json(Json::Object{}), "{}"},
      {Json(Json::Array{1, Json::Array{}, Json::Object{{"k", Json()}}}), R"([1,[],{"k":null}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_string(c.value), c.text) << c.value.debug();
}

TEST(JsonWriter, SignedExponentLayout) {
  const JsonFormat signed_exponent{.floats = FloatLayout::JsonSignedExponent};
  EXPECT_EQ(to_json_string(Json(1e16), signed_exponent), "1e+16");
  EXPECT_EQ(to_json_string(Json(0.0000015), signed_exponent), "1.5e-6");
  EXPECT_EQ(to_json_string(Json(2.0), signed_exponent), "2.0");
}

// Each level indents by two spaces, and empty containers stay on one line as {} or []. The keys
// come out sorted because the input went through parse_json.
TEST(JsonWriter, PrettyText) {
  const Json value = parse_json(R"({"b":{"Bytes":[1,2]},"a":{},"c":[],"d":[{"n":1}],"e":null})");
  EXPECT_EQ(to_json_pretty(value),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": {\n"
            "    \"Bytes\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"c\": [],\n"
            "  \"d\": [\n"
            "    {\n"
            "      \"n\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"e\": null\n"
            "}");
  EXPECT_EQ(to_json_pretty(Json(1)), "1");
  EXPECT_EQ(to_json_pretty(Json(Json::Array{})), "[]");
}

// The writer emits keys in the order of the calls, so "version" precedes "name"; only the object
// passed to raw is sorted, since it is already a Json. The float 0.1f is written with its own
// shortest digits as 0.1, whereas Json(0.1f) widens it first and gives 0.10000000149011612.
TEST(JsonWriter, RecordsFieldByFieldInDeclaredOrder) {
  JsonWriter writer;
  writer.begin_object()
      .key("version")
      .value(1)
      .key("name")
      .value("demo")
      .key("cost")
      .value(2.0)
      .key("ratio")
      .value(0.1f)
      .key("source")
      .null()
      .key("items")
      .begin_array()
      .value(-1)
      .raw(parse_json(R"({"z":1,"a":2})"))
      .value(true)
      .end_array()
      .end_object();
  EXPECT_EQ(writer.text(),
            R"({"version":1,"name":"demo","cost":2.0,"ratio":0.1,"source":null,"items":[-1,{"a":2,"z":1},true]})");

  JsonWriter pretty(JsonFormat{.pretty = true});
  // A value passed to raw takes on the indentation of the place it is written to, so the 1 sits
  // four spaces deep.
  pretty.begin_object().key("a").begin_array().end_array().key("b").raw(parse_json("[1]")).end_object();
  EXPECT_EQ(std::move(pretty).take(), "{\n  \"a\": [],\n  \"b\": [\n    1\n  ]\n}");
}

// Integers that fit 64 bits stay exact. One step beyond, at 2^64 or just below the int64 minimum,
// they become the nearest double instead of failing. "-0" is F64 because no integer kind can hold
// the sign of zero.
TEST(JsonParse, ValuesAndNumberKinds) {
  EXPECT_EQ(parse_json(" \t\r\n null \n"), Json());
  EXPECT_EQ(parse_json("18446744073709551615"), Json(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(parse_json("18446744073709551616"), Json(1.8446744073709552e19));
  EXPECT_EQ(parse_json("-9223372036854775808"), Json(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(parse_json("-9223372036854775809"), Json(-9.223372036854776e18));
  EXPECT_EQ(parse_json("-5").kind(), Json::Kind::I64);
  EXPECT_EQ(parse_json("-0").kind(), Json::Kind::F64);
  EXPECT_TRUE(std::signbit(parse_json("-0").as_f64()));
  EXPECT_EQ(parse_json("3").kind(), Json::Kind::U64);
  EXPECT_EQ(parse_json("3.0").kind(), Json::Kind::F64);
  EXPECT_EQ(parse_json("1E2"), Json(100.0));
  // Too small a number quietly becomes zero, unlike 1e400, which is refused as out of range.
  EXPECT_EQ(parse_json("1e-400"), Json(0.0));
  EXPECT_EQ(parse_json("0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000001"),
            Json(0.0));
  // The two surrogate escapes combine into one code point beyond the 16-bit range.
  EXPECT_EQ(parse_json(R"("\u00e9\ud83d\ude00\/\b")"), Json("é😀/\b"));
  EXPECT_EQ(parse_json(R"({"a":1,"a":2})"), Json(Json::Object{{"a", 2}}));
  EXPECT_EQ(parse_json(R"({"b":1,"a":[true,false,null]})"),
            Json(Json::Object{{"a", Json::Array{true, false, Json()}}, {"b", 1}}));
}

struct ErrorCase {
  const char* input;
  const char* what;
};

TEST(JsonParse, ErrorTextsAndPositions) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\x86", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{}\n\n  ]", "trailing characters at line 3 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12zz\"", "invalid escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.input);
      // Reached only if no exception was thrown; the loop then goes on with the remaining cases.
      ADD_FAILURE() << "accepted " << c.input;
    } catch (const JsonError& e) {
      EXPECT_STREQ(e.what(), c.what) << c.input;
    }
  }
}

TEST(JsonParse, ErrorCarriesMessageAndPositionSeparately) {
  try {
    parse_json("[1,\n  x]");
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_EQ(e.message(), "expected value");
    EXPECT_EQ(e.line(), 2u);
    EXPECT_EQ(e.column(), 3u);
  }
  // With line and column 0, what() is the bare message without a position.
  const JsonError no_position("oops", 0, 0);
  EXPECT_STREQ(no_position.what(), "oops");
}

// Column 128 is the bracket that opens the level too many, so the parser refuses on entry, before
// it looks at the contents.
TEST(JsonParse, NestingLimitIs127Levels) {
  const std::string deepest_ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_NO_THROW(parse_json(deepest_ok));
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  try {
    parse_json(too_deep);
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_STREQ(e.what(), "recursion limit exceeded at line 1 column 128");
  }
  std::string objects;
  // Objects count against the same limit as arrays.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_THROW(parse_json(objects + "1" + std::string(128, '}')), JsonError);
  // Deep input far past the limit fails quickly and without exhausting the stack.
  EXPECT_THROW(parse_json(std::string(1'000'000, '[')), JsonError);
}

TEST(JsonParse, RoundTripsWhatItWrites) {
  const char* documents[] = {
      R"({"a":[1,-2,3.25,1e-7,1e300,-0.0,null,true,false],"b":{"c":"\u0000\"\\","d":[]},"é":{}})",
      R"([18446744073709551615,-9223372036854775808,0.1,5e-324,1.7976931348623157e308])",
      R"("😀")",
  };
  // Values are compared rather than text, since the writer may reorder keys or spell a number
  // differently.
  for (const char* text : documents) {
    const Json value = parse_json(text);
    EXPECT_EQ(parse_json(to_json_string(value)), value) << text;
    EXPECT_EQ(parse_json(to_json_pretty(value)), value) << text;
  }
  for (double d : {0.1, 1.0 / 3.0, 2.5e-8, 1e22, 123456.789e10, 4.9406564584124654e-324}) {
    EXPECT_EQ(parse_json(to_json_string(Json(d))).as_f64(), d);
  }
}

}  // namespace
}  // namespace ploven::codec
