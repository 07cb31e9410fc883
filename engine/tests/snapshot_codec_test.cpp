/*
 * Pins the MessagePack and JSON encodings of a workflow snapshot, both as the writers emit them
 * and as the readers take them. Small builders assemble raw MessagePack by hand, so the expected
 * bytes don't come from the writer under test. Sample snapshots go through the writers and back
 * through the readers, and expect_equal compares the result. Refusal tests feed malformed
 * documents through binary_error or json_error, which turn the thrown WorkflowError into text to
 * compare with a table. The namespace-scope constants are built in order of declaration, so one
 * that uses another must stay below it.
 */
#include "engine/snapshot/snapshot_codec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "platform/testing/hex.h"

namespace ploven::engine {
namespace {

using codec::Json;
using Bytes = std::vector<std::uint8_t>;
using test_support::hex;

// Joins the parts in order with nothing between them, so a test can mix raw hex with str items.
// Container headers such as 88 are the caller's job: no count is worked out from the parts.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The header holds the length: "a" gives a1 61, 31 bytes give the header bf, and a 36-character
// UUID gives d9 24. The str 8 length is cast to one byte, so the text must stay within 255 bytes.
Bytes str(std::string_view text) {  // a fixstr or str 8 item
  Bytes out = text.size() < 32 ? Bytes{static_cast<std::uint8_t>(0xa0 + text.size())}
                               : Bytes{0xd9, static_cast<std::uint8_t>(text.size())};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

const codec::Uuid kRunId = codec::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");

// The snapshot of the format's worked example.
WorkflowSnapshot worked_example() {
  // The version stays at its default, which the expected bytes below show as 1.
  WorkflowSnapshot s;
  s.workflow_name = "demo";
  s.run_id = kRunId;
  // A whole number of milliseconds is written back with three decimals, which makes a 24-character
  // string with the header b8.
  s.timestamp = codec::parse_rfc3339("2024-05-06T07:08:09.250Z");
  s.context_state.emplace("count", StateValue::json(Json(3)));
  s.context_state.emplace("blob", StateValue::bytes(BytesWrapper(Bytes{1, 2})));
  s.pending_events.push_back({"Tick", Json(codec::JsonObject{{"n", Json(1)}}), std::nullopt});
  s.metadata.emplace("workflow_name", Json("demo"));
  return s;
}

// Its indented JSON text, which the Python tests check too (the file ends with one line end more).
std::string worked_example_pretty() {
  // The string literals are joined by the preprocessor's output, so PLOVEN_SOURCE_DIR has to be
  // defined as a string literal by the build.
  std::ifstream file(PLOVEN_SOURCE_DIR "/engine/tests/data/snapshot_worked_example_pretty.json");
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // A file that can't be opened yields empty text and fails here with the hint. It has to be an
  // EXPECT, because the ASSERT macros return without a value and don't compile in a function that
  // returns a string.
  EXPECT_TRUE(text.ends_with("}\n")) << "the worked example's file is missing or cut short";
  // Drops the final line end, since to_json_pretty's text stops at the closing brace. The guard is
  // needed because pop_back on an empty string is undefined.
  if (!text.empty()) text.pop_back();
  return text;
}

// Compares field by field, so that a failure names the field that differs. A field added to the
// snapshot needs its own line here, or the round-trip tests won't notice when it is lost.
void expect_equal(const WorkflowSnapshot& a, const WorkflowSnapshot& b) {
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.workflow_name, b.workflow_name);
  EXPECT_EQ(a.run_id, b.run_id);
  EXPECT_EQ(a.timestamp, b.timestamp);
  EXPECT_EQ(a.context_state, b.context_state);
  EXPECT_EQ(a.collected_events, b.collected_events);
  EXPECT_EQ(a.pending_events, b.pending_events);
  EXPECT_EQ(a.metadata, b.metadata);
}

// Our maps iterate in key order, so the worked example's state entries come out as blob, count.
TEST(SnapshotMsgpack, WritesTheWorkedExampleByteForByte) {
  // One line per field or entry, in writing order: 88 opens a map of eight, and the keys are field
  // names. A state value is a one-entry map from its kind to its payload, so count is 81, "Json",
  // 03. An event is a map of three whose absent source step is written as nil (c0) and not left
  // out.
  Bytes expected = hex(
      "88 a7 76 65 72 73 69 6f 6e 01 ad 77 6f 72 6b 66 6c 6f 77 5f 6e 61 6d 65 a4 64 65 6d 6f"
      "a6 72 75 6e 5f 69 64 c4 10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff"
      "a9 74 69 6d 65 73 74 61 6d 70 b8 32 30 32 34 2d 30 35 2d 30 36 54 30 37 3a 30 38 3a 30 39 2e 32 35 30 5a"
      "ad 63 6f 6e 74 65 78 74 5f 73 74 61 74 65 82"
      "a4 62 6c 6f 62 81 a5 42 79 74 65 73 c4 02 01 02"
      "a5 63 6f 75 6e 74 81 a4 4a 73 6f 6e 03"
      "b0 63 6f 6c 6c 65 63 74 65 64 5f 65 76 65 6e 74 73 80"
      "ae 70 65 6e 64 69 6e 67 5f 65 76 65 6e 74 73 91 83"
      "aa 65 76 65 6e 74 5f 74 79 70 65 a4 54 69 63 6b a4 64 61 74 61 81 a1 6e 01"
      "ab 73 6f 75 72 63 65 5f 73 74 65 70 c0"
      "a8 6d 65 74 61 64 61 74 61 81 ad 77 6f 72 6b 66 6c 6f 77 5f 6e 61 6d 65 a4 64 65 6d 6f");
  // Checks the literal itself, so a byte lost or doubled while editing the hex shows up here and
  // not as a writer failure.
  ASSERT_EQ(expected.size(), 235u);
  Bytes written = to_msgpack(worked_example());
  EXPECT_EQ(written, expected);
  expect_equal(snapshot_from_msgpack(written), worked_example());

  // The same document with the state entries in the other order reads the same.
  Bytes count_first = expected;
  // The 16 bytes of the blob entry, key included. The next entry has 13, and the two stand side by
  // side in the document.
  Bytes blob = hex("a4 62 6c 6f 62 81 a5 42 79 74 65 73 c4 02 01 02");
  Bytes count = hex("a5 63 6f 75 6e 74 81 a4 4a 73 6f 6e 03");
  auto at = std::search(count_first.begin(), count_first.end(), blob.begin(), blob.end());
  // Overwrites the 29 bytes in place: count's 13 at the old start, then blob's 16 right behind.
  // The total length and the map header 82 stay valid, so no other byte has to change.
  std::copy(count.begin(), count.end(), at);
  std::copy(blob.begin(), blob.end(), at + static_cast<std::ptrdiff_t>(count.size()));
  expect_equal(snapshot_from_msgpack(count_first), worked_example());
}

// Stored snapshots are read by older and newer builds: every part of the record, each state value
// kind, collected events and both forms of a queued event's source step keep these bytes.
TEST(SnapshotMsgpack, KeepsTheBytesOfEveryPart) {
  WorkflowSnapshot s;
  s.workflow_name = "p";
  s.run_id = kRunId;
  // 250 is in nanoseconds, so the text needs nine decimals: 2024-05-01T12:00:00.000000250Z has 30
  // characters and the header be.
  s.timestamp = codec::UtcTime(1714564800, 250);
  s.context_state.emplace("b", StateValue::bytes(BytesWrapper(Bytes{1})));
  // Built as z, a but written as a, z. The 2.0 stays a float 64 (cb 40 ...) and isn't shortened to
  // an integer; -33 is one below the negative fixint range and takes int 8, d0 df.
  s.context_state.emplace("j", StateValue::json(Json(codec::JsonObject{{"z", Json(-33)}, {"a", Json(2.0)}})));
  s.context_state.emplace("n", StateValue::native(BytesWrapper(Bytes{0xff})));
  // Collected events and metadata hold bare JSON values, without the "Json" kind tag that state
  // values carry. The two-byte UTF-8 text counts in bytes, hence a2 c3 a9.
  s.collected_events["E"] = {Json(1.5), Json("\xc3\xa9")};
  // The two events cover both forms of the source step: a1 73 for "s" here, and c0 for the absent
  // one below. Null data is written as c0 as well, so the key in front tells the two apart.
  s.pending_events.push_back({"A", Json(), std::string("s")});
  s.pending_events.push_back({"B", Json(Json::Array{Json(true)}), std::nullopt});
  s.metadata.emplace("m", Json(codec::JsonObject{{"k", Json(Json::Array{Json(1)})}}));
  const Bytes expected = hex(
      "88 a7 76 65 72 73 69 6f 6e 01 ad 77 6f 72 6b 66 6c 6f 77 5f 6e 61 6d 65 a1 70 a6 72 75 6e 5f 69"
      "64 c4 10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff a9 74 69 6d 65 73 74 61 6d 70 be 32 30"
      "32 34 2d 30 35 2d 30 31 54 31 32 3a 30 30 3a 30 30 2e 30 30 30 30 30 30 32 35 30 5a ad 63 6f 6e"
      "74 65 78 74 5f 73 74 61 74 65 83 a1 62 81 a5 42 79 74 65 73 c4 01 01 a1 6a 81 a4 4a 73 6f 6e 82"
      "a1 61 cb 40 00 00 00 00 00 00 00 a1 7a d0 df a1 6e 81 a6 4e 61 74 69 76 65 c4 01 ff b0 63 6f 6c"
      "6c 65 63 74 65 64 5f 65 76 65 6e 74 73 81 a1 45 92 cb 3f f8 00 00 00 00 00 00 a2 c3 a9 ae 70 65"
      "6e 64 69 6e 67 5f 65 76 65 6e 74 73 92 83 aa 65 76 65 6e 74 5f 74 79 70 65 a1 41 a4 64 61 74 61"
      "c0 ab 73 6f 75 72 63 65 5f 73 74 65 70 a1 73 83 aa 65 76 65 6e 74 5f 74 79 70 65 a1 42 a4 64 61"
      "74 61 91 c3 ab 73 6f 75 72 63 65 5f 73 74 65 70 c0 a8 6d 65 74 61 64 61 74 61 81 a1 6d 81 a1 6b"
      "91 01");
  ASSERT_EQ(expected.size(), 290u);
  EXPECT_EQ(to_msgpack(s), expected);
  expect_equal(snapshot_from_msgpack(expected), s);
}

TEST(SnapshotJson, WritesTheWorkedExampleCompactAndIndented) {
  // The input lists count before blob, while the text expected from the writer below has blob
  // first: reading doesn't depend on member order, but writing fixes it. Byte payloads are arrays
  // of numbers in JSON.
  expect_equal(snapshot_from_json(
                   R"({"version":1,"workflow_name":"demo","run_id":"00112233-4455-6677-8899-aabbccddeeff",)"
                   R"("timestamp":"2024-05-06T07:08:09.250Z","context_state":{"count":{"Json":3},"blob":{"Bytes":[1,2]}},)"
                   R"("collected_events":{},"pending_events":[{"event_type":"Tick","data":{"n":1},"source_step":null}],)"
                   R"("metadata":{"workflow_name":"demo"}})"),
               worked_example());
  EXPECT_EQ(to_json(worked_example()),
            R"({"version":1,"workflow_name":"demo","run_id":"00112233-4455-6677-8899-aabbccddeeff",)"
            R"("timestamp":"2024-05-06T07:08:09.250Z","context_state":{"blob":{"Bytes":[1,2]},"count":{"Json":3}},)"
            R"("collected_events":{},"pending_events":[{"event_type":"Tick","data":{"n":1},"source_step":null}],)"
            R"("metadata":{"workflow_name":"demo"}})");
  EXPECT_EQ(to_json_pretty(worked_example()), worked_example_pretty());
}

// A snapshot that exercises every value form: every number kind, nested objects built out of order,
// empty and large byte payloads, timestamps to the nanosecond, source steps, collected events.
WorkflowSnapshot rich_snapshot() {
  // Adds to the worked example, so its count and blob entries, Tick event and metadata take part
  // in the round trip too.
  WorkflowSnapshot s = worked_example();
  // Differs from the default of 1, so a reader that dropped the field and fell back to the default
  // would be caught.
  s.version = 0;
  // 40 characters exceed the 31 of a fixstr, so the name goes through the str 8 form.
  s.workflow_name = std::string(40, 'w');
  s.timestamp = codec::UtcTime(1714564800, 250);
  // The control character and the quote must be escaped in JSON text, yet go into MessagePack as
  // plain bytes.
  codec::JsonObject nested{{"z", Json(-33)}, {"a", Json(2.0)}, {"m", Json(Json::Array{Json(nullptr), Json(true), Json("\x01\"")})}};
  s.context_state.emplace("nested", StateValue::json(Json(nested)));
  s.context_state.emplace("empty", StateValue::native(BytesWrapper()));
  // 300 bytes are more than a bin 8 length can hold, so this payload takes a two-byte length.
  s.context_state.emplace("big", StateValue::bytes(BytesWrapper(Bytes(300, 0xab))));
  // Above the signed 64-bit range, so it reads back equal only if the codecs keep unsigned
  // integers apart from signed ones and from doubles.
  s.context_state.emplace("max", StateValue::json(Json(std::uint64_t{18446744073709551615u})));
  // Written as a subtraction because 9223372036854775808 without its minus sign doesn't fit a
  // signed 64-bit literal.
  s.context_state.emplace("min", StateValue::json(Json(std::int64_t{-9223372036854775807 - 1})));
  s.collected_events["ploven::StartEvent"] = {Json(1.5e-7), Json("é/")};
  s.pending_events.push_back({"Other", Json(), std::string("step_a")});
  s.metadata.emplace("__ploven_dropped_session_refs", Json(Json::Array{Json("k")}));
  return s;
}

// Compact and indented JSON share one reader, so the two texts must mean the same. The
// default-built snapshot covers empty names and containers, and whatever default run id and
// timestamp the type has.
TEST(SnapshotCodec, EveryEncodingReadsBackEqual) {
  for (const WorkflowSnapshot& s : {worked_example(), rich_snapshot(), WorkflowSnapshot{}}) {
    expect_equal(snapshot_from_msgpack(to_msgpack(s)), s);
    expect_equal(snapshot_from_json(to_json(s)), s);
    expect_equal(snapshot_from_json(to_json_pretty(s)), s);
  }
}

TEST(SnapshotMsgpack, WritesSmallestForms) {
  WorkflowSnapshot s;
  // 300 is 0x012c, too large for one byte, so it must come out as uint 16: cd 01 2c.
  s.version = 300;
  // 32 is the first length past fixstr, giving d9 20; the 31 characters set further down still fit
  // and give bf.
  s.workflow_name = std::string(32, 'n');
  s.context_state.emplace("two", StateValue::json(Json(2.0)));
  Bytes bytes = to_msgpack(s);
  // Captures bytes by reference, so after the second encoding below it searches the new document.
  // Most patterns include a key, which ties the match to the right value.
  auto contains = [&](const Bytes& part) { return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end(); };
  EXPECT_TRUE(contains(cat({str("version"), hex("cd 01 2c")})));
  EXPECT_TRUE(contains(hex("ad 77 6f 72 6b 66 6c 6f 77 5f 6e 61 6d 65 d9 20")));
  EXPECT_TRUE(contains(hex("81 a4 4a 73 6f 6e cb 40 00 00 00 00 00 00 00")));
  // Empty containers are written out as 80 or 90; the fields are not omitted.
  EXPECT_TRUE(contains(cat({str("collected_events"), hex("80"), str("pending_events"), hex("90"), str("metadata"), hex("80")})));
  s.workflow_name = std::string(31, 'n');
  s.context_state.clear();
  s.context_state.emplace("e", StateValue::bytes(BytesWrapper()));
  // 256 is one more than a bin 8 length can say, so the header becomes c5 01 00, while the empty
  // payload above keeps c4 00.
  s.context_state.emplace("f", StateValue::bytes(BytesWrapper(Bytes(256, 1))));
  bytes = to_msgpack(s);
  EXPECT_TRUE(contains(hex("ad 77 6f 72 6b 66 6c 6f 77 5f 6e 61 6d 65 bf")));
  EXPECT_TRUE(contains(hex("a1 65 81 a5 42 79 74 65 73 c4 00")));
  EXPECT_TRUE(contains(hex("a1 66 81 a5 42 79 74 65 73 c5 01 00")));
}

// Returns the full error text, kind prefix included. A document that is read without error is
// recorded as a failure and gives an empty string, so a table loop goes on to its next case.
// Another exception type isn't caught here and ends the test.
std::string binary_error(const Bytes& bytes) {
  try {
    snapshot_from_msgpack(bytes);
  } catch (const WorkflowError& e) {
    EXPECT_EQ(e.kind(), WorkflowErrorKind::BinarySerialization) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "accepted";
  return {};
}

// The minimal snapshot of the reader's worked examples, as map pairs keyed by position.
const Bytes kRunIdBin = hex("c4 10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff");
// 20 characters, so 21 bytes with the header b4.
const Bytes kTimestamp = str("2024-05-01T12:00:00Z");
// The snapshot as an array of eight, where position stands for the field name: version, name, run
// id, timestamp, then the four empty containers.
const Bytes kArrayForm = cat({hex("98 01"), str("a"), kRunIdBin, kTimestamp, hex("80 80 90 80")});

// A named map of the eight fields with one field's value replaced.
Bytes snapshot_with(std::string_view field, const Bytes& value) {
  // The name must match one of these exactly. A misspelt field replaces nothing and quietly yields
  // the valid minimal snapshot. The value is spliced in unchecked, which lets a test cut a
  // document short or insert an invalid marker.
  std::vector<std::pair<std::string_view, Bytes>> fields = {
      {"version", hex("01")}, {"workflow_name", str("a")}, {"run_id", kRunIdBin}, {"timestamp", kTimestamp},
      {"context_state", hex("80")}, {"collected_events", hex("80")}, {"pending_events", hex("90")}, {"metadata", hex("80")}};
  Bytes out = hex("88");
  for (auto& [name, bytes] : fields) out = cat({out, str(name), name == field ? value : bytes});
  return out;
}

TEST(SnapshotMsgpackReader, ReadsTheOtherForms) {
  WorkflowSnapshot expected;
  expected.workflow_name = "a";
  expected.run_id = kRunId;
  expected.timestamp = codec::parse_rfc3339("2024-05-01T12:00:00Z");
  ASSERT_EQ(kArrayForm.size(), 47u);
  // Integers 0 to 7 stand in for the field names. That adds one key byte for each field to the
  // array form: 47 + 8 = 55.
  Bytes positional = cat({hex("88 00 01 01"), str("a"), hex("02"), kRunIdBin, hex("03"), kTimestamp,
                          hex("04 80 05 80 06 90 07 80")});
  ASSERT_EQ(positional.size(), 55u);
  Bytes reordered = cat({hex("88"), str("metadata"), hex("80"), str("version"), hex("01"), str("workflow_name"), str("a"),
                         str("run_id"), kRunIdBin, str("timestamp"), kTimestamp, str("context_state"), hex("80"),
                         str("collected_events"), hex("80"), str("pending_events"), hex("90")});
  // A map of seven without key 0: the missing version reads as 1, the default that expected
  // carries too.
  Bytes without_version = cat({hex("87 01"), str("a"), hex("02"), kRunIdBin, hex("03"), kTimestamp,
                               hex("04 80 05 80 06 90 07 80")});
  // Ten entries: the eight fields, an unknown name and the unknown index 8. The skipped value
  // holds a string that isn't valid UTF-8 (ff fe), so passing over a value must not check its
  // text.
  Bytes with_unknown = cat({hex("8a"), str("extra"), hex("92 a2 ff fe c0"), hex("08 c3"), hex("00 01 01"), str("a"),
                            hex("02"), kRunIdBin, hex("03"), kTimestamp, hex("04 80 05 80 06 90 07 80")});
  // The last form adds c1 behind a complete document. The MessagePack reader stops after the
  // snapshot and ignores what follows, unlike the JSON reader, which refuses trailing characters.
  for (const Bytes& form : {kArrayForm, positional, reordered, without_version, with_unknown, cat({kArrayForm, hex("c1")})}) {
    expect_equal(snapshot_from_msgpack(form), expected);
  }
  // An int 8 holding 1 is wider than needed but is still taken as a version.
  EXPECT_EQ(snapshot_from_msgpack(snapshot_with("version", hex("d0 01"))).version, 1u);
  EXPECT_EQ(snapshot_from_msgpack(snapshot_with("version", hex("00"))).version, 0u);
  // 14:00 at +02:00 is 12:00 UTC, so the offset is applied on reading and not stored.
  EXPECT_EQ(snapshot_from_msgpack(snapshot_with("timestamp", str("2024-05-01T14:00:00+02:00"))).timestamp, expected.timestamp);
  // A bin item is accepted where a sequence is expected, with its bytes as integers: empty here,
  // and 1, 2 in the next check.
  EXPECT_TRUE(snapshot_from_msgpack(snapshot_with("pending_events", hex("c4 00"))).pending_events.empty());
  EXPECT_EQ(snapshot_from_msgpack(snapshot_with("collected_events", cat({hex("81"), str("E"), hex("c4 02 01 02")})))
                .collected_events.at("E"),
            (std::vector<Json>{Json(1), Json(2)}));
  // The payload is a NaN, which JSON can't express, so it becomes null and isn't refused.
  EXPECT_TRUE(snapshot_from_msgpack(snapshot_with("metadata", cat({hex("81"), str("x"), hex("cb 7f f8 00 00 00 00 00 00")})))
                  .metadata.at("x")
                  .is_null());
}

TEST(SnapshotMsgpackReader, ReadsStateValuesInTheirWiderForms) {
  struct Case {
    Bytes value;
    StateValue expected;
  };
  // The kind may be given by index (0 is Json, 2 is Native), by name, or by a name sent as bin.
  // The payload of the byte kinds may be bin, an array of integers, or a string taken as raw
  // bytes, which needn't be UTF-8, as ff fe shows.
  const Case cases[] = {
      {hex("81 00 03"), StateValue::json(Json(3))},
      {cat({hex("81"), str("Bytes"), str("abc")}), StateValue::bytes(BytesWrapper(Bytes{0x61, 0x62, 0x63}))},
      {cat({hex("81"), str("Bytes"), hex("92 01 d0 02")}), StateValue::bytes(BytesWrapper(Bytes{1, 2}))},
      {cat({hex("81 c4 06"), Bytes{'N', 'a', 't', 'i', 'v', 'e'}, hex("c4 01 ff")}), StateValue::native(BytesWrapper(Bytes{0xff}))},
      {hex("81 02 a2 ff fe"), StateValue::native(BytesWrapper(Bytes{0xff, 0xfe}))},
  };
  for (const Case& c : cases) {
    Bytes doc = snapshot_with("context_state", cat({hex("81"), str("k"), c.value}));
    EXPECT_EQ(snapshot_from_msgpack(doc).context_state.at("k"), c.expected);
  }
}

// Compares the whole text behind the common prefix, so a change in wording fails. An entry with an
// empty message is skipped: it marks a document that is refused with another error kind, which
// binary_error would report as a mismatch.
void expect_refusals(std::span<const std::pair<Bytes, std::string>> cases) {
  for (const auto& [bytes, message] : cases) {
    if (message.empty()) continue;
    EXPECT_EQ(binary_error(bytes), "binary serialization error: " + message);
  }
}

TEST(SnapshotMsgpackReader, RefusesDocumentsWithTheFixedTexts) {
  // An empty map lacks workflow_name first, because version has a default; for the same reason an
  // empty array counts as length 1. With several fields missing, the first in field order is
  // named. Truncation has two texts: the array form cut at 30 bytes ends 7 bytes into the 20 of
  // the timestamp, while a lone d9 lacks its length byte.
  const std::pair<Bytes, std::string> cases[] = {
      {{}, "IO error while reading marker: failed to fill whole buffer"},
      {hex("80"), "missing field `workflow_name`"},
      {hex("90"), "invalid length 1, expected struct WorkflowSnapshot with 8 elements"},
      {cat({hex("99 01"), str("a"), kRunIdBin, kTimestamp, hex("80 80 90 80 c0")}), "array had incorrect length, expected 8"},
      {hex("c4 00"), "invalid length 1, expected struct WorkflowSnapshot with 8 elements"},
      {hex("c4 02 01 07"), "invalid type: integer `7`, expected a string"},
      {str("x"), "invalid type: string \"x\", expected struct WorkflowSnapshot"},
      {hex("d4 01 00"), "invalid type: newtype struct, expected struct WorkflowSnapshot"},
      {hex("c3"), "invalid type: boolean `true`, expected struct WorkflowSnapshot"},
      {cat({hex("82"), str("version"), hex("01"), str("version"), hex("01")}), "duplicate field `version`"},
      {cat({hex("81 d0 01 01")}), "invalid type: integer `1`, expected field identifier"},
      {cat({hex("81 c0 01")}), "invalid type: unit value, expected field identifier"},
      {cat({hex("81 90 01")}), "invalid type: sequence, expected field identifier"},
      {cat({hex("85 00 01 01"), str("a"), hex("03"), kTimestamp, hex("04 80 05 80")}), "missing field `run_id`"},
      {cat({Bytes(kArrayForm.begin(), kArrayForm.begin() + 30)}), "IO error while reading data: unexpected end of file"},
      {cat({hex("81"), str("workflow_name"), hex("d9")}), "IO error while reading data: failed to fill whole buffer"},
  };
  expect_refusals(cases);
}

TEST(SnapshotMsgpackReader, RefusesMembersWithTheFixedTexts) {
  // 125 one-element arrays around a nil, the deepest metadata value the reader takes; the next
  // constant has one level more and is refused.
  const Bytes nested_125 = cat({Bytes(125, 0x91), hex("c0")});
  const Bytes nested_126 = cat({Bytes(126, 0x91), hex("c0")});
  // Wraps the bytes as the single state entry k, so a case spells out just the state value; event
  // below does the same for a one-event list.
  const auto state = [](const Bytes& value) { return snapshot_with("context_state", cat({hex("81"), str("k"), value})); };
  const auto event = [](const Bytes& value) { return snapshot_with("pending_events", cat({hex("91"), value})); };
  // The limits are probed one step outside: 4294967296 is the first value past u32, 256 the first
  // past u8, and variant index 3 the first past Native. In the unknown variant 4a ff, the byte
  // that isn't UTF-8 shows up as U+FFFD. An empty bin as an event gives length 0, not 1 as for the
  // document, since no event field before it has a default.
  const std::pair<Bytes, std::string> cases[] = {
      {snapshot_with("version", hex("02")), ""},  // version check, below
      {snapshot_with("version", hex("ff")), "invalid value: integer `-1`, expected u32"},
      {snapshot_with("version", hex("cf 00 00 00 01 00 00 00 00")), "invalid value: integer `4294967296`, expected u32"},
      {snapshot_with("version", hex("cb 3f f0 00 00 00 00 00 00")), "invalid type: floating point `1.0`, expected u32"},
      {snapshot_with("version", hex("a1 31")), "wrong msgpack marker FixStr(1)"},
      {snapshot_with("version", hex("d9")), "wrong msgpack marker Str8"},
      {snapshot_with("run_id", str("00112233-4455-6677-8899-aabbccddeeff")),
       "invalid type: string \"00112233-4455-6677-8899-aabbccddeeff\", expected a 16 byte array"},
      {snapshot_with("run_id", cat({hex("c4 0f"), Bytes(15, 1)})), "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {snapshot_with("timestamp", str("abc")), "input contains invalid characters"},
      {snapshot_with("timestamp", hex("c4 01 61")), "invalid type: byte array, expected an RFC 3339 formatted date and time string"},
      {snapshot_with("workflow_name", hex("c4 01 ff")), "invalid value: byte array, expected a string"},
      {snapshot_with("workflow_name", hex("a2 c3 28")), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {snapshot_with("context_state", hex("c4 00")), "invalid type: byte array, expected a map"},
      {state(hex("81 03 03")), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {state(cat({hex("81"), str("json"), hex("03")})), "unknown variant `json`, expected one of `Json`, `Bytes`, `Native`"},
      {state(hex("81 c4 02 4a ff 03")), "unknown variant `J\xEF\xBF\xBD`, expected one of `Json`, `Bytes`, `Native`"},
      {state(str("Json")), "invalid type: unit variant, expected newtype variant"},
      {state(hex("80")), "array had incorrect length, expected 0"},
      {state(cat({hex("82"), str("Json"), hex("01"), str("Bytes"), hex("c4 00")})), "array had incorrect length, expected 2"},
      {state(hex("81 d0 00 01")), "invalid type: integer `0`, expected variant identifier"},
      {state(cat({hex("81"), str("Bytes"), hex("91 cd 01 00")})), "invalid value: integer `256`, expected u8"},
      {state(cat({hex("81"), str("Bytes"), hex("91 a1 61")})), "wrong msgpack marker FixStr(1)"},
      {state(cat({hex("81"), str("Bytes"), hex("80")})), "invalid type: map, expected byte array"},
      {state(cat({hex("81"), str("Json"), hex("c4 00")})), "invalid type: byte array, expected any valid JSON value"},
      {state(cat({hex("81"), str("Json"), hex("81 01 c0")})), "invalid type: integer `1`, expected a string key"},
      {snapshot_with("collected_events", cat({hex("81"), str("E"), str("x")})), "invalid type: string \"x\", expected a sequence"},
      {snapshot_with("pending_events", hex("c4 01 05")), "invalid type: integer `5`, expected struct SerializedEvent"},
      {snapshot_with("pending_events", str("x")), "invalid type: string \"x\", expected a sequence"},
      {event(cat({hex("81"), str("event_type"), str("T")})), "missing field `data`"},
      {event(cat({hex("81"), str("data"), hex("c0")})), "missing field `event_type`"},
      {event(cat({hex("92"), str("T"), hex("c0")})), "invalid length 2, expected struct SerializedEvent with 3 elements"},
      {event(cat({hex("94"), str("T"), hex("c0 c0 c0")})), "array had incorrect length, expected 3"},
      {event(hex("c4 00")), "invalid length 0, expected struct SerializedEvent with 3 elements"},
      {event(cat({hex("82 00"), str("T"), hex("00"), str("T")})), "duplicate field `event_type`"},
      {event(hex("c3")), "invalid type: boolean `true`, expected struct SerializedEvent"},
      {snapshot_with("metadata", cat({hex("81"), str("deep"), nested_126})), "depth limit exceeded"},
      {snapshot_with("workflow_name", hex("c1")), "wrong msgpack marker Reserved"},
  };
  expect_refusals(cases);
  // The accepting side of the depth limit; without it, a reader that refused much shallower values
  // would still pass the table.
  EXPECT_EQ(snapshot_from_msgpack(snapshot_with("metadata", cat({hex("81"), str("deep"), nested_125}))).metadata.size(), 1u);
}

// Wraps a null in the given number of one-element arrays: 0 gives null and 2 gives [[null]].
Json nested_arrays(int levels) {
  Json value;
  for (int i = 0; i < levels; ++i) value = Json(Json::Array{std::move(value)});
  return value;
}

// The writer refuses what its reader could not read back, instead of writing a snapshot that is lost.
TEST(SnapshotMsgpack, WritesOnlyNestingItsReaderTakes) {
  // Puts values right at the limit and expects them to survive. Event data gets 124 levels where
  // metadata and state values get 125, because the list and the record around the data use up part
  // of the depth.
  WorkflowSnapshot s = worked_example();
  s.metadata.insert_or_assign("deep", nested_arrays(125));
  s.context_state.insert_or_assign("deep", StateValue::json(nested_arrays(125)));
  s.pending_events.push_back({"Deep", nested_arrays(124), std::nullopt});
  expect_equal(snapshot_from_msgpack(to_msgpack(s)), s);
  // The unary plus turns each lambda into a plain function pointer. Without it they would have
  // different types and couldn't share one braced list.
  for (auto deeper : {+[](WorkflowSnapshot& x) { x.metadata.insert_or_assign("deep", nested_arrays(126)); },
                      +[](WorkflowSnapshot& x) { x.context_state.insert_or_assign("deep", StateValue::json(nested_arrays(126))); },
                      +[](WorkflowSnapshot& x) { x.collected_events["E"] = {nested_arrays(125)}; },
                      +[](WorkflowSnapshot& x) { x.pending_events.push_back({"Deeper", nested_arrays(125), std::nullopt}); }}) {
    // A fresh copy for each case, so that just one place is too deep at a time. The copy already
    // has a "deep" entry in metadata and state, which is why the lambdas use insert_or_assign:
    // emplace would keep the 125-level value, and nothing would be refused.
    WorkflowSnapshot too_deep = s;
    deeper(too_deep);
    try {
      to_msgpack(too_deep);
      ADD_FAILURE() << "written";
    } catch (const WorkflowError& e) {
      EXPECT_EQ(e.kind(), WorkflowErrorKind::BinarySerialization);
      EXPECT_STREQ(e.what(), "binary serialization error: depth limit exceeded");
    }
  }
}

TEST(SnapshotReaders, RefuseNewerVersions) {
  WorkflowSnapshot s = worked_example();
  // The writers emit this version as it stands; the check sits in the readers, which is why both
  // can be tested through their own writer. The error has its own kind, so a caller can tell a
  // newer snapshot from a damaged one.
  s.version = 2;
  for (auto read : {+[](const WorkflowSnapshot& x) { snapshot_from_msgpack(to_msgpack(x)); },
                    +[](const WorkflowSnapshot& x) { snapshot_from_json(to_json(x)); }}) {
    try {
      read(s);
      ADD_FAILURE() << "accepted";
    } catch (const WorkflowError& e) {
      EXPECT_EQ(e.kind(), WorkflowErrorKind::SnapshotVersionMismatch);
      EXPECT_STREQ(e.what(), "snapshot version 2 is newer than supported version 1");
    }
  }
}

// Returns the message held in the error, without the prefix that what() adds, so the JSON table
// lists bare messages. Accepted input is recorded as a failure together with its text.
std::string json_error(std::string_view text) {
  try {
    snapshot_from_json(text);
  } catch (const WorkflowError& e) {
    EXPECT_EQ(e.kind(), WorkflowErrorKind::Serialization) << e.what();
    return e.get_if<workflow_error::Serialization>()->message;
  }
  ADD_FAILURE() << "accepted: " << text;
  return {};
}

// The fields without a version and without outer braces or a trailing comma, so that json_doc can
// put more members in front.
constexpr std::string_view kJsonFields =
    R"("workflow_name":"a","run_id":"00112233-4455-6677-8899-aabbccddeeff","timestamp":"2024-05-01T12:00:00Z",)"
    R"("context_state":{},"collected_events":{},"pending_events":[],"metadata":{})";

// The extra members go first and must end with their own comma: "version":0, gives
// {"version":0,"workflow_name":"a",... . Naming a field that is also in the fields text makes a
// duplicate, which the refusal table uses on purpose.
std::string json_doc(std::string_view extra_first = "", std::string_view fields = kJsonFields) {
  return "{" + std::string(extra_first) + std::string(fields) + "}";
}

// The state goes in as raw JSON and stands first, so an error in it is met before the other
// fields. The run id here is the form without hyphens.
std::string json_with_state(std::string_view state) {
  return "{\"context_state\":{\"k\":" + std::string(state) +
         R"(},"workflow_name":"a","run_id":"00112233445566778899aabbccddeeff","timestamp":"2024-05-01T12:00:00Z",)"
         R"("collected_events":{},"pending_events":[],"metadata":{}})";
}

TEST(SnapshotJsonReader, ReadsTheOtherForms) {
  EXPECT_EQ(snapshot_from_json(json_doc()).version, 1u);
  EXPECT_EQ(snapshot_from_json(json_doc(R"("version":0,)")).version, 0u);
  EXPECT_EQ(snapshot_from_json(json_doc(R"("extra":{"deep":[1,{"x":null}]},)")).workflow_name, "a");
  for (std::string_view id : {"00112233445566778899AABBCCDDEEFF", "{00112233-4455-6677-8899-aabbccddeeff}",
                              "urn:uuid:00112233-4455-6677-8899-aabbccddeeff"}) {
    // The field text is cut from "timestamp" on, which drops the standard name and run id;
    // otherwise the run id under test would be a duplicate.
    std::string doc = json_doc(R"("run_id":")" + std::string(id) + R"(",)", kJsonFields.substr(kJsonFields.find(R"("timestamp")")));
    // Position 1 is just behind the opening brace, so this puts back the name that was cut off
    // with the run id.
    doc.insert(1, R"("workflow_name":"a",)");
    WorkflowSnapshot s = snapshot_from_json(doc);
    EXPECT_EQ(s.run_id, kRunId) << id;
    // Whatever spelling was read, the writer uses the hyphenated lower-case form.
    EXPECT_NE(to_json(s).find("\"00112233-4455-6677-8899-aabbccddeeff\""), std::string::npos);
  }
  EXPECT_EQ(snapshot_from_json(json_with_state(R"({"Bytes":"abc"})")).context_state.at("k"),
            StateValue::bytes(BytesWrapper(Bytes{0x61, 0x62, 0x63})));
  // Both the snapshot and its event may be arrays in field order, and white space around the
  // document is allowed. The event's three places are type, data and source step.
  WorkflowSnapshot arrays = snapshot_from_json(
      R"( [1,"a","00112233-4455-6677-8899-aabbccddeeff","2024-05-01T14:00:00+02:00",{},{"E":[1]},[["T",null,"s"]],{}] )");
  EXPECT_EQ(arrays.timestamp, codec::parse_rfc3339("2024-05-01T12:00:00Z"));
  EXPECT_EQ(arrays.pending_events, (std::vector<SerializedEvent>{{"T", Json(), "s"}}));
  std::string doc = json_doc();
  // 19 is the length of "pending_events":[] with its quotes. The event put in its place has its
  // members out of order, an unknown x and no source step, which reads as absent.
  doc.replace(doc.find(R"("pending_events":[])"), 19, R"("pending_events":[{"data":{"n":1},"event_type":"T","x":1}])");
  WorkflowSnapshot events = snapshot_from_json(doc);
  EXPECT_EQ(events.pending_events, (std::vector<SerializedEvent>{{"T", Json(codec::JsonObject{{"n", Json(1)}}), std::nullopt}}));
}

TEST(SnapshotJsonReader, RefusesWithTheFixedTexts) {
  // Values are checked as they are met, and missing fields at the end: {"run_id":"nope"} reports
  // the bad UUID although the name is missing as well. The one with two state kinds fails on the
  // second member, because the reader expects the object to close after the first.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value"},
      {"null", "invalid type: unit value, expected struct WorkflowSnapshot"},
      {"1.0", "invalid type: floating point `1.0`, expected struct WorkflowSnapshot"},
      {R"("x")", "invalid type: string \"x\", expected struct WorkflowSnapshot"},
      {"[]", "invalid length 1, expected struct WorkflowSnapshot with 8 elements"},
      {R"([1,"a"])", "invalid length 2, expected struct WorkflowSnapshot with 8 elements"},
      {R"([1,"a","00112233-4455-6677-8899-aabbccddeeff","2024-05-01T12:00:00Z",{},{},[],{},1])", "trailing characters"},
      {json_doc() + " x", "trailing characters"},
      {json_doc(R"("workflow_name":"b",)"), "duplicate field `workflow_name`"},
      {"{}", "missing field `workflow_name`"},
      {R"({"workflow_name":"a"})", "missing field `run_id`"},
      {json_doc(R"("version":-1,)"), "invalid value: integer `-1`, expected u32"},
      {json_doc(R"("version":4294967296,)"), "invalid value: integer `4294967296`, expected u32"},
      {R"({"run_id":"nope"})", "UUID parsing failed: "},
      {R"({"run_id":5})", "invalid type: integer `5`, expected a formatted UUID string"},
      {R"({"timestamp":"abc"})", "input contains invalid characters"},
      {json_with_state(R"({"Text":1})"), "unknown variant `Text`, expected one of `Json`, `Bytes`, `Native`"},
      {json_with_state(R"("Json")"), "invalid type: unit variant, expected newtype variant"},
      {json_with_state(R"({"Bytes":[256]})"), "invalid value: integer `256`, expected u8"},
      {json_with_state(R"({"Json":1,"Bytes":[]})"), "expected value"},  // one member only
      {R"({"pending_events":[{"event_type":"T"}]})", "missing field `data`"},
      {R"({"pending_events":[["T",null]]})", "invalid length 2, expected struct SerializedEvent with 3 elements"},
      {R"({"pending_events":[3]})", "invalid type: integer `3`, expected struct SerializedEvent"},
      {R"({"pending_events":[{"data":1,"data":2}]})", "duplicate field `data`"},
      {"{\"metadata\":{\"x\":" + std::string(128, '[') + std::string(128, ']') + "}}", "recursion limit exceeded"},
  };
  for (const auto& [text, message] : cases) {
    std::string error = json_error(text);
    // Compares just the start, so an entry such as "UUID parsing failed: " leaves the detail
    // behind it open. An empty expected message would match any error.
    EXPECT_EQ(error.substr(0, message.size()), message) << text;
  }
}

}  // namespace
}  // namespace ploven::engine
