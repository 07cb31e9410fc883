/*
 * Checks that C++ structs are read alike from JSON text, from parsed JSON values and from
 * MessagePack bytes, and that bad input is refused with an exact message. Each struct has a
 * record_spec overload listing its wire names in order; the readers use that list to fill an
 * object form by name or an array form by position. Small helpers turn a thrown codec error into
 * its text, so most tests are tables pairing an input with the expected message. The last tests
 * read tagged values, where a name or index picks the variant before its payload is read.
 */
#include "platform/codec/record.h"
#include "platform/testing/hex.h"

#include <gtest/gtest.h>

#include <cstring>


namespace records {

using ploven::codec::Json;
using ploven::codec::Presence;
using ploven::codec::UtcTime;
using ploven::codec::Uuid;

// Records shaped like the system's own: a queued event, a snapshot with a defaulted version, a checkpoint.
struct Event {
  std::string event_type;
  Json data;
  std::optional<std::string> source_step;
  // Lets the tests compare whole events, including the difference between an absent source_step
  // and a present one.
  bool operator==(const Event&) const = default;
};

// The type_identity argument selects the overload without building an Event, and since its
// template argument lives in namespace records, argument-dependent lookup can find the function
// from other namespaces. The spec is a function-local static because the function returns a
// reference: it is built on the first call and outlives it.
inline const auto& record_spec(std::type_identity<Event>) {
  static const auto spec = ploven::codec::record<Event>(
      "struct SerializedEvent", ploven::codec::field("event_type", &Event::event_type),
      ploven::codec::field("data", &Event::data), ploven::codec::field("source_step", &Event::source_step));
  return spec;
}

struct Snapshot {
  // This initializer supplies the version when the input has none, because the spec marks the
  // field as Defaulted.
  std::uint32_t version = 1;
  std::string workflow_name;
  Uuid run_id;
  UtcTime timestamp;
  std::map<std::string, Json> context_state;
  std::map<std::string, std::vector<Json>> collected_events;
  std::vector<Event> pending_events;
  std::map<std::string, Json> metadata;
};

inline const auto& record_spec(std::type_identity<Snapshot>) {
  using ploven::codec::field;
  // The order of the fields here is part of the format. It fixes the places in the array form and
  // the integer keys in MessagePack maps, from 0 for version to 7 for metadata, so moving a line
  // changes which bytes are accepted. The struct name and the count of eight also appear in the
  // expected error texts.
  static const auto spec = ploven::codec::record<Snapshot>(
      "struct WorkflowSnapshot", field("version", &Snapshot::version, Presence::Defaulted),
      field("workflow_name", &Snapshot::workflow_name), field("run_id", &Snapshot::run_id),
      field("timestamp", &Snapshot::timestamp), field("context_state", &Snapshot::context_state),
      field("collected_events", &Snapshot::collected_events), field("pending_events", &Snapshot::pending_events),
      field("metadata", &Snapshot::metadata));
  return spec;
}

struct Entry {
  std::string id;
  std::uint64_t text_simhash = 0;
  // In object form this member may be left out or be null. In array form its place must still be
  // filled, with null if there is no value, because later fields are found by counting.
  std::optional<std::string> elid;
  Json metadata;
};

inline const auto& record_spec(std::type_identity<Entry>) {
  using ploven::codec::field;
  static const auto spec = ploven::codec::record<Entry>("struct StoredEntry", field("id", &Entry::id),
                                                        field("text_simhash", &Entry::text_simhash),
                                                        field("elid", &Entry::elid), field("metadata", &Entry::metadata));
  return spec;
}

struct StopEvent {
  Json result;
};

inline const auto& record_spec(std::type_identity<StopEvent>) {
  static const auto spec =
      ploven::codec::record<StopEvent>("struct StopEvent", ploven::codec::field("result", &StopEvent::result));
  return spec;
}

}  // namespace records

