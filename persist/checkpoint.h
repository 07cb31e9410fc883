#pragma once
// The checkpoint record: the stored form of one workflow run, kept by the checkpoint stores for crash
// recovery and for pause and resume. One writer (MessagePack with named fields) and one reader
// (MessagePack first, then JSON on the same bytes). The bytes are an external format.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/json.h"
#include "platform/codec/time.h"
#include "platform/codec/uuid.h"

namespace ploven::persist {

/// One event still queued when the checkpoint was taken. A plain value.
struct SerializedEvent {
  std::string event_type;  // "ploven::StartEvent" or a user event's name
  codec::Json data;

  friend bool operator==(const SerializedEvent&, const SerializedEvent&) = default;
};

/// The stored form of one workflow run, fields in format order. A plain value: copies are deep.
struct WorkflowCheckpoint {
  std::string workflow_name;
  codec::Uuid run_id;  // the stores key their entries by it
  codec::UtcTime timestamp;
  std::map<std::string, codec::Json> state;
  std::vector<SerializedEvent> pending_events;  // in queue order; resuming processes them
  std::map<std::string, codec::Json> metadata;

  friend bool operator==(const WorkflowCheckpoint&, const WorkflowCheckpoint&) = default;
};

/// The MessagePack document: a map of the six fields by name, in field order. Throws PersistError
/// (BinarySerialization) when the encoder fails. Pure; any thread.
std::vector<std::uint8_t> encode_checkpoint(const WorkflowCheckpoint& checkpoint);

/// Reads stored bytes: as MessagePack (a map keyed by field name or position, or an array of the six
/// values); when that fails, the same bytes as JSON text. When neither reads, throws PersistError
/// (Serialization) with the JSON reader's message and position; the MessagePack reader's is dropped.
/// Pure; any thread.
WorkflowCheckpoint decode_checkpoint(std::span<const std::uint8_t> bytes);
WorkflowCheckpoint decode_checkpoint(std::string_view bytes);

/// Newest first, by timestamp; equal timestamps keep their order. What `list` of every store returns.
void sort_newest_first(std::vector<WorkflowCheckpoint>& checkpoints);

}  // namespace ploven::persist
