#include "persist/checkpoint.h"

#include <algorithm>

#include "engine/snapshot/snapshot_record.h"
#include "persist/error.h"
#include "platform/codec/msgpack.h"
#include "platform/codec/record.h"

namespace ploven::persist {

// How the checkpoint records are read (codec/record.h): every field is required in both forms.
static const auto& record_spec(std::type_identity<SerializedEvent>) {
  static const auto spec = codec::record<SerializedEvent>("struct SerializedEvent",
                                                          codec::field("event_type", &SerializedEvent::event_type),
                                                          codec::field("data", &SerializedEvent::data));
  return spec;
}

static const auto& record_spec(std::type_identity<WorkflowCheckpoint>) {
  static const auto spec = codec::record<WorkflowCheckpoint>(
      "struct WorkflowCheckpoint", codec::field("workflow_name", &WorkflowCheckpoint::workflow_name),
      codec::field("run_id", &WorkflowCheckpoint::run_id), codec::field("timestamp", &WorkflowCheckpoint::timestamp),
      codec::field("state", &WorkflowCheckpoint::state), codec::field("pending_events", &WorkflowCheckpoint::pending_events),
      codec::field("metadata", &WorkflowCheckpoint::metadata));
  return spec;
}

namespace {

// A map of JSON values inside the checkpoint's own map.
void write_json_map(codec::MsgpackWriter& writer, const std::map<std::string, codec::Json>& map) {
  writer.write_map_header(map.size());
  for (const auto& [key, value] : map) {
    writer.write_string(key);
    writer.write_json(value, engine::msgpack_json_room(2));
  }
}

}  // namespace

std::vector<std::uint8_t> encode_checkpoint(const WorkflowCheckpoint& checkpoint) {
  try {
    codec::MsgpackWriter writer;
    writer.write_map_header(6);
    writer.write_string("workflow_name");
    writer.write_string(checkpoint.workflow_name);
    writer.write_string("run_id");
    writer.write_binary(checkpoint.run_id.bytes());
    writer.write_string("timestamp");
    writer.write_string(checkpoint.timestamp.to_rfc3339_z());
    writer.write_string("state");
    write_json_map(writer, checkpoint.state);
    writer.write_string("pending_events");
    writer.write_array_header(checkpoint.pending_events.size());
    for (const SerializedEvent& event : checkpoint.pending_events) {
      writer.write_map_header(2);
      writer.write_string("event_type");
      writer.write_string(event.event_type);
      writer.write_string("data");
      writer.write_json(event.data, engine::msgpack_json_room(3));
    }
    writer.write_string("metadata");
    write_json_map(writer, checkpoint.metadata);
    return std::move(writer).take();
  } catch (const codec::MsgpackError& e) {
    throw PersistError::binary_serialization(e.what());
  }
}

WorkflowCheckpoint decode_checkpoint(std::span<const std::uint8_t> bytes) {
  try {
    return codec::read_msgpack<WorkflowCheckpoint>(bytes);
  } catch (const codec::MsgpackError&) {
    // Not a MessagePack checkpoint: the same bytes may still be one in JSON.
  }
  try {
    return codec::read_json_text<WorkflowCheckpoint>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const codec::JsonError& e) {
    throw PersistError::serialization(e.what());
  }
}

WorkflowCheckpoint decode_checkpoint(std::string_view bytes) {
  return decode_checkpoint(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void sort_newest_first(std::vector<WorkflowCheckpoint>& checkpoints) {
  std::stable_sort(checkpoints.begin(), checkpoints.end(),
                   [](const WorkflowCheckpoint& a, const WorkflowCheckpoint& b) { return a.timestamp > b.timestamp; });
}

}  // namespace ploven::persist
