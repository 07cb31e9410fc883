/*
 * Pins the checkpoint format from both sides: exact bytes for the writer, and the set of accepted
 * forms and error texts for the reader. Most tests start from the same small checkpoint, change
 * the part they are about, and compare the decoded result with ==. The expected bytes are written
 * out as hex, so a change in the encoding shows even when encoder and decoder still agree with
 * each other. The last test covers the display text of PersistError alone.
 */
#include "persist/checkpoint.h"

#include <gtest/gtest.h>

#include "persist/error.h"
#include "platform/testing/hex.h"

namespace ploven::persist {
namespace {

using codec::Json;
using Bytes = std::vector<std::uint8_t>;
using test_support::hex;

// The common starting value. Its metadata stays empty and the event's data is null, so the
// encoding also shows an empty map (80) and a nil (c0).
WorkflowCheckpoint worked_example() {
  WorkflowCheckpoint c;
  c.workflow_name = "demo";
  c.run_id = codec::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  c.timestamp = codec::parse_rfc3339("2024-05-01T12:00:00Z");
  c.state.emplace("counter", Json(1));
  c.pending_events.push_back({"Ping", Json()});
  return c;
}

TEST(Checkpoint, EncodesTheWorkedExampleByteForByte) {
  Bytes expected = hex(
      "86, ad 77 6f 72 6b 66 6c 6f 77 5f 6e 61 6d 65, a4 64 65 6d 6f,"
      "a6 72 75 6e 5f 69 64, c4 10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff,"
      "a9 74 69 6d 65 73 74 61 6d 70, b4 32 30 32 34 2d 30 35 2d 30 31 54 31 32 3a 30 30 3a 30 30 5a,"
      "a5 73 74 61 74 65, 81, a7 63 6f 75 6e 74 65 72, 01,"
      "ae 70 65 6e 64 69 6e 67 5f 65 76 65 6e 74 73, 91, 82, aa 65 76 65 6e 74 5f 74 79 70 65, a4 50 69 6e 67, a4 64 61 74 61, c0,"
      "a8 6d 65 74 61 64 61 74 61, 80");
  // Checks the hex literal itself first: a slip in it stops the test here instead of looking like
  // an encoder fault.
  ASSERT_EQ(expected.size(), 141u);
  EXPECT_EQ(encode_checkpoint(worked_example()), expected);
  EXPECT_EQ(decode_checkpoint(expected), worked_example());
}

// Stored checkpoints are read by older and newer builds: a checkpoint with every part filled keeps
// these bytes.
TEST(Checkpoint, KeepsTheBytesOfEveryPart) {
  WorkflowCheckpoint c = worked_example();
  // The same second as in the worked example plus 250 ns. The text grows from 20 to 30 characters,
  // so its header changes from b4 to be.
  c.timestamp = codec::UtcTime(1714564800, 250);
  // Added as b, then a, after counter; the std::map sorts them, so the bytes hold a, b, counter
  // whatever the insertion order.
  c.state.emplace("b", Json("x"));
  c.state.emplace("a", Json(-1));
  c.pending_events.push_back({"B", Json(codec::JsonObject{{"n", Json(2.5)}})});
  // 2^40 does not fit in 32 bits, so it takes the 64-bit form: cf and eight bytes.
  c.metadata.emplace("m", Json(Json::Array{Json(nullptr), Json(std::uint64_t{1} << 40)}));
  const Bytes expected = hex(
      "86 ad 77 6f 72 6b 66 6c 6f 77 5f 6e 61 6d 65 a4 64 65 6d 6f a6 72 75 6e 5f 69 64 c4 10 00 11 22"
      "33 44 55 66 77 88 99 aa bb cc dd ee ff a9 74 69 6d 65 73 74 61 6d 70 be 32 30 32 34 2d 30 35 2d"
      "30 31 54 31 32 3a 30 30 3a 30 30 2e 30 30 30 30 30 30 32 35 30 5a a5 73 74 61 74 65 83 a1 61 ff"
      "a1 62 a1 78 a7 63 6f 75 6e 74 65 72 01 ae 70 65 6e 64 69 6e 67 5f 65 76 65 6e 74 73 92 82 aa 65"
      "76 65 6e 74 5f 74 79 70 65 a4 50 69 6e 67 a4 64 61 74 61 c0 82 aa 65 76 65 6e 74 5f 74 79 70 65"
      "a1 42 a4 64 61 74 61 81 a1 6e cb 40 04 00 00 00 00 00 00 a8 6d 65 74 61 64 61 74 61 81 a1 6d 92"
      "c0 cf 00 00 01 00 00 00 00 00");
  ASSERT_EQ(expected.size(), 202u);
  EXPECT_EQ(encode_checkpoint(c), expected);
  EXPECT_EQ(decode_checkpoint(expected), c);
}

TEST(Checkpoint, RoundTripsEveryValueForm) {
  WorkflowCheckpoint c = worked_example();
  // One more than the 31 bytes a one-byte string header can express.
  c.workflow_name = std::string(32, 'w');
  c.timestamp = codec::UtcTime(253402300799, 999999999);  // 9999-12-31T23:59:59.999999999Z
  // Sixteen keys, a to p. With counter, two and nested the state has 19 entries, more than the 15
  // a one-byte map header can hold.
  for (int i = 0; i < 16; ++i) c.state.emplace(std::string(1, static_cast<char>('a' + i)), Json(i));
  c.state.emplace("two", Json(2.0));
  c.state.emplace("nested", codec::parse_json(R"({"z":[-1,-33,1.5,null,"\u0001"],"a":{"b":true}})"));
  c.pending_events.push_back({"ploven::StartEvent", codec::parse_json(R"({"input":"hi"})")});
  // The largest 64-bit unsigned value, which a signed or floating-point detour would not bring
  // back intact.
  c.metadata.emplace("max", Json(std::uint64_t{18446744073709551615u}));
  Bytes bytes = encode_checkpoint(c);
  WorkflowCheckpoint back = decode_checkpoint(bytes);
  EXPECT_EQ(back, c);
  // A whole-numbered double must come back as a double, not as the integer 2; the bytes below show
  // it is also stored as one (cb).
  EXPECT_TRUE(back.state.at("two").is_f64());
  const Bytes two = hex("a3 74 77 6f cb 40 00 00 00 00 00 00 00");
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), two.begin(), two.end()), bytes.end());
  // Index 15 follows one byte of map header, one of key header and the 13 characters of
  // workflow_name.
  EXPECT_EQ(bytes[15], 0xd9);  // a 32-byte name takes str 8
  // The key state, then de for a map with a 16-bit count, here 0x0013 = 19.
  const Bytes state_header = hex("a5 73 74 61 74 65 de 00 13");
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), state_header.begin(), state_header.end()), bytes.end());
  // A default-constructed checkpoint, with nothing filled in, must survive the trip too.
  EXPECT_EQ(decode_checkpoint(encode_checkpoint(WorkflowCheckpoint{})), WorkflowCheckpoint{});
}

