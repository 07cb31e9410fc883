#include "persist/checkpoint.h"

#include <algorithm>

#include "engine/snapshot_record.h"
#include "persist/error.h"
#include "platform/codec/msgpack.h"

namespace ploven::persist {
namespace {

using codec::Json;
using codec::JsonReader;
using codec::MsgpackItem;
using codec::MsgpackReader;
using Kind = codec::MsgpackItem::Kind;
namespace record = engine::record;

constexpr std::string_view kCheckpointFields[] = {"workflow_name", "run_id",         "timestamp",
                                                  "state",         "pending_events", "metadata"};
constexpr record::Shape kCheckpointShape{"WorkflowCheckpoint", kCheckpointFields};
constexpr std::string_view kEventFields[] = {"event_type", "data"};
constexpr record::Shape kEventShape{"SerializedEvent", kEventFields};

void write_json_map(codec::MsgpackWriter& writer, const std::map<std::string, Json>& map) {
  writer.write_map_header(map.size());
  for (const auto& [key, value] : map) {
    writer.write_string(key);
    writer.write_json(value);
  }
}

// ---- MessagePack reader (first attempt; its messages never reach a caller) ----

// A record of which every field is required, as a map or an array.
template <class ReadField>
void read_msgpack_record(MsgpackReader& reader, const record::Shape& shape, ReadField&& read_field) {
  const MsgpackItem item = reader.read_item();
  if (item.kind != Kind::Map && item.kind != Kind::Array) record::refuse(reader, item, shape.expected());
  reader.enter_container();
  if (item.kind == Kind::Map) {
    record::Present present = record::read_msgpack_map_fields(reader, shape, item, read_field);
    if (int missing = present.first_missing(shape.fields.size(), {}); missing >= 0) {
      MsgpackReader::fail(codec::missing_field(shape.fields[missing]));
    }
  } else {
    record::read_msgpack_array_fields(shape, item.length, read_field);
  }
  reader.leave_container();
}

SerializedEvent read_event(MsgpackReader& reader) {
  SerializedEvent event;
  const auto read_field = [&](std::size_t field) {
    if (field == 0) {
      event.event_type = reader.read_text();
    } else {
      event.data = reader.read_json();
    }
  };
  read_msgpack_record(reader, kEventShape, read_field);
  return event;
}

std::vector<SerializedEvent> read_events(MsgpackReader& reader) {
  const MsgpackItem item = reader.read_item();
  if (item.kind != Kind::Array) record::refuse(reader, item, "a sequence");
  reader.enter_container();
  std::vector<SerializedEvent> events;
  events.reserve(reader.reservable(item.length, sizeof(SerializedEvent)));
  for (std::uint32_t i = 0; i < item.length; ++i) events.push_back(read_event(reader));
  reader.leave_container();
  return events;
}

void read_msgpack_field(MsgpackReader& reader, WorkflowCheckpoint& checkpoint, std::size_t field) {
  switch (field) {
    case 0: checkpoint.workflow_name = reader.read_text(); break;
    case 1: checkpoint.run_id = record::read_uuid(reader); break;
    case 2: checkpoint.timestamp = record::read_timestamp(reader); break;
    case 3:
      record::read_map(reader, [&](std::string key) { checkpoint.state.insert_or_assign(std::move(key), reader.read_json()); });
      break;
    case 4: checkpoint.pending_events = read_events(reader); break;
    default:
      record::read_map(reader, [&](std::string key) { checkpoint.metadata.insert_or_assign(std::move(key), reader.read_json()); });
  }
}

WorkflowCheckpoint read_msgpack(std::span<const std::uint8_t> bytes) {
  MsgpackReader reader(bytes);
  WorkflowCheckpoint checkpoint;
  read_msgpack_record(reader, kCheckpointShape, [&](std::size_t field) { read_msgpack_field(reader, checkpoint, field); });
  return checkpoint;
}

// ---- JSON reader (second attempt; its messages are the ones callers see) ----

SerializedEvent read_event(JsonReader& reader) {
  SerializedEvent event;
  record::Present present = record::read_json_record(reader, kEventShape, [&](std::size_t field) {
    if (field == 0) {
      event.event_type = reader.read_string();
    } else {
      event.data = reader.read_value();
    }
  });
  if (int missing = present.first_missing(std::size(kEventFields), {}); missing >= 0) {
    reader.fail(codec::missing_field(kEventFields[missing]));
  }
  return event;
}

void read_json_field(JsonReader& reader, WorkflowCheckpoint& checkpoint, std::size_t field) {
  switch (field) {
    case 0: checkpoint.workflow_name = reader.read_string(); break;
    case 1: checkpoint.run_id = record::read_uuid(reader); break;
    case 2: checkpoint.timestamp = record::read_timestamp(reader); break;
    case 3:
      record::read_members(reader, [&](std::string key) { checkpoint.state.insert_or_assign(std::move(key), reader.read_value()); });
      break;
    case 4:
      reader.begin_array();
      while (reader.next_element()) checkpoint.pending_events.push_back(read_event(reader));
      reader.end_array();
      break;
    default:
      record::read_members(reader, [&](std::string key) { checkpoint.metadata.insert_or_assign(std::move(key), reader.read_value()); });
  }
}

WorkflowCheckpoint read_json(std::string_view text) {
  JsonReader reader(text);
  WorkflowCheckpoint checkpoint;
  record::Present present = record::read_json_record(
      reader, kCheckpointShape, [&](std::size_t field) { read_json_field(reader, checkpoint, field); });
  if (int missing = present.first_missing(std::size(kCheckpointFields), {}); missing >= 0) {
    reader.fail(codec::missing_field(kCheckpointFields[missing]));
  }
  reader.finish();
  return checkpoint;
}

}  // namespace

std::vector<std::uint8_t> encode_checkpoint(const WorkflowCheckpoint& checkpoint) {
  try {
    codec::MsgpackWriter writer;
    writer.write_map_header(std::size(kCheckpointFields));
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
      writer.write_map_header(std::size(kEventFields));
      writer.write_string("event_type");
      writer.write_string(event.event_type);
      writer.write_string("data");
      writer.write_json(event.data);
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
    return read_msgpack(bytes);
  } catch (const codec::MsgpackError&) {
    // Not a MessagePack checkpoint: the same bytes may still be one in JSON.
  }
  try {
    return read_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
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
