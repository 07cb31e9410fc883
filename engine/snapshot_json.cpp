// The JSON encoding of workflow snapshots: the compact and indented writers and the reader.

#include <limits>

#include "engine/error.h"
#include "engine/snapshot_codec.h"
#include "engine/snapshot_record.h"
#include "platform/codec/json_writer.h"

namespace ploven::engine {
namespace {

using codec::Json;
using codec::JsonReader;
using codec::JsonWriter;

// A name's position here is the field index handed to read_snapshot_field, so the order must match
// the cases of its switch; index 0 is also the one that read_snapshot treats as optional.
constexpr std::string_view kSnapshotFields[] = {"version",       "workflow_name",    "run_id",         "timestamp",
                                                "context_state", "collected_events", "pending_events", "metadata"};
constexpr record::Shape kSnapshotShape{"WorkflowSnapshot", kSnapshotFields};
// The positions match the switch in read_event, where index 2 is the one field that may be
// missing.
constexpr std::string_view kEventFields[] = {"event_type", "data", "source_step"};
constexpr record::Shape kEventShape{"SerializedEvent", kEventFields};

// The output is an object with one key, the variant name. as_json() returns null for the two byte
// variants, which then go out as numbers: the bytes 1 and 255 under Bytes become
// {"Bytes":[1,255]}, a form read_byte_payload takes back.
void write_state_value_json(JsonWriter& writer, const StateValue& value) {
  writer.begin_object().key(value.variant_name());
  if (const Json* json = value.as_json()) {
    writer.raw(*json);
  } else {
    writer.begin_array();
    for (std::uint8_t byte : value.byte_payload()->bytes()) writer.value(byte);
    writer.end_array();
  }
  writer.end_object();
}

// The compact and the indented form differ only in the writer's format flag, so a field added here
// appears in both. Each key must be followed by exactly one value before the next key.
std::string write_snapshot(const WorkflowSnapshot& snapshot, bool pretty) {
  JsonWriter writer(codec::JsonFormat{.pretty = pretty});
  writer.begin_object();
  writer.key("version").value(snapshot.version);
  writer.key("workflow_name").value(snapshot.workflow_name);
  writer.key("run_id").value(snapshot.run_id.to_string());
  writer.key("timestamp").value(snapshot.timestamp.to_rfc3339_z());
  writer.key("context_state").begin_object();
  for (const auto& [key, value] : snapshot.context_state) write_state_value_json(writer.key(key), value);
  writer.end_object();
  writer.key("collected_events").begin_object();
  for (const auto& [event_type, events] : snapshot.collected_events) {
    writer.key(event_type).begin_array();
    for (const Json& event : events) writer.raw(event);
    writer.end_array();
  }
  writer.end_object();
  writer.key("pending_events").begin_array();
  for (const SerializedEvent& event : snapshot.pending_events) {
    writer.begin_object().key("event_type").value(event.event_type).key("data").raw(event.data).key("source_step");
    // An event without a source step still gets the key, with null, which read_event turns back
    // into an empty optional.
    if (event.source_step) {
      writer.value(*event.source_step);
    } else {
      writer.null();
    }
    writer.end_object();
  }
  writer.end_array();
  writer.key("metadata").begin_object();
  for (const auto& [key, value] : snapshot.metadata) writer.key(key).raw(value);
  writer.end_object();
  writer.end_object();
  return std::move(writer).take();
}

// A byte payload: an array of integers 0..255, or a string whose bytes are taken as they are.
BytesWrapper read_byte_payload(JsonReader& reader) {
  if (reader.peek() == JsonReader::Next::String) {
    // The characters become the payload directly, without any decoding such as base64: "AB" gives
    // the two bytes 65 and 66.
    std::string text = reader.read_string();
    return BytesWrapper(std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  std::vector<std::uint8_t> bytes;
  // Each element is read with an upper bound of 255, so the narrowing to one byte loses nothing.
  reader.begin_array("byte array");
  while (reader.next_element()) bytes.push_back(static_cast<std::uint8_t>(reader.read_unsigned("u8", 255)));
  reader.end_array();
  return BytesWrapper(std::move(bytes));
}

// An unknown name raises StateValueError, which the JsonError handler in snapshot_from_json would
// not catch. Passing its text to the reader's fail turns it into an ordinary parse failure.
StateValue::Kind variant_of(JsonReader& reader, const std::string& name) {
  try {
    return state_value_kind_from_name(name);
  } catch (const StateValueError& e) {
    reader.fail(e.what());
  }
}

// {"Json": value}, {"Bytes": payload} or {"Native": payload}; a bare variant name lacks its payload.
StateValue read_state_value_json(JsonReader& reader) {
  if (reader.peek() == JsonReader::Next::String) {
    // The result is dropped on purpose: the call is made so that an unknown name is reported as
    // such, and only a known one goes on to the complaint about its payload.
    variant_of(reader, reader.read_string());
    reader.fail("invalid type: unit variant, expected newtype variant");
  }
  constexpr std::string_view kSingleKey = "invalid value: map, expected map with a single key";
  reader.begin_object("enum StateValue");
  std::string name;
  // An empty object ends here, with the same message that a second key gets below.
  if (!reader.next_key(name)) reader.fail(std::string(kSingleKey));
  StateValue value;
  switch (variant_of(reader, name)) {
    case StateValue::Kind::Json: value = StateValue::json(reader.read_value()); break;
    case StateValue::Kind::Bytes: value = StateValue::bytes(read_byte_payload(reader)); break;
    case StateValue::Kind::Native: value = StateValue::native(read_byte_payload(reader)); break;
  }
  // Asking for another key after the payload is what enforces the single pair:
  // {"Json":1,"Bytes":[]} has its first value read in full and then fails here.
  if (reader.next_key(name)) reader.fail(std::string(kSingleKey));
  reader.end_object();
  return value;
}

SerializedEvent read_event(JsonReader& reader) {
  SerializedEvent event;
  // The callback gets the position of a field in kEventFields and must consume exactly that
  // field's value, since the record reader carries on from wherever it stops.
  record::Present present = record::read_json_record(reader, kEventShape, [&](std::size_t field) {
    switch (field) {
      case 0: event.event_type = reader.read_string(); break;
      case 1: event.data = reader.read_value(); break;
      default:
        // A null is consumed and leaves source_step empty, the same result as leaving the key out.
        if (!reader.read_null_if_present()) event.source_step = reader.read_string();
    }
  });
  // Index 2 is excused, so only event_type and data can be reported, the earlier one first: {}
  // names event_type.
  if (int missing = present.first_missing(std::size(kEventFields), {2}); missing >= 0) {
    reader.fail(codec::missing_field(kEventFields[missing]));
  }
  return event;
}

// Reads the value of one field, chosen by its position in kSnapshotFields; the default case is
// position 7, metadata. In the three keyed fields a repeated key replaces the earlier entry, so
// the last one wins.
void read_snapshot_field(JsonReader& reader, WorkflowSnapshot& snapshot, std::size_t field) {
  switch (field) {
    // The bound is the largest 32-bit value, so the cast cannot change the number.
    case 0: snapshot.version = static_cast<std::uint32_t>(reader.read_unsigned("u32", 0xffffffffu)); break;
    case 1: snapshot.workflow_name = reader.read_string(); break;
    case 2: snapshot.run_id = record::read_uuid(reader); break;
    case 3: snapshot.timestamp = record::read_timestamp(reader); break;
    case 4:
      record::read_members(reader, [&](std::string key) { snapshot.context_state.insert_or_assign(std::move(key), read_state_value_json(reader)); });
      break;
    case 5:
      record::read_members(reader, [&](std::string key) {
        std::vector<Json> events;
        reader.begin_array();
        while (reader.next_element()) events.push_back(reader.read_value());
        reader.end_array();
        snapshot.collected_events.insert_or_assign(std::move(key), std::move(events));
      });
      break;
    case 6:
      reader.begin_array();
      while (reader.next_element()) snapshot.pending_events.push_back(read_event(reader));
      reader.end_array();
      break;
    default:
      record::read_members(reader, [&](std::string key) { snapshot.metadata.insert_or_assign(std::move(key), reader.read_value()); });
  }
}

WorkflowSnapshot read_snapshot(std::string_view text) {
  JsonReader reader(text);
  WorkflowSnapshot snapshot;
  // A snapshot without "version" is version 1; the array form reports at least one value present,
  // since its version takes that default before the second value is found missing.
  record::Present present = record::read_json_record(
      reader, kSnapshotShape, [&](std::size_t field) { read_snapshot_field(reader, snapshot, field); }, 1);
  // The default is set only when the field was not seen, so a version given in the text, even 0,
  // is kept.
  if (!present.has(0)) snapshot.version = 1;
  // Version is excused because it has just been given its default. With both workflow_name and
  // run_id absent, the error names workflow_name, the lower index.
  if (int missing = present.first_missing(std::size(kSnapshotFields), {0}); missing >= 0) {
    reader.fail(codec::missing_field(kSnapshotFields[missing]));
  }
  reader.finish();
  return snapshot;
}

}  // namespace

std::string to_json(const WorkflowSnapshot& snapshot) { return write_snapshot(snapshot, false); }

std::string to_json_pretty(const WorkflowSnapshot& snapshot) { return write_snapshot(snapshot, true); }

// The version is checked only after the whole text has been parsed, so a newer snapshot whose
// layout this reader cannot follow is reported as a serialization error and not as a version
// mismatch.
WorkflowSnapshot snapshot_from_json(std::string_view text) {
  WorkflowSnapshot snapshot;
  try {
    snapshot = read_snapshot(text);
  } catch (const codec::JsonError& e) {
    // Besides the message and position, the JsonError being handled is passed on as the cause;
    // std::current_exception() yields it only while this handler is active.
    throw WorkflowError::serialization(e.message(), e.line(), e.column(), std::current_exception());
  }
  check_snapshot_version(snapshot.version);
  return snapshot;
}

}  // namespace ploven::engine