TEST(Checkpoint, WritesTheTimestampWithTheFewestFractionDigits) {
  // Fractions come in groups of three digits: none, 3, 6 or 9. For 250'000 ns three digits would
  // lose the value, so six are written.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "2024-05-01T12:00:00Z"},
      {250'000'000, "2024-05-01T12:00:00.250Z"},
      {250'000, "2024-05-01T12:00:00.000250Z"},
      {250, "2024-05-01T12:00:00.000000250Z"},
  };
  for (auto [nanos, text] : cases) {
    WorkflowCheckpoint c = worked_example();
    c.timestamp = codec::UtcTime(c.timestamp.seconds(), nanos);
    Bytes bytes = encode_checkpoint(c);
    // The timestamp is stored as plain text, so a substring search finds it. The closing Z in each
    // expected text rules out extra digits.
    std::string encoded(bytes.begin(), bytes.end());
    EXPECT_NE(encoded.find(text), std::string::npos) << text;
    EXPECT_EQ(decode_checkpoint(bytes).timestamp, c.timestamp);
  }
}

TEST(Checkpoint, ReadsTheOtherForms) {
  const Bytes run_id_bin = hex("c4 10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff");
  const Bytes timestamp = hex("b4 32 30 32 34 2d 30 35 2d 30 31 54 31 32 3a 30 30 3a 30 30 5a");
  const auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  // Positions as keys, and the event as an array of two.
  const Bytes positional = cat({hex("86 00 a4 64 65 6d 6f 01"), run_id_bin, hex("02"), timestamp,
                                hex("03 81 a7 63 6f 75 6e 74 65 72 01 04 91 92 a4 50 69 6e 67 c0 05 80")});
  // The keys 00 to 05 stand for the fields in spec order, and 92 opens the event as an array of
  // type and data.
  EXPECT_EQ(decode_checkpoint(positional), worked_example());
  // An unknown key is skipped whatever it holds; bytes after the record are not looked at.
  const Bytes extra = cat({hex("87 a5 65 78 74 72 61 92 a2 ff fe d4 01 00"), Bytes(positional.begin() + 1, positional.end())});
  // The header goes from 86 to 87 for the added key. Its value holds a string that is not UTF-8
  // and an extension value, which skipping must get past without interpreting them.
  EXPECT_EQ(decode_checkpoint(extra), worked_example());
  // c1 is a byte MessagePack never uses, so reading on after the record would fail. The JSON
  // reader is stricter and refuses trailing characters, as a case further down shows.
  EXPECT_EQ(decode_checkpoint(cat({positional, hex("c1 00")})), worked_example());

  WorkflowCheckpoint from_json = decode_checkpoint(std::string_view(
      R"({"extra":1,"workflow_name":"demo","run_id":"00112233-4455-6677-8899-aabbccddeeff",)"
      R"("timestamp":"2024-05-01T14:00:00+02:00","state":{"counter":1},"pending_events":[{"event_type":"Ping","data":null}],"metadata":{}})"));
  // 14:00 at +02:00 is 12:00 UTC, so the offset is applied and not just dropped.
  EXPECT_EQ(from_json, worked_example());
  // The array form in JSON, with looser spellings as well: a run id in upper case without dashes,
  // and a timestamp with a space and the word UTC.
  WorkflowCheckpoint array = decode_checkpoint(std::string_view(
      R"(["demo","00112233445566778899AABBCCDDEEFF","2024-05-01 12:00:00 UTC",{"counter":1},[["Ping",null]],{}])"));
  EXPECT_EQ(array, worked_example());
}

