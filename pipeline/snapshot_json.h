#pragma once
// The JSON text of a pipeline snapshot, an external format: compact (what persistence callbacks get) or
// indented by two spaces, members in field order, floats in the signed-exponent layout ("1e+16"), the
// timestamp with "Z"; and the reader that takes such text back (object or positional records, unknown
// members skipped, the codec's standard refusals). Pure functions: callable from any thread at once.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "pipeline/records.h"
#include "platform/codec/json.h"

namespace ploven::pipeline {

enum class SnapshotLayout : std::uint8_t { Compact, Pretty };

/// Appends the compact text of `snapshot` to `out`.
void write_snapshot_json(const PipelineSnapshot& snapshot, std::string& out);

/// The text of `snapshot` in `layout`.
std::string pipeline_snapshot_serialize(const PipelineSnapshot& snapshot, SnapshotLayout layout = SnapshotLayout::Compact);

/// Reads a snapshot from JSON text. Throws PipelineError (Serialization) with the reader's message and
/// position, e.g. "serialization error: missing field `input` at line 1 column 240".
PipelineSnapshot pipeline_snapshot_restore(std::string_view text);

/// The members of the shared store as a map; empty when the store is not a JSON object.
std::map<std::string, codec::Json> shared_state_map(const codec::Json& shared_store);

}  // namespace ploven::pipeline
