/*
 * Turns a WorkflowCheckpoint into stored bytes and back, and puts loaded checkpoints in listing
 * order. The two record specs name the fields once, and the codec calls for MessagePack and JSON
 * work from them. Codec errors do not leave these functions as they are: a failed MessagePack read
 * leads to a second attempt as JSON, and the others become PersistError.
 */
#include "persist/checkpoint.h"

#include <algorithm>

#include "persist/error.h"
#include "platform/codec/msgpack.h"
#include "platform/codec/record.h"
#include "platform/codec/record_msgpack.h"

namespace ploven::persist {

// How the checkpoint records are read and written (codec/record.h, record_msgpack.h): every field is
// required in both forms.
static const auto& record_spec(std::type_identity<SerializedEvent>) {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const auto spec = codec::record<SerializedEvent>("struct SerializedEvent",
                                                          codec::field("event_type", &SerializedEvent::event_type),
                                                          codec::field("data", &SerializedEvent::data));
  return spec;
}

static const auto& record_spec(std::type_identity<WorkflowCheckpoint>) {
  // The order counts: a field's place here is its position in the positional forms, from
  // workflow_name at 0 to metadata at 5.
  static const auto spec = codec::record<WorkflowCheckpoint>(
      "struct WorkflowCheckpoint", codec::field("workflow_name", &WorkflowCheckpoint::workflow_name),
      codec::field("run_id", &WorkflowCheckpoint::run_id), codec::field("timestamp", &WorkflowCheckpoint::timestamp),
      codec::field("state", &WorkflowCheckpoint::state), codec::field("pending_events", &WorkflowCheckpoint::pending_events),
      codec::field("metadata", &WorkflowCheckpoint::metadata));
  return spec;
}

std::vector<std::uint8_t> encode_checkpoint(const WorkflowCheckpoint& checkpoint) {
  try {
    return codec::to_msgpack_record(checkpoint);
  } catch (const codec::MsgpackError& e) {
    throw PersistError::binary_serialization(e.what());
  }
}

WorkflowCheckpoint decode_checkpoint(std::span<const std::uint8_t> bytes) {
  try {
    // JSON text fails here at once: its '{' is 0x7b, which MessagePack reads as the integer 123,
    // not as a record.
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
  // The comparison must stay strict: with >= it would not be an ordering std::stable_sort accepts.
  std::stable_sort(checkpoints.begin(), checkpoints.end(),
                   [](const WorkflowCheckpoint& a, const WorkflowCheckpoint& b) { return a.timestamp > b.timestamp; });
}

}  // namespace ploven::persist
