#pragma once
// How the snapshot records are read and written (codec/record.h): their fields, what an absent field
// means, the readers of a state value in JSON text and in MessagePack, and its MessagePack writer.
// Shared by the two snapshot readers and the MessagePack writer.

#include <string_view>
#include <type_traits>

#include "engine/snapshot/snapshot.h"
#include "engine/state/state_value.h"
#include "platform/codec/record.h"

namespace ploven::engine {

/// A queued event: "source_step" may be absent from the object form (not from the array form); it is
/// written as nil when the event has none.
inline const auto& record_spec(std::type_identity<SerializedEvent>) {
  static const auto spec = codec::record<SerializedEvent>("struct SerializedEvent",
                                                          codec::field("event_type", &SerializedEvent::event_type),
                                                          codec::field("data", &SerializedEvent::data),
                                                          codec::field("source_step", &SerializedEvent::source_step)
                                                              .written(codec::WriteRule::NullWhenAbsent));
  return spec;
}

/// A snapshot: "version" may be absent in either form and then reads as 1.
inline const auto& record_spec(std::type_identity<WorkflowSnapshot>) {
  static const auto spec = codec::record<WorkflowSnapshot>(
      "struct WorkflowSnapshot", codec::field("version", &WorkflowSnapshot::version, codec::Presence::Defaulted),
      codec::field("workflow_name", &WorkflowSnapshot::workflow_name), codec::field("run_id", &WorkflowSnapshot::run_id),
      codec::field("timestamp", &WorkflowSnapshot::timestamp),
      codec::field("context_state", &WorkflowSnapshot::context_state),
      codec::field("collected_events", &WorkflowSnapshot::collected_events),
      codec::field("pending_events", &WorkflowSnapshot::pending_events),
      codec::field("metadata", &WorkflowSnapshot::metadata));
  return spec;
}

/// The variant names of a state value's serialized form, in variant order.
inline constexpr std::string_view kStateValueVariants[] = {"Json", "Bytes", "Native"};

/// A state value in JSON text: {"Json": value}, or {"Bytes"|"Native": payload} with the payload an array
/// of integers 0..255 or a string (its bytes).
void read_into(codec::JsonReader& in, StateValue& out);
/// A state value in MessagePack: a one-pair map from the variant (its name, or its position 0..2) to the
/// payload: the JSON value, or for Bytes and Native a binary, a string (its bytes as they are) or an
/// array of integers 0..255.
void read_into(codec::MsgpackValueReader& in, StateValue& out);
/// And its writer: the one-pair map from the variant's name to the JSON value, or to a binary for Bytes
/// and Native. The map takes none of the reader's nesting, so the JSON value has the room of `depth`.
void write_msgpack(codec::MsgpackWriter& writer, const StateValue& value, int depth);

}  // namespace ploven::engine