// Decodes input that must be refused and returns the error text. If it is accepted, the test is
// marked as failed and an empty string comes back, so the caller's comparison fails as well.
std::string failure(std::string_view bytes) {
  try {
    decode_checkpoint(bytes);
  } catch (const PersistError& e) {
    EXPECT_EQ(e.kind(), PersistError::Kind::Serialization);
    return e.what();
  }
  ADD_FAILURE() << "accepted";
  return {};
}

TEST(Checkpoint, ReportsTheJsonReadersComplaint) {
  // Every field but metadata, without the outer braces, so that a case can close the object early
  // or add a second state.
  const std::string fields =
      R"("workflow_name":"demo","run_id":"00112233-4455-6677-8899-aabbccddeeff","timestamp":"2024-05-01T12:00:00Z",)"
      R"("state":{},"pending_events":[])";
  // Each input fails as MessagePack first, so the text is the JSON reader's. The expected strings
  // are prefixes: those ending in "column " leave the number open.
  const std::pair<std::string, std::string> cases[] = {
      {"\x86", "serialization error: expected value at line 1 column 1"},
      {"", "serialization error: EOF while parsing a value at line 1 column 0"},
      {"{" + fields + "}", "serialization error: missing field `metadata` at line 1 column "},
      {"{" + fields + R"(,"state":{},"metadata":{}})", "serialization error: duplicate field `state` at line 1 column "},
      {R"(["demo","00112233-4455-6677-8899-aabbccddeeff","2024-05-01T12:00:00Z",{},[]])",
       "serialization error: invalid length 5, expected struct WorkflowCheckpoint with 6 elements at line 1 column "},
      {R"(["demo","00112233-4455-6677-8899-aabbccddeeff","2024-05-01T12:00:00Z",{},[],{},1])",
       "serialization error: trailing characters at line 1 column "},
      {"7", "serialization error: invalid type: integer `7`, expected struct WorkflowCheckpoint at line 1 column "},
      {R"({"run_id":"xyz"})", "serialization error: UUID parsing failed: "},
      {R"({"run_id":1})", "serialization error: invalid type: integer `1`, expected a formatted UUID string"},
      {R"({"pending_events":[["Ping"]]})",
       "serialization error: invalid length 1, expected struct SerializedEvent with 2 elements at line 1 column "},
      {R"({"pending_events":[{"event_type":"Ping"}]})", "serialization error: missing field `data` at line 1 column "},
      {R"({"pending_events":[true]})", "serialization error: invalid type: boolean `true`, expected struct SerializedEvent"},
      {R"({"state":{"x":)" + std::string(200, '[') + std::string(200, ']') + "}}", "serialization error: recursion limit exceeded"},
  };
  for (const auto& [input, prefix] : cases) {
    std::string message = failure(input);
    EXPECT_EQ(message.substr(0, prefix.size()), prefix) << input;
  }
  // A MessagePack run id in text form is refused there, and the JSON reader's complaint is reported.
  std::string text_id = "\x86\xa6run_id\xd9\x24" "00112233-4455-6677-8899-aabbccddeeff";
  // d9 24 announces a string of 36 bytes, the id as text. The literal is split after \x24 because
  // the digits that follow would otherwise join the escape. The first 35 characters are the prefix
  // (21) and "expected value" (14).
  EXPECT_EQ(failure(text_id).substr(0, 35), "serialization error: expected value");
}

