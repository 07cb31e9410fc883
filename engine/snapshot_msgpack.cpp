// The MessagePack encoding of workflow snapshots and its reader, which takes every form the writer
// produces and a wider set: maps keyed by field name or position, arrays in field order, unknown keys
// skipped, byte payloads and text in more than one item kind.

#include <limits>

#include "engine/error.h"
#include "engine/snapshot_codec.h"
#include "engine/snapshot_record.h"
#include "platform/codec/text.h"

namespace ploven::engine {
namespace {

using codec::Json;
using codec::MsgpackItem;
using codec::MsgpackReader;
using codec::MsgpackWriter;
using Kind = codec::MsgpackItem::Kind;

// The order carries meaning in three places: it gives the position a map key may use instead of a
// name, the order of values in the array form, and the case numbers in read_snapshot_field. The
// number of names is also the pair count that write_snapshot announces.
constexpr std::string_view kSnapshotFields[] = {"version",       "workflow_name",    "run_id",         "timestamp",
                                                "context_state", "collected_events", "pending_events", "metadata"};
constexpr record::Shape kSnapshotShape{"WorkflowSnapshot", kSnapshotFields};
// The same holds for events: position 0 to 2 as a map key, the array order and the switch in
// read_event all follow this table.
constexpr std::string_view kEventFields[] = {"event_type", "data", "source_step"};
constexpr record::Shape kEventShape{"SerializedEvent", kEventFields};
// Upper limit on what is reserved from an array's announced length. A header claiming four billion
// elements reserves 4096 bytes, and the vector grows past that only as elements are really read.
constexpr std::size_t kBytePayloadReserve = 4096;

// Being noreturn, it lets the value-returning functions below end in a failure without a return
// statement.
[[noreturn]] void fail(std::string message) { MsgpackReader::fail(std::move(message)); }

// ---- writer ----

void write_snapshot(MsgpackWriter& writer, const WorkflowSnapshot& snapshot) {
  // The header announces eight pairs before any is written, so the body must write exactly one key
  // and one value for each name in the table. A field added to only one of the two places would
  // make the following bytes be read as the wrong items.
  writer.write_map_header(std::size(kSnapshotFields));
  writer.write_string("version");
  writer.write_unsigned(snapshot.version);
  writer.write_string("workflow_name");
  writer.write_string(snapshot.workflow_name);
  writer.write_string("run_id");
  // The run id goes out as its raw bytes, not as the text form used in JSON; record::read_uuid
  // expects a binary of exactly 16 bytes.
  writer.write_binary(snapshot.run_id.bytes());
  writer.write_string("timestamp");
  writer.write_string(snapshot.timestamp.to_rfc3339_z());
  writer.write_string("context_state");
  writer.write_map_header(snapshot.context_state.size());
  for (const auto& [key, value] : snapshot.context_state) {
    writer.write_string(key);
    write_state_value(writer, value);
  }
  writer.write_string("collected_events");
  writer.write_map_header(snapshot.collected_events.size());
  for (const auto& [event_type, events] : snapshot.collected_events) {
    writer.write_string(event_type);
    writer.write_array_header(events.size());
    for (const Json& event : events) writer.write_json(event);
  }
  writer.write_string("pending_events");
  writer.write_array_header(snapshot.pending_events.size());
  for (const SerializedEvent& event : snapshot.pending_events) {
    // The pair count is fixed at three, which is why an event without a source step must still
    // write the key with a nil.
    writer.write_map_header(std::size(kEventFields));
    writer.write_string("event_type");
    writer.write_string(event.event_type);
    writer.write_string("data");
    writer.write_json(event.data);
    writer.write_string("source_step");
    if (event.source_step) {
      writer.write_string(*event.source_step);
    } else {
      writer.write_nil();
    }
  }
  writer.write_string("metadata");
  writer.write_map_header(snapshot.metadata.size());
  for (const auto& [key, value] : snapshot.metadata) {
    writer.write_string(key);
    writer.write_json(value);
  }
}

// ---- containers ----

// A list of JSON values: an array, or a binary whose bytes are the integers 0..255.
std::vector<Json> read_json_list(MsgpackReader& reader) {
  const MsgpackItem item = reader.read_item();
  std::vector<Json> values;
  if (item.kind == Kind::Binary) {
    // Each byte becomes one JSON number, so a binary holding 7 and 200 gives the list [7, 200].
    // Widening to an unsigned 64-bit integer keeps the byte from being taken as a character or a
    // signed value.
    for (unsigned char byte : item.bytes) values.emplace_back(static_cast<std::uint64_t>(byte));
    return values;
  }
  if (item.kind != Kind::Array) record::refuse(reader, item, "a sequence");
  // Entering spends one level of the nesting budget and the matching leave gives it back. Failures
  // in between throw past the leave, which is harmless because they end the whole read.
  reader.enter_container();
  // The reader decides how many elements to reserve from the announced length and the element
  // size; the loop still reads the full announced count.
  values.reserve(reader.reservable(item.length, sizeof(Json)));
  for (std::uint32_t i = 0; i < item.length; ++i) values.push_back(reader.read_json());
  reader.leave_container();
  return values;
}

// Takes a payload in three forms. A binary or a string is copied byte for byte, with no UTF-8
// check on the string, and an array supplies one integer per byte: [1, 255] gives the same payload
// as a binary of 01 ff.
BytesWrapper read_byte_payload(MsgpackReader& reader) {
  const MsgpackItem item = reader.read_item();
  if (item.kind == Kind::Binary || item.kind == Kind::String) {
    return BytesWrapper(std::vector<std::uint8_t>(item.bytes.begin(), item.bytes.end()));
  }
  if (item.kind != Kind::Array) record::refuse(reader, item, "byte array");
  reader.enter_container();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(std::min<std::size_t>(item.length, kBytePayloadReserve));
  for (std::uint32_t i = 0; i < item.length; ++i) {
    // An element above 255 or below 0 fails inside the call, so the cast to one byte loses
    // nothing.
    bytes.push_back(static_cast<std::uint8_t>(record::read_bounded_integer(reader, 255, "u8")));
  }
  reader.leave_container();
  return BytesWrapper(std::move(bytes));
}

// Turns the StateValueError for an unknown name into a MessagePack failure, the kind that
// snapshot_from_msgpack catches and converts.
StateValue::Kind variant_named(std::string_view name) {
  try {
    return state_value_kind_from_name(name);
  } catch (const StateValueError& e) {
    fail(e.what());
  }
}

// The variant of a state value: its name as a string or binary, or its position 0..2.
StateValue::Kind read_variant(MsgpackReader& reader, const MsgpackItem& item) {
  switch (item.kind) {
    case Kind::String:
      // A string must be valid UTF-8 and fails as such before any lookup. A binary name is not
      // held to that: its invalid bytes are replaced first, and the result is then looked up like
      // any other name.
      MsgpackReader::require_utf8(item);
      return variant_named(item.bytes);
    case Kind::Binary: return variant_named(codec::utf8_lossy(item.bytes));
    case Kind::Unsigned:
      // The range is checked before the cast, which relies on the enumerators of StateValue::Kind
      // having the values 0 to 2 in variant order. Position 3 is refused here as an invalid value.
      if (item.unsigned_value > 2) fail(codec::invalid_value(item.describe(), "variant index 0 <= i < 3"));
      return static_cast<StateValue::Kind>(item.unsigned_value);
    default: record::refuse(reader, item, "variant identifier");
  }
}

// ---- records ----

SerializedEvent read_event(MsgpackReader& reader) {
  SerializedEvent event;
  // Shared by the map and array forms below. Each call must consume exactly one value, because
  // both helpers go straight on to the next key or element.
  const auto read_field = [&](std::size_t field) {
    switch (field) {
      case 0: event.event_type = reader.read_text(); break;
      case 1: event.data = reader.read_json(); break;
      default: {
        // The item is taken first and examined afterwards, since a nil and a text start at the
        // same place and an item can be read only once. text_of then works on the item already in
        // hand.
        const MsgpackItem item = reader.read_item();
        if (item.kind != Kind::Nil) event.source_step = reader.text_of(item);
      }
    }
  };
  const MsgpackItem item = reader.read_item();
  switch (item.kind) {
    case Kind::Map: {
      reader.enter_container();
      record::Present present = record::read_msgpack_map_fields(reader, kEventShape, item, read_field);
      reader.leave_container();
      // Missing fields are looked for only in the map form, with source_step excused; the array
      // form gives its length to the helper instead.
      if (int missing = present.first_missing(std::size(kEventFields), {2}); missing >= 0) {
        fail(codec::missing_field(kEventFields[missing]));
      }
      return event;
    }
    case Kind::Array:
      reader.enter_container();
      record::read_msgpack_array_fields(kEventShape, item.length, read_field);
      reader.leave_container();
      return event;
    case Kind::Binary:  // read as an array of byte-sized integers, which cannot be an event
      // An empty binary is reported as a record of length 0. Otherwise the first byte stands where
      // event_type belongs, so a binary starting with 05 is reported as the integer 5 where a
      // string was expected.
      if (item.bytes.empty()) fail(codec::invalid_length(0, kEventShape.expected_elements()));
      fail(codec::invalid_type(codec::found::integer(std::uint64_t{static_cast<unsigned char>(item.bytes[0])}), "a string"));
    default: record::refuse(reader, item, kEventShape.expected());
  }
}

std::vector<SerializedEvent> read_events(MsgpackReader& reader) {
  const MsgpackItem item = reader.read_item();
  std::vector<SerializedEvent> events;
  if (item.kind == Kind::Binary) {
    // An empty binary counts as an empty list. With content, its first byte would have to be an
    // event, and an integer cannot be one, so the read fails on that byte.
    if (!item.bytes.empty()) {
      fail(codec::invalid_type(codec::found::integer(std::uint64_t{static_cast<unsigned char>(item.bytes[0])}),
                               kEventShape.expected()));
    }
    return events;
  }
  if (item.kind != Kind::Array) record::refuse(reader, item, "a sequence");
  reader.enter_container();
  events.reserve(reader.reservable(item.length, sizeof(SerializedEvent)));
  for (std::uint32_t i = 0; i < item.length; ++i) events.push_back(read_event(reader));
  reader.leave_container();
  return events;
}

// Reads one field's value, chosen by its position in kSnapshotFields; the default case is position
// 7, metadata. The keyed fields use insert_or_assign, so a key that occurs twice keeps its last
// value.
void read_snapshot_field(MsgpackReader& reader, WorkflowSnapshot& snapshot, std::size_t field) {
  switch (field) {
    // The limit is the largest 32-bit value, which makes the narrowing exact.
    case 0: snapshot.version = static_cast<std::uint32_t>(record::read_bounded_integer(reader, 0xffffffffu, "u32")); break;
    case 1: snapshot.workflow_name = reader.read_text(); break;
    case 2: snapshot.run_id = record::read_uuid(reader); break;
    case 3: snapshot.timestamp = record::read_timestamp(reader); break;
    case 4:
      record::read_map(reader, [&](std::string key) { snapshot.context_state.insert_or_assign(std::move(key), read_state_value(reader)); });
      break;
    case 5:
      record::read_map(reader, [&](std::string key) { snapshot.collected_events.insert_or_assign(std::move(key), read_json_list(reader)); });
      break;
    case 6: snapshot.pending_events = read_events(reader); break;
    default:
      record::read_map(reader, [&](std::string key) { snapshot.metadata.insert_or_assign(std::move(key), reader.read_json()); });
  }
}

WorkflowSnapshot read_snapshot(MsgpackReader& reader) {
  WorkflowSnapshot snapshot;
  // Both container forms fill the same snapshot through this callback, so they differ only in how
  // a field's position is found: from the key in a map, from the order in an array.
  const auto read_field = [&](std::size_t field) { read_snapshot_field(reader, snapshot, field); };
  const MsgpackItem item = reader.read_item();
  switch (item.kind) {
    case Kind::Map: {
      reader.enter_container();
      record::Present present = record::read_msgpack_map_fields(reader, kSnapshotShape, item, read_field);
      reader.leave_container();
      // Set only when no pair carried the version, so an explicit one is kept. Doing this before
      // the check below is not required, but version has to be excused there for the default to be
      // of use.
      if (!present.has(0)) snapshot.version = 1;
      if (int missing = present.first_missing(std::size(kSnapshotFields), {0}); missing >= 0) {
        fail(codec::missing_field(kSnapshotFields[missing]));
      }
      return snapshot;
    }
    case Kind::Array:
      // An empty array reports one value present: its version takes the default before the second
      // value is found missing.
      reader.enter_container();
      record::read_msgpack_array_fields(kSnapshotShape, item.length, read_field, 1);
      reader.leave_container();
      return snapshot;
    case Kind::Binary:  // read as an array of byte-sized integers: the version, then a number for the name
      // A binary of no bytes and one of a single byte both report length 1, since an absent
      // version counts as present by default. From two bytes on, the second stands where the name
      // belongs: 01 09 is reported as the integer 9 where a string was expected.
      if (item.bytes.size() < 2) fail(codec::invalid_length(1, kSnapshotShape.expected_elements()));
      fail(codec::invalid_type(codec::found::integer(std::uint64_t{static_cast<unsigned char>(item.bytes[1])}), "a string"));
    default: record::refuse(reader, item, kSnapshotShape.expected());
  }
}

}  // namespace

// Refuses only versions newer than this build writes; equal and older ones pass. Both the JSON and
// the MessagePack reader call it after a complete read.
void check_snapshot_version(std::uint32_t version) {
  if (version > SNAPSHOT_VERSION) throw WorkflowError::snapshot_version_mismatch(version, SNAPSHOT_VERSION);
}

// Exactly one of the two payload kinds applies: as_json() is null for Bytes and Native, and only
// then is byte_payload() dereferenced.
void write_state_value(MsgpackWriter& writer, const StateValue& value) {
  writer.write_map_header(1);
  writer.write_string(value.variant_name());
  if (const Json* json = value.as_json()) {
    writer.write_json(*json);
  } else {
    writer.write_binary(value.byte_payload()->bytes());
  }
}

// Reads the pair in strict order: the map item, the key that selects the variant, then one payload
// in the form that variant needs. No container is entered for the pair, so none is left either,
// and the payload starts at the nesting level of the caller.
StateValue read_state_value(MsgpackReader& reader) {
  const MsgpackItem item = reader.read_item();
  if (item.kind != Kind::Map) {
    read_variant(reader, item);  // a bad name is reported before the missing payload
    fail("invalid type: unit variant, expected newtype variant");
  }
  // The one-pair map around a state value spends no nesting budget.
  if (item.length != 1) fail("array had incorrect length, expected " + std::to_string(item.length));
  switch (read_variant(reader, reader.read_item())) {
    case StateValue::Kind::Json: return StateValue::json(reader.read_json());
    case StateValue::Kind::Bytes: return StateValue::bytes(read_byte_payload(reader));
    case StateValue::Kind::Native: return StateValue::native(read_byte_payload(reader));
  }
  // Every kind handled above returns, so this line only keeps the function from running off its
  // end without a value.
  fail("unreachable state value kind");
}

// An encoding failure leaves as a WorkflowError, so callers need not know the codec's exception
// type. The finished buffer is moved out of the local writer.
std::vector<std::uint8_t> to_msgpack(const WorkflowSnapshot& snapshot) {
  try {
    MsgpackWriter writer;
    write_snapshot(writer, snapshot);
    return std::move(writer).take();
  } catch (const codec::MsgpackError& e) {
    throw WorkflowError::binary_serialization(e.what());
  }
}

// Decoding errors are converted like those of the writer. The version check comes after the full
// read, so malformed bytes are reported as such even when their version is too new.
WorkflowSnapshot snapshot_from_msgpack(std::span<const std::uint8_t> bytes) {
  WorkflowSnapshot snapshot;
  try {
    MsgpackReader reader(bytes);
    snapshot = read_snapshot(reader);
  } catch (const codec::MsgpackError& e) {
    throw WorkflowError::binary_serialization(e.what());
  }
  check_snapshot_version(snapshot.version);
  return snapshot;
}

}  // namespace ploven::engine
