// The MessagePack encoding of workflow snapshots and its reader, which takes every form the writer
// produces and a wider set: maps keyed by field name or position, arrays in field order, unknown keys
// skipped, byte payloads and text in more than one item kind.

#include "engine/core/error.h"
#include "engine/snapshot/snapshot_codec.h"
#include "engine/snapshot/snapshot_record.h"

namespace ploven::engine {
namespace {

using codec::Json;
using codec::MsgpackItem;
using codec::MsgpackReader;
using codec::MsgpackWriter;
using Kind = codec::MsgpackItem::Kind;

constexpr std::size_t kBytePayloadReserve = 4096;

// ---- writer ----

void write_snapshot(MsgpackWriter& writer, const WorkflowSnapshot& snapshot) {
  writer.write_map_header(8);
  writer.write_string("version");
  writer.write_unsigned(snapshot.version);
  writer.write_string("workflow_name");
  writer.write_string(snapshot.workflow_name);
  writer.write_string("run_id");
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
    for (const Json& event : events) writer.write_json(event, msgpack_json_room(3));
  }
  writer.write_string("pending_events");
  writer.write_array_header(snapshot.pending_events.size());
  for (const SerializedEvent& event : snapshot.pending_events) {
    writer.write_map_header(3);
    writer.write_string("event_type");
    writer.write_string(event.event_type);
    writer.write_string("data");
    writer.write_json(event.data, msgpack_json_room(3));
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
    writer.write_json(value, msgpack_json_room(2));
  }
}

// A Bytes or Native payload: a binary, a string (its bytes as they are, UTF-8 or not), or an array of
// integers 0..255.
std::vector<std::uint8_t> read_byte_payload(codec::MsgpackValueReader& in) {
  const MsgpackItem item = in.take();
  if (item.kind == Kind::Binary || item.kind == Kind::String) return {item.bytes.begin(), item.bytes.end()};
  if (item.kind != Kind::Array) {
    if (item.kind == Kind::Extension) in.reader().enter_container();  // the budget goes before the refusal
    in.fail(codec::invalid_type(item.describe(), "byte array"));
  }
  in.reader().enter_container();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(std::min<std::size_t>(item.length, kBytePayloadReserve));
  for (std::uint32_t i = 0; i < item.length; ++i) bytes.push_back(static_cast<std::uint8_t>(in.read_unsigned("u8", 255)));
  in.reader().leave_container();
  return bytes;
}

}  // namespace

void check_snapshot_version(std::uint32_t version) {
  if (version > SNAPSHOT_VERSION) throw WorkflowError::snapshot_version_mismatch(version, SNAPSHOT_VERSION);
}

void write_state_value(MsgpackWriter& writer, const StateValue& value) {
  writer.write_map_header(1);
  writer.write_string(value.variant_name());
  if (const Json* json = value.as_json()) {
    writer.write_json(*json, msgpack_json_room(2));  // inside a record's map of state values
  } else {
    writer.write_binary(value.byte_payload()->bytes());
  }
}

void read_into(codec::MsgpackValueReader& in, StateValue& out) {
  codec::read_tagged_variant(in, kStateValueVariants, [&](int variant, codec::MsgpackValueReader& payload) {
    if (variant == 0) {
      out = StateValue::json(payload.read_value());
      return;
    }
    BytesWrapper bytes(read_byte_payload(payload));
    out = variant == 1 ? StateValue::bytes(std::move(bytes)) : StateValue::native(std::move(bytes));
  });
}

std::vector<std::uint8_t> to_msgpack(const WorkflowSnapshot& snapshot) {
  try {
    MsgpackWriter writer;
    write_snapshot(writer, snapshot);
    return std::move(writer).take();
  } catch (const codec::MsgpackError& e) {
    throw WorkflowError::binary_serialization(e.what());
  }
}

WorkflowSnapshot snapshot_from_msgpack(std::span<const std::uint8_t> bytes) {
  WorkflowSnapshot snapshot;
  try {
    snapshot = codec::read_msgpack<WorkflowSnapshot>(bytes);
  } catch (const codec::MsgpackError& e) {
    throw WorkflowError::binary_serialization(e.what());
  }
  check_snapshot_version(snapshot.version);
  return snapshot;
}

}  // namespace ploven::engine
