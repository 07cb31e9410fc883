// The JSON text of a stored entry, byte for byte: one JSONL line and one key-value store value.
#include <gtest/gtest.h>

#include "platform/error/error.h"
#include "memory/entry.h"
#include "memory/error.h"

namespace ploven::memory {
namespace {

// Leaves `elid` and `simhash_hex` unset, so the expected JSON below has to spell both as null.
StoredEntry paris() {
  StoredEntry e;
  e.id = "doc1";
  e.text = "Paris is the capital of France";
  e.text_simhash = 3735928559;
  e.bands = {"b0:0001", "b1:002a"};
  e.metadata = codec::parse_json(R"({"category":"geo"})");
  return e;
}

// Turns the parser's exception into the store's own error text, which adds the "serialization
// error: " prefix. Only JsonError is caught; another exception type escapes and fails the calling
// test.
std::string read_error(std::string_view text) {
  try {
    from_json(text);
  } catch (const codec::JsonError& e) {
    return MemoryError::from_json_error(e).what();
  }
  return "no error";
}

TEST(StoredEntryJson, WritesTheFixedText) {
  const std::string text = to_json(paris());
  EXPECT_EQ(text,
            R"({"id":"doc1","text":"Paris is the capital of France","elid":null,"simhash_hex":null,"text_simhash":3735928559,"bands":["b0:0001","b1:002a"],"metadata":{"category":"geo"}})");
  EXPECT_EQ(text.size(), 170u);
  EXPECT_EQ(from_json(text), paris());
  // The array form carries the same seven values by position, in the order the object form writes
  // its members, with null holding the place of an unset one.
  EXPECT_EQ(from_json(R"(["doc1","Paris is the capital of France",null,null,3735928559,["b0:0001","b1:002a"],{"category":"geo"}])"),
            paris());
  StoredEntry escapes = paris();
  escapes.text = std::string("q\"b\\/\b\f\n\r\t\x01\x7f") + "\xC3\xA9";
  // A quote, a backslash and the control characters below 0x20 are escaped; the slash, 0x7f and
  // the two-byte UTF-8 character go out as they are.
  EXPECT_NE(to_json(escapes).find(R"("text":"q\"b\\/\b\f\n\r\t\u0001)" "\x7f" "\xC3\xA9\""), std::string::npos);
}

TEST(StoredEntryJson, ReadingRefusals) {
  // The columns pin when each refusal happens. A missing field is known only at the closing brace,
  // so the 54-character text without `bands` fails at column 54; a repeated `text` fails at column
  // 27, the end of the second key, before its value is read.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"(["doc1","Paris is the capital of France",null,null,3735928559,["b0:0001","b1:002a"]])",
       "serialization error: invalid length 6, expected struct StoredEntry with 7 elements at line 1 column 84"},
      {"{}", "serialization error: missing field `id` at line 1 column 2"},
      {R"({"id":"a","text":"b","text_simhash":1,"metadata":null})",
       "serialization error: missing field `bands` at line 1 column 54"},
      {"5", "serialization error: invalid type: integer `5`, expected struct StoredEntry at line 1 column 1"},
      {R"({"id":"a","text":"b","text":"b","text_simhash":1,"bands":[],"metadata":null})",
       "serialization error: duplicate field `text` at line 1 column 27"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
  // The hash must be a plain unsigned integer: "1.0" and "1e3" are refused though their values are
  // whole, and 18446744073709551616 is 2^64, one past the largest accepted value.
  for (std::string bad : {"-1", "1.0", "1e3", "18446744073709551616", "\"1\""}) {
    EXPECT_NE(read_error(R"({"id":"a","text":"b","text_simhash":)" + bad + R"(,"bands":[],"metadata":null})"), "no error")
        << bad;
  }
  EXPECT_EQ(from_json(R"({"id":"a","text":"b","text_simhash":18446744073709551615,"bands":[],"metadata":null})")
                .text_simhash,
            18446744073709551615ULL);
  EXPECT_NE(read_error(R"({"id":"a","text":"b","text_simhash":1,"bands":[],"metadata":null} x)"), "no error");
  // Without elid and simhash_hex: both absent, and written back as null; unknown members are dropped.
  const StoredEntry sparse =
      from_json(R"( {"x":{"y":[1]},"id":"a","text":"b","text_simhash":1,"bands":[],"metadata":{"b":1,"a":2}} )");
  EXPECT_FALSE(sparse.elid);
  // Metadata members come back sorted by name: read as b, a and written as a, b.
  EXPECT_EQ(to_json(sparse),
            R"({"id":"a","text":"b","elid":null,"simhash_hex":null,"text_simhash":1,"bands":[],"metadata":{"a":2,"b":1}})");
}

TEST(MemoryErrorText, DisplayTexts) {
  EXPECT_STREQ(MemoryError::not_found("doc1").what(), "entry not found: doc1");
  EXPECT_STREQ(MemoryError::no_embedding_model().what(),
               "no embedding model configured \xE2\x80\x94 use Memory::new() instead of Memory::local()");
  EXPECT_STREQ(MemoryError::backend("x").what(), "backend error: x");
  EXPECT_STREQ(MemoryError::io("y").what(), "I/O error: y");
  // The expected text is built from the ServiceError itself, so this pins only the prefix put in
  // front of it, not the service error's wording.
  EXPECT_STREQ(MemoryError::from_model_error(ServiceError::auth("bad key")).what(),
               ("embedding model error: " + std::string(ServiceError::auth("bad key").what())).c_str());
}

}  // namespace
}  // namespace ploven::memory
