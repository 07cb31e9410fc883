#pragma once
// The two encodings of a workflow snapshot, an external format: MessagePack (compact; byte payloads as
// MessagePack binaries) and JSON (compact or indented by two spaces; byte payloads as arrays of
// numbers), with their readers. Both readers refuse a snapshot whose version is newer than
// SNAPSHOT_VERSION. Every function here is a pure function of its input: any number of threads may call
// them at once, also on one shared snapshot.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/snapshot/snapshot.h"
#include "engine/state/state_value.h"
#include "platform/codec/json_writer.h"
#include "platform/codec/msgpack.h"

namespace ploven::engine {

/// The MessagePack document: a map of the eight fields by name, in field order. Throws WorkflowError
/// (BinarySerialization) when the encoder fails (a string or list of 2^32 or more).
std::vector<std::uint8_t> to_msgpack(const WorkflowSnapshot& snapshot);

/// Reads MessagePack: the snapshot as a map (keys by name or position, any order, unknown keys skipped)
/// or an array in field order. Bytes after the snapshot are ignored. Throws WorkflowError:
/// BinarySerialization with the reader's text, or SnapshotVersionMismatch.
WorkflowSnapshot snapshot_from_msgpack(std::span<const std::uint8_t> bytes);

/// The compact JSON text (no whitespace). Throws WorkflowError (Serialization) on a writer failure.
std::string to_json(const WorkflowSnapshot& snapshot);
/// The indented JSON text (two spaces per level, no line break at the end).
std::string to_json_pretty(const WorkflowSnapshot& snapshot);
/// Writes the snapshot as one value in `writer`'s layout, for documents that embed it.
void write_snapshot_json(codec::JsonWriter& writer, const WorkflowSnapshot& snapshot);

/// Reads JSON text: an object (members in any order, unknown ones skipped, "version" defaulting to 1) or
/// an array of the eight values. Throws WorkflowError: Serialization with the reader's text and
/// position, or SnapshotVersionMismatch.
WorkflowSnapshot snapshot_from_json(std::string_view text);

/// Refuses a version newer than SNAPSHOT_VERSION: throws WorkflowError (SnapshotVersionMismatch).
void check_snapshot_version(std::uint32_t version);

}  // namespace ploven::engine