// A checkpoint nested deeper than the reader takes is refused when saved, not lost when loaded.
TEST(Checkpoint, EncodesOnlyNestingItsReaderTakes) {
  // Wraps a null in the given number of arrays: nested(2) is [[null]].
  const auto nested = [](int levels) {
    Json value;
    for (int i = 0; i < levels; ++i) value = Json(Json::Array{std::move(value)});
    return value;
  };
  WorkflowCheckpoint c = worked_example();
  // The containers around a value count too. Here the record and the state map add 2 to 125, and
  // below the record, the event list and the event add 3 to 124; both reach 127, the deepest that
  // passes.
  c.state.insert_or_assign("deep", nested(125));
  c.pending_events.push_back({"Deep", nested(124)});
  EXPECT_EQ(decode_checkpoint(encode_checkpoint(c)), c);
  // The record and the metadata map make this 2 + 126 = 128, one level too many.
  c.metadata.insert_or_assign("deeper", nested(126));
  try {
    encode_checkpoint(c);
    ADD_FAILURE() << "encoded";
  } catch (const PersistError& e) {
    EXPECT_EQ(e.kind(), PersistError::Kind::BinarySerialization);
    EXPECT_STREQ(e.what(), "binary serialization error: depth limit exceeded");
  }
}

TEST(PersistError, DisplaysItsPrefix) {
  const std::pair<PersistError, const char*> cases[] = {
      {PersistError::storage("x"), "storage error: x"},
      {PersistError::serialization("expected value at line 1 column 1"), "serialization error: expected value at line 1 column 1"},
      {PersistError::not_found(codec::Uuid::parse("00112233445566778899aabbccddeeff").to_string()),
       "checkpoint not found: 00112233-4455-6677-8899-aabbccddeeff"},
      {PersistError::database("x"), "database error: x"},
      {PersistError::binary_serialization("x"), "binary serialization error: x"},
      {PersistError::redis("x"), "redis error: x"},
  };
  // Compares the whole text, so anything added after the detail would fail as well.
  for (const auto& [error, text] : cases) EXPECT_STREQ(error.what(), text);
}

}  // namespace
}  // namespace ploven::persist