namespace ploven::codec {
namespace {

using records::Entry;
using records::Event;
using records::Snapshot;
using records::StopEvent;
using Bytes = std::vector<std::uint8_t>;
using test_support::hex;

// Returns the message of the JsonError, or "accepted" if the read succeeds, so one table can hold
// both outcomes. The record itself is dropped, and an exception of another type passes through and
// fails the test.
template <class T>
std::string text_error(std::string_view text) {
  try {
    read_json_text<T>(text);
  } catch (const JsonError& e) {
    return e.what();
  }
  return "accepted";
}

template <class T>
std::string value_error(const Json& value) {
  try {
    read_json_value<T>(value);
  } catch (const JsonError& e) {
    return e.what();
  }
  return "accepted";
}

template <class T>
std::string msgpack_error(const Bytes& bytes) {
  try {
    read_msgpack<T>(bytes);
  } catch (const MsgpackError& e) {
    return e.what();
  }
  return "accepted";
}

// Encodes a short MessagePack string whose length sits in the low five bits of the marker, so "a"
// becomes a1 61. The text must be at most 31 bytes: at 32 the sum would be 0xc0, which is the
// marker for nil.
Bytes str(std::string_view text) {
  Bytes out(text.size() + 1);
  out[0] = static_cast<std::uint8_t>(0xa0 + text.size());
  std::copy(text.begin(), text.end(), out.begin() + 1);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The lower-case hyphenated form that to_string is expected to give back. The MessagePack refusal
// table also copies exactly 36 characters from it.
const char* const kRunId = "00112233-4455-6677-8899-aabbccddeeff";

// Members arrive out of spec order here, and "extra" is passed over together with its nested
// content. The two pending events show that a nested record may choose its own form: the first is
// an object, the second an array.
TEST(RecordFromJsonText, ObjectFormInAnyOrderSkippingUnknownMembers) {
  const Snapshot s = read_json_text<Snapshot>(
      R"({"metadata":{"k":[1]},"extra":{"deep":[{"x":"\u00e9"}]},"workflow_name":"demo","run_id":"{00112233-4455-6677-8899-AABBCCDDEEFF}",)"
      R"("timestamp":"2024-05-01T14:00:00+02:00","context_state":{},"collected_events":{"Tick":[1,{"a":null}]},)"
      R"("pending_events":[{"event_type":"Ping","data":null},["Pong",{"n":1},"step_a"]]})");
  EXPECT_EQ(s.version, 1u);  // defaulted
  EXPECT_EQ(s.workflow_name, "demo");
  // The input wrote this id in braces and upper case, so equality here shows that both are
  // accepted and normalised away.
  EXPECT_EQ(s.run_id.to_string(), kRunId);
  // The input was 14:00 at offset +02:00; taking off the two hours gives 12:00 UTC.
  EXPECT_EQ(s.timestamp.to_rfc3339_z(), "2024-05-01T12:00:00Z");
  EXPECT_EQ(s.metadata.at("k"), parse_json("[1]"));
  EXPECT_EQ(s.collected_events.at("Tick").size(), 2u);
  ASSERT_EQ(s.pending_events.size(), 2u);
  // This event had no source_step member, which reads as nullopt rather than as an error.
  EXPECT_EQ(s.pending_events[0], (Event{"Ping", Json(), std::nullopt}));
  EXPECT_EQ(s.pending_events[1], (Event{"Pong", parse_json(R"({"n":1})"), "step_a"}));
}

TEST(RecordFromJsonText, RefusalTextsAndPositions) {
  struct Case {
    const char* text;
    const char* what;
  };
  // Columns count from 1, and for a bad scalar they point at its last character: in the -1 case
  // the number fills columns 26 and 27, and 27 is reported. A required field that is absent is
  // noticed at the closing brace. 18446744073709551616 is 2^64, one more than u64 can hold, so it
  // is treated as a floating point number and refused by type rather than by value.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected struct StoredEntry at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct StoredEntry at line 1 column 3"},
      {"null", "invalid type: unit value, expected struct StoredEntry at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"id":"a","text_simhash":1,"metadata":null})", "accepted"},
      {R"({"id":"a","text_simhash":1})", "missing field `metadata` at line 1 column 27"},
      {R"({"text_simhash":1} )", "missing field `id` at line 1 column 18"},
      {R"({"id":"a","id" :"b"})", "duplicate field `id` at line 1 column 15"},
      {R"({"id":"a","text_simhash":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 27"},
      {R"({"id":"a","text_simhash":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 28"},
      {R"({"id":"a","text_simhash":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 45"},
      {R"({"id":7})", "invalid type: integer `7`, expected a string at line 1 column 7"},
      {R"({"id":"a","text_simhash":1,"elid":5})", "invalid type: integer `5`, expected a string at line 1 column 35"},
      {R"(["a",1,null,{}])", "accepted"},
      {R"(["a",1,null])", "invalid length 3, expected struct StoredEntry with 4 elements at line 1 column 12"},
      {R"(["a",1])", "invalid length 2, expected struct StoredEntry with 4 elements at line 1 column 7"},
      {R"(["a",1,null,{},5])", "trailing characters at line 1 column 16"},
      {R"(["a",1,null,{},])", "trailing comma at line 1 column 16"},
      {R"({"id":"a","text_simhash":1,"metadata":{}} x)", "trailing characters at line 1 column 43"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Entry>(c.text), c.what) << c.text;
}

TEST(RecordFromJsonText, NestedRecordsAndFieldReaders) {
  const std::string base =
      R"("workflow_name":"w","timestamp":"2024-05-01T12:00:00Z","context_state":{},"collected_events":{},"metadata":{})";
  // The text of the UUID parser is passed on with a position added. The string "nope" fills
  // columns 11 to 16, and the error points at its closing quote.
  EXPECT_EQ(text_error<Snapshot>(R"({"run_id":"nope",)" + base + R"(,"pending_events":[]})"),
            "UUID parsing failed: invalid character: found `n` at 1 at line 1 column 16");
  EXPECT_EQ(text_error<Snapshot>(R"({"run_id":5,)" + base + R"(,"pending_events":[]})"),
            "invalid type: integer `5`, expected a formatted UUID string at line 1 column 11");
  EXPECT_EQ(text_error<Snapshot>(std::string(R"({"run_id":")") + kRunId + R"(",)" + base +
                                 R"(,"pending_events":[{"data":1}]})"),
            "missing field `event_type` at line 1 column 187");
  EXPECT_EQ(text_error<Snapshot>(std::string(R"({"run_id":")") + kRunId + R"(",)" + base + R"(,"pending_events":[5]})"),
            "invalid type: integer `5`, expected struct SerializedEvent at line 1 column 178");
  EXPECT_EQ(text_error<Snapshot>(std::string(R"({"run_id":")") + kRunId + R"(",)" + base +
                                 R"(,"pending_events":[["a",1]]})"),
            "invalid length 2, expected struct SerializedEvent with 3 elements at line 1 column 184");
  // A field is checked as it is read, so the bad timestamp is reported even though required fields
  // are absent too.
  EXPECT_EQ(text_error<Snapshot>(R"({"timestamp":"abc"})"), "input contains invalid characters at line 1 column 18");
  EXPECT_EQ(text_error<Snapshot>(R"({"timestamp":1})"),
            "invalid type: integer `1`, expected an RFC 3339 formatted date and time string at line 1 column 14");
  // 4294967296 is 2^32, one past the largest u32. It still fits the wider integer type, so the
  // complaint is about the value and not about a floating point type, unlike 2^64 above.
  EXPECT_EQ(text_error<Snapshot>(R"({"version":4294967296})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 21");
  EXPECT_EQ(text_error<Snapshot>(R"({"context_state":[]})"), "invalid type: sequence, expected a map at line 1 column 17");
  // The reported length is 1 although the array is empty. Position 0 is version, which falls back
  // to its default, so the first place that cannot be filled is position 1, workflow_name.
  EXPECT_EQ(text_error<Snapshot>("[]"), "invalid length 1, expected struct WorkflowSnapshot with 8 elements at line 1 column 2");
}

TEST(RecordFromJsonText, NestingLimitCountsTheRecordItself) {
  std::string nested = R"({"id":"a","text_simhash":1,"metadata":)";
  // The record's own brace uses one level, so 126 brackets make 127 levels and pass, while 127
  // brackets make 128 and fail. The prefix is 38 characters long, which puts the 127th bracket at
  // column 38 + 127 = 165.
  EXPECT_EQ(text_error<Entry>(nested + std::string(126, '[') + std::string(126, ']') + "}"), "accepted");
  EXPECT_EQ(text_error<Entry>(nested + std::string(127, '[') + std::string(127, ']') + "}"),
            "recursion limit exceeded at line 1 column 165");
  // Skipped members are not depth-limited.
  EXPECT_EQ(text_error<Entry>(R"({"id":"a","text_simhash":1,"metadata":1,"x":)" + std::string(500, '[') +
                              std::string(500, ']') + "}"),
            "accepted");
}

TEST(RecordFromJsonValue, SameRulesWithoutPositions) {
  EXPECT_EQ(read_json_value<StopEvent>(parse_json(R"({"result":42,"other":1})")).result, Json(42));
  EXPECT_EQ(read_json_value<StopEvent>(parse_json("[42]")).result, Json(42));
  // StopEvent has no defaulted field, so an empty array stops at position 0. An array that is too
  // long gets a different text from one that is too short.
  EXPECT_EQ(value_error<StopEvent>(parse_json("[]")), "invalid length 0, expected struct StopEvent with 1 element");
  EXPECT_EQ(value_error<StopEvent>(parse_json("[1,2]")), "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(value_error<StopEvent>(parse_json("{}")), "missing field `result`");
  EXPECT_EQ(value_error<StopEvent>(Json("x")), "invalid type: string \"x\", expected struct StopEvent");
  EXPECT_EQ(value_error<StopEvent>(Json(1.0)), "invalid type: floating point `1.0`, expected struct StopEvent");
  EXPECT_EQ(value_error<StopEvent>(Json(false)), "invalid type: boolean `false`, expected struct StopEvent");
  EXPECT_EQ(value_error<StopEvent>(Json()), "invalid type: unit value, expected struct StopEvent");
  // The value is already parsed, so there is no line or column to add; the rest of the message
  // matches the one for text input.
  EXPECT_EQ(value_error<Entry>(parse_json(R"({"id":"a","text_simhash":-1,"metadata":1})")),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(value_error<Entry>(parse_json(R"({"id":"a","text_simhash":1,"elid":null,"metadata":1})")), "accepted");
}

// The worked examples of the snapshot's MessagePack reader: an array form and a map keyed by position.
const Bytes kArrayForm = hex(
    "98 01 a1 61 c4 10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff b4 32 30 32 34 2d 30 35 2d 30 31 54 31 32 3a "
    "30 30 3a 30 30 5a 80 80 90 80");
const Bytes kPositionMap = hex(
    "88 00 01 01 a1 61 02 c4 10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff 03 b4 32 30 32 34 2d 30 35 2d 30 31 "
    "54 31 32 3a 30 30 3a 30 30 5a 04 80 05 80 06 90 07 80");

// A map form from parts: version, run id and any further pairs.
Bytes snapshot_map(std::size_t pairs, std::initializer_list<Bytes> body) {
  // The pair count goes into the low four bits of the map marker, so it must stay at 15 or below.
  // It is not checked against the body: a case that is refused early may announce more pairs than
  // it supplies, as the duplicate version case does with three announced and two given.
  return cat({Bytes{static_cast<std::uint8_t>(0x80 + pairs)}, cat(body)});
}
// Together with kRest this gives six of the eight fields. Adding metadata makes seven pairs,
// enough for a full record because version has a default.
const Bytes kRunIdPair = cat({str("run_id"), hex("c4 10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff")});
const Bytes kRest = cat({str("workflow_name"), str("a"), str("timestamp"), cat({hex("b4"), Bytes(
    {'2', '0', '2', '4', '-', '0', '5', '-', '0', '1', 'T', '1', '2', ':', '0', '0', ':', '0', '0', 'Z'})}),
    str("context_state"), hex("80"), str("collected_events"), hex("80"), str("pending_events"), hex("90")});

TEST(RecordFromMsgpack, WorkedExamplesReadAlike) {
  ASSERT_EQ(kArrayForm.size(), 47u);
  // The map form is eight bytes longer than the array form, one single-byte key for each of the
  // eight fields.
  ASSERT_EQ(kPositionMap.size(), 55u);
  for (const Bytes& bytes : {kArrayForm, kPositionMap}) {
    const Snapshot s = read_msgpack<Snapshot>(bytes);
    EXPECT_EQ(s.version, 1u);
    EXPECT_EQ(s.workflow_name, "a");
    EXPECT_EQ(s.run_id.to_string(), kRunId);
    EXPECT_EQ(s.timestamp.to_rfc3339_z(), "2024-05-01T12:00:00Z");
    EXPECT_TRUE(s.pending_events.empty());
  }
  Bytes trailing = kArrayForm;
  // Bytes after the record are not looked at, so even 0xc1, which MessagePack reserves and never
  // assigns, does no harm at the end. JSON text is stricter and refuses trailing characters.
  trailing.push_back(0xc1);
  EXPECT_EQ(msgpack_error<Snapshot>(trailing), "accepted");
  EXPECT_EQ(msgpack_error<Snapshot>(snapshot_map(7, {str("metadata"), hex("80"), kRunIdPair, kRest})), "accepted");
}

TEST(RecordFromMsgpack, RefusalTexts) {
  struct Case {
    Bytes bytes;
    const char* what;
  };
  // Several pairs of cases mark a boundary. Integer key 8 lies past the last field, 7, and is
  // skipped like an unknown name. The signed encoding d0 01 is refused as a key yet accepted as
  // the value of version. An unknown member's string is skipped without a UTF-8 check. Binary data
  // stands in for a sequence of integers, so c4 02 01 05 gives version 1 and then offers 5 as
  // workflow_name. An id must be 16 raw bytes; its text form is refused.
  const Case cases[] = {
      {{}, "IO error while reading marker: failed to fill whole buffer"},
      {hex("80"), "missing field `workflow_name`"},
      {hex("90"), "invalid length 1, expected struct WorkflowSnapshot with 8 elements"},
      {cat({Bytes{0x99}, Bytes(kArrayForm.begin() + 1, kArrayForm.end()), hex("c0")}),
       "array had incorrect length, expected 8"},
      {snapshot_map(3, {str("version"), hex("01"), str("version"), hex("01")}), "duplicate field `version`"},
      {snapshot_map(7, {str("extra"), hex("a2 ff fe"), kRunIdPair, kRest}), "missing field `metadata`"},
      {snapshot_map(8, {hex("08"), hex("91 c0"), kRunIdPair, kRest, str("metadata"), hex("80")}), "accepted"},
      {snapshot_map(1, {hex("d0 01"), hex("01")}), "invalid type: integer `1`, expected field identifier"},
      {snapshot_map(1, {hex("c0"), hex("01")}), "invalid type: unit value, expected field identifier"},
      {snapshot_map(8, {str("version"), hex("d0 01"), kRunIdPair, kRest, str("metadata"), hex("80")}), "accepted"},
      {snapshot_map(1, {str("version"), hex("ff")}), "invalid value: integer `-1`, expected u32"},
      {snapshot_map(1, {str("version"), hex("cb 3f f0 00 00 00 00 00 00")}),
       "invalid type: floating point `1.0`, expected u32"},
      {snapshot_map(1, {str("version"), hex("a1 31")}), "wrong msgpack marker FixStr(1)"},
      {snapshot_map(1, {str("run_id"), hex("d9 24"), Bytes(kRunId, kRunId + 36)}),
       "invalid type: string \"00112233-4455-6677-8899-aabbccddeeff\", expected a 16 byte array"},
      {snapshot_map(1, {str("run_id"), hex("c4 0f 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee")}),
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {snapshot_map(1, {str("timestamp"), str("abc")}), "input contains invalid characters"},
      {snapshot_map(1, {str("timestamp"), hex("c4 01 61")}),
       "invalid type: byte array, expected an RFC 3339 formatted date and time string"},
      {snapshot_map(1, {str("timestamp"), hex("b4 32 30 32 34")}), "IO error while reading data: unexpected end of file"},
      {snapshot_map(1, {str("workflow_name"), hex("d9")}), "IO error while reading data: failed to fill whole buffer"},
      {snapshot_map(1, {str("metadata"), hex("c1")}), "wrong msgpack marker Reserved"},
      {snapshot_map(1, {str("metadata"), hex("81 01 c0")}), "invalid type: integer `1`, expected a string"},
      {snapshot_map(1, {str("metadata"), hex("81 a1 6b c4 01 01")}),
       "invalid type: byte array, expected any valid JSON value"},
      {snapshot_map(1, {str("collected_events"), hex("81 a1 6b a1 61")}),
       "invalid type: string \"a\", expected a sequence"},
      {snapshot_map(1, {str("pending_events"), hex("c4 01 07")}),
       "invalid type: integer `7`, expected struct SerializedEvent"},
      {snapshot_map(1, {str("pending_events"), hex("91 92 a1 61 c0")}),
       "invalid length 2, expected struct SerializedEvent with 3 elements"},
      {snapshot_map(1, {str("pending_events"), hex("91 94 a1 61 c0 c0 c0")}), "array had incorrect length, expected 3"},
      {snapshot_map(1, {str("pending_events"), hex("91 81 a4 64 61 74 61 c0")}), "missing field `event_type`"},
      {hex("c4 00"), "invalid length 1, expected struct WorkflowSnapshot with 8 elements"},
      {hex("c4 02 01 05"), "invalid type: integer `5`, expected a string"},
      {hex("a3 61 62 63"), "invalid type: string \"abc\", expected struct WorkflowSnapshot"},
      {hex("a1 ff"), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {hex("d4 00 00"), "invalid type: newtype struct, expected struct WorkflowSnapshot"},
      {hex("c3"), "invalid type: boolean `true`, expected struct WorkflowSnapshot"},
  };
  for (const auto& c : cases) EXPECT_EQ(msgpack_error<Snapshot>(c.bytes), c.what);
}

TEST(RecordFromMsgpack, BinaryPayloadsAsSequencesAndDepth) {
  const Snapshot s = read_msgpack<Snapshot>(snapshot_map(7, {kRunIdPair, kRest, str("metadata"), hex("80")}));
  EXPECT_TRUE(s.collected_events.empty());
  Bytes with_binary_list = snapshot_map(7, {kRunIdPair, kRest, str("metadata"), hex("80")});
  // Replace "collected_events" 0x80 by a map whose list is the binary 01 02.
  const Bytes events = cat({str("collected_events"), hex("80")});
  auto at = std::search(with_binary_list.begin(), with_binary_list.end(), events.begin(), events.end());
  ASSERT_NE(at, with_binary_list.end());
  // The marker 81 opens a map with one key, "t", whose value is two bytes of binary data. The list
  // reader takes each byte as an integer, so the expected result is the list 1, 2.
  const Bytes replacement = cat({str("collected_events"), hex("81 a1 74 c4 02 01 02")});
  with_binary_list.erase(at, at + static_cast<std::ptrdiff_t>(events.size()));
  with_binary_list.insert(at, replacement.begin(), replacement.end());
  EXPECT_EQ(read_msgpack<Snapshot>(with_binary_list).collected_events.at("t"), (std::vector<Json>{Json(1), Json(2)}));

  // Builds the given number of one-element arrays around a nil and stores them under the key "k"
  // in metadata. The record and the metadata map take one level each, so 125 arrays reach 127
  // levels and pass, and 126 reach 128 and fail, the same total as for JSON text.
  const auto nested_metadata = [&](std::size_t levels) {
    Bytes value(levels, 0x91);
    value.push_back(0xc0);
    return snapshot_map(7, {kRunIdPair, kRest, str("metadata"), hex("81 a1 6b"), value});
  };
  EXPECT_EQ(msgpack_error<Snapshot>(nested_metadata(125)), "accepted");
  EXPECT_EQ(msgpack_error<Snapshot>(nested_metadata(126)), "depth limit exceeded");
}

// An externally tagged value with three variants, read from all three sources.
struct Tagged {
  // Stays at -1 until a variant is chosen, so it cannot be confused with index 0.
  int variant = -1;
  Json payload;
};
constexpr std::string_view kVariants[] = {"Json", "Bytes", "Native"};

// The callback receives the tag's index in kVariants and a source placed at the payload, which it
// must read itself. It is generic because the source type differs between JSON text, JSON values
// and MessagePack.
template <class Source>
void read_tagged(Source& in, Tagged& out) {
  read_tagged_variant(in, kVariants, [&](int index, auto& source) {
    out.variant = index;
    out.payload = source.read_value();
  });
}

TEST(TaggedVariants, ExternallyTagged) {
  {
    JsonReader in(R"( {"Bytes" : [1,2]} )");
    Tagged t;
    read_tagged(in, t);
    // Checks that nothing but white space follows the value. The error helper below leaves this
    // call out, so its cases say nothing about trailing text.
    in.finish();
    EXPECT_EQ(t.variant, 1);
    EXPECT_EQ(t.payload, parse_json("[1,2]"));
  }
  const auto text_error = [](std::string_view text) {
    try {
      JsonReader in(text);
      Tagged t;
      read_tagged(in, t);
    } catch (const JsonError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(text_error(R"({"json":3})"), "unknown variant `json`, expected one of `Json`, `Bytes`, `Native` at line 1 column 7");
  EXPECT_EQ(text_error(R"("Json")"), "invalid type: unit variant, expected newtype variant at line 1 column 6");
  // The object must close after its first payload. That payload, 3, ends at column 9, where the
  // error is reported; the second member is never considered.
  EXPECT_EQ(text_error(R"({"Json":3,"Bytes":[]})"), "expected value at line 1 column 9");
  EXPECT_EQ(text_error("{}"), "expected value at line 1 column 2");
  EXPECT_EQ(text_error("5"), "expected value at line 1 column 1");

  const auto value_error = [](const Json& value) {
    try {
      JsonValueReader in(value);
      Tagged t;
      read_tagged(in, t);
    } catch (const JsonError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(value_error(parse_json(R"({"Native":"ab"})")), "accepted");
  EXPECT_EQ(value_error(parse_json(R"({"Text":1})")), "unknown variant `Text`, expected one of `Json`, `Bytes`, `Native`");
  EXPECT_EQ(value_error(parse_json("{}")), "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error(parse_json(R"({"Json":1,"Bytes":2})")), "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error(Json("Json")), "invalid type: unit variant, expected newtype variant");
  // A bare string is recognised as a variant without payload and gets its own message, while a
  // number cannot name a variant at all.
  EXPECT_EQ(value_error(Json(5)), "invalid type: integer `5`, expected string or map");

  const auto msgpack_tagged = [](const Bytes& bytes) {
    try {
      MsgpackReader reader(bytes);
      MsgpackValueReader in(reader);
      Tagged t;
      read_tagged(in, t);
      return std::to_string(t.variant) + ":" + to_json_string(t.payload);
    } catch (const MsgpackError& e) {
      return std::string(e.what());
    }
  };
  // In MessagePack the tag may be an index, a string or binary data holding the name. Index 0 and
  // the name "Json" therefore give the same result.
  EXPECT_EQ(msgpack_tagged(hex("81 00 03")), "0:3");
  EXPECT_EQ(msgpack_tagged(hex("81 a4 4a 73 6f 6e 03")), "0:3");
  EXPECT_EQ(msgpack_tagged(hex("81 c4 05 42 79 74 65 73 90")), "1:[]");
  EXPECT_EQ(msgpack_tagged(hex("81 03 03")), "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(msgpack_tagged(hex("81 a4 6a 73 6f 6e 03")), "unknown variant `json`, expected one of `Json`, `Bytes`, `Native`");
  // The byte ff is not valid UTF-8 and appears in the message as the replacement character. The
  // literal is split before the a because a hex escape would otherwise take that letter as a
  // further digit.
  EXPECT_EQ(msgpack_tagged(hex("81 c4 02 ff 61 03")),
            "unknown variant `\xEF\xBF\xBD" "a`, expected one of `Json`, `Bytes`, `Native`");
  EXPECT_EQ(msgpack_tagged(hex("a4 4a 73 6f 6e")), "invalid type: unit variant, expected newtype variant");
  // The number in this text is the count of pairs found, 2 here and 0 for the empty map below,
  // although a tagged value needs exactly one.
  EXPECT_EQ(msgpack_tagged(hex("82 00 03 01 90")), "array had incorrect length, expected 2");
  EXPECT_EQ(msgpack_tagged(hex("80")), "array had incorrect length, expected 0");
  EXPECT_EQ(msgpack_tagged(hex("81 ff 03")), "invalid type: integer `-1`, expected variant identifier");
}

struct Url {
  std::string url;
};

inline const auto& record_spec(std::type_identity<Url>) {
  static const auto spec = record<Url>("struct variant Source::Url", field("url", &Url::url));
  return spec;
}

TEST(TaggedVariants, InternallyTagged) {
  constexpr std::string_view kNames[] = {"url", "base64"};
  const auto read = [&](std::string_view text) {
    try {
      JsonReader in(text);
      std::string result;
      // The tag may come after other members, so the callback is handed a reader over a parsed
      // value instead of the text itself.
      read_internally_tagged(in, "internally tagged enum Source", "type", kNames, [&](int index, JsonValueReader& v) {
        result = std::to_string(index) + ":" + read_record(v, record_spec(std::type_identity<Url>{})).url;
      });
      return result;
    } catch (const JsonError& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(read(R"({"url":"http://x","type":"url"})"), "0:http://x");
  // In array form the first element is the tag, and the rest is the record's own array form, here
  // the single url.
  EXPECT_EQ(read(R"(["url","http://y"])"), "0:http://y");
  EXPECT_EQ(read(R"("image/png")"), "invalid type: string \"image/png\", expected internally tagged enum Source at line 1 column 11");
  EXPECT_EQ(read("[]"), "missing field `type` at line 1 column 2");
  // Errors in the content are placed at the end of the whole object: the text is 15 characters
  // long and column 15 is its closing brace.
  EXPECT_EQ(read(R"({"type":"file"})"), "unknown variant `file`, expected `url` or `base64` at line 1 column 15");
  EXPECT_EQ(read(R"({"type":"url"})"), "missing field `url` at line 1 column 14");
}

}  // namespace
}  // namespace ploven::codec
