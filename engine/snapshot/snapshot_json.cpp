// The JSON encoding of workflow snapshots: the compact and indented writers and the reader.

#include "engine/core/error.h"
#include "engine/snapshot/snapshot_codec.h"
#include "engine/snapshot/snapshot_record.h"
#include "platform/codec/json_writer.h"

namespace ploven::engine {
namespace {

using codec::Json;
using codec::JsonReader;
using codec::JsonWriter;


// Writes an object with a single member whose key is the variant's name; read_into below picks the
// variant by that tag.
void write_state_value_json(JsonWriter& writer, const StateValue& value) {
  writer.begin_object().key(value.variant_name());
  if (const Json* json = value.as_json()) {
    writer.raw(*json);
  } else {
    // Both byte variants take this path, so only the key tells them apart; the bytes 7 and 255
    // become [7,255].
    writer.begin_array();
    for (std::uint8_t byte : value.byte_payload()->bytes()) writer.value(byte);
    writer.end_array();
  }
  writer.end_object();
}

}  // namespace

// Writes exactly one object and leaves the writer open, so a caller can embed it in a larger
// document. The std::map members come out in key order, while pending events keep their queue
// order.
void write_snapshot_json(JsonWriter& writer, const WorkflowSnapshot& snapshot) {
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
    // A missing source step is written as null rather than left out, so each event has the same
    // three members.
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
}

namespace {

std::string write_snapshot(const WorkflowSnapshot& snapshot, bool pretty) {
  JsonWriter writer(codec::JsonFormat{.pretty = pretty});
  write_snapshot_json(writer, snapshot);
  return std::move(writer).take();
}

}  // namespace

void read_into(JsonReader& in, StateValue& out) {
  // The variant number is a position in kStateValueVariants: 0 is JSON, 1 is bytes and the
  // remaining case is native, so reordering that table would change what is read.
  codec::read_tagged_variant(in, kStateValueVariants, [&](int variant, JsonReader& payload) {
    if (variant == 0) {
      out = StateValue::json(payload.read_value());
      return;
    }
    std::vector<std::uint8_t> bytes;
    // A byte payload may also arrive as a string, though the writer above emits arrays: "AB" gives
    // the bytes 65 and 66.
    if (payload.peek() == JsonReader::Next::String) {
      const std::string text = payload.read_string();  // its bytes, after escape processing
      bytes.assign(text.begin(), text.end());
    } else {
      codec::read_into(payload, bytes);
    }
    out = variant == 1 ? StateValue::bytes(BytesWrapper(std::move(bytes))) : StateValue::native(BytesWrapper(std::move(bytes)));
  });
}

std::string to_json(const WorkflowSnapshot& snapshot) { return write_snapshot(snapshot, false); }

std::string to_json_pretty(const WorkflowSnapshot& snapshot) { return write_snapshot(snapshot, true); }

WorkflowSnapshot snapshot_from_json(std::string_view text) {
  WorkflowSnapshot snapshot;
  try {
    // Only JsonError is translated, keeping its line and column; other exceptions pass through
    // unchanged.
    snapshot = codec::read_json_text<WorkflowSnapshot>(text);
  } catch (const codec::JsonError& e) {
    throw WorkflowError::serialization(e.message(), e.line(), e.column(), std::current_exception());
  }
  // Runs only after the whole text was read, so a newer snapshot that also fails to parse reports
  // the serialization error, not the version mismatch.
  check_snapshot_version(snapshot.version);
  return snapshot;
}

}  // namespace ploven::engine
