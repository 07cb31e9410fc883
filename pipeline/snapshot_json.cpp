/*
 * Converts a pipeline snapshot to JSON text and back. Writing goes member by member through one
 * JsonWriter that the helpers for nested records share, so each helper must close exactly the
 * object it opened. Reading is driven by the field tables further down, one per record type, which
 * name the same members in the same order. Nothing ties the two halves together at compile time: a
 * member added, renamed or moved in one needs the same change in the other.
 */
#include "pipeline/snapshot_json.h"

#include <type_traits>

#include "engine/snapshot/snapshot_codec.h"
#include "engine/snapshot/snapshot_record.h"
#include "pipeline/error.h"
#include "platform/codec/json_writer.h"
#include "platform/codec/record.h"
#include "platform/codec/record_write.h"

namespace ploven::pipeline {

using codec::Json;
using codec::JsonWriter;
using codec::Presence;

// ---- writing ----

namespace {

void write_stage_result(JsonWriter& writer, const StageResult& result) {
  writer.begin_object();
  writer.key("name").value(result.name);
  writer.key("output").raw(result.output);
  writer.key("skipped").value(result.skipped);
  writer.key("duration_ms").value(result.duration_ms);
  // An absent usage or cost leaves its member out altogether; the reader's table marks both as
  // Defaulted, so text without them still reads back as absent.
  if (result.usage) codec::write_into(writer.key("usage"), *result.usage);
  if (result.cost_usd) writer.key("cost_usd").value(*result.cost_usd);  // null when not finite
  writer.end_object();
}

void write_active_snapshot(JsonWriter& writer, const ActiveWorkflowSnapshot& active) {
  writer.begin_object();
  writer.key("stage_name").value(active.stage_name);
  // Unlike the optional members of a stage result, this key is written for every entry, with null
  // for a sequential stage.
  writer.key("branch_name");
  if (active.branch_name) {
    writer.value(*active.branch_name);
  } else {
    writer.null();
  }
  engine::write_snapshot_json(writer.key("workflow_snapshot"), active.workflow_snapshot);
  writer.end_object();
}

std::string write_snapshot(const PipelineSnapshot& snapshot, SnapshotLayout layout) {
  JsonWriter writer(codec::JsonFormat{.pretty = layout == SnapshotLayout::Pretty,
                                      .floats = codec::FloatLayout::JsonSignedExponent});
  writer.begin_object();
  writer.key("pipeline_name").value(snapshot.pipeline_name);
  writer.key("run_id").value(snapshot.run_id.to_string());
  writer.key("timestamp").value(snapshot.timestamp.to_rfc3339_z());
  writer.key("current_stage_index").value(snapshot.current_stage_index);
  writer.key("completed_stages").begin_array();
  for (const StageResult& result : snapshot.completed_stages) write_stage_result(writer, result);
  writer.end_array();
  writer.key("active_snapshots").begin_array();
  for (const ActiveWorkflowSnapshot& active : snapshot.active_snapshots) write_active_snapshot(writer, active);
  writer.end_array();
  writer.key("shared_state").begin_object();
  // The map iterates in key order, so the member order does not depend on the order in which the
  // stages stored their outputs.
  for (const auto& [key, value] : snapshot.shared_state) writer.key(key).raw(value);
  writer.end_object();
  writer.key("input").raw(snapshot.input);
  writer.key("current_iteration").value(snapshot.current_iteration);
  writer.end_object();
  return std::move(writer).take();
}

}  // namespace

// ---- reading ----

// Found by argument-dependent lookup from the codec's record readers.
const auto& record_spec(std::type_identity<StageResult>) {
  // Built on the first call and shared afterwards; a local static is initialized under the
  // language's own lock, so concurrent first reads build it once.
  static const auto spec = codec::record<StageResult>(
      "struct StageResult", codec::field("name", &StageResult::name), codec::field("output", &StageResult::output),
      codec::field("skipped", &StageResult::skipped), codec::field("duration_ms", &StageResult::duration_ms),
      codec::field("usage", &StageResult::usage, Presence::Defaulted),
      codec::field("cost_usd", &StageResult::cost_usd, Presence::Defaulted));
  return spec;
}

const auto& record_spec(std::type_identity<ActiveWorkflowSnapshot>) {
  static const auto spec = codec::record<ActiveWorkflowSnapshot>(
      "struct ActiveWorkflowSnapshot", codec::field("stage_name", &ActiveWorkflowSnapshot::stage_name),
      codec::field("branch_name", &ActiveWorkflowSnapshot::branch_name),
      codec::field("workflow_snapshot", &ActiveWorkflowSnapshot::workflow_snapshot));
  return spec;
}

const auto& record_spec(std::type_identity<PipelineSnapshot>) {
  // The nested records are read through their own tables above. Only `current_iteration` is marked
  // Defaulted: text without it reads as 0, the value used outside loops.
  static const auto spec = codec::record<PipelineSnapshot>(
      "struct PipelineSnapshot", codec::field("pipeline_name", &PipelineSnapshot::pipeline_name),
      codec::field("run_id", &PipelineSnapshot::run_id), codec::field("timestamp", &PipelineSnapshot::timestamp),
      codec::field("current_stage_index", &PipelineSnapshot::current_stage_index),
      codec::field("completed_stages", &PipelineSnapshot::completed_stages),
      codec::field("active_snapshots", &PipelineSnapshot::active_snapshots),
      codec::field("shared_state", &PipelineSnapshot::shared_state), codec::field("input", &PipelineSnapshot::input),
      codec::field("current_iteration", &PipelineSnapshot::current_iteration, Presence::Defaulted));
  return spec;
}

void write_snapshot_json(const PipelineSnapshot& snapshot, std::string& out) {
  // The whole text is built before the append, so `out` keeps its earlier content if writing
  // throws.
  out += write_snapshot(snapshot, SnapshotLayout::Compact);
}

std::string pipeline_snapshot_serialize(const PipelineSnapshot& snapshot, SnapshotLayout layout) {
  return write_snapshot(snapshot, layout);
}

PipelineSnapshot pipeline_snapshot_restore(std::string_view text) {
  try {
    return codec::read_json_text<PipelineSnapshot>(text);
  } catch (const codec::JsonError& error) {
    // Only the codec's JsonError is translated, with the original exception passed along; other
    // exceptions leave unchanged.
    throw PipelineError::serialization(error.what(), std::current_exception());
  }
}

std::map<std::string, Json> shared_state_map(const Json& shared_store) {
  std::map<std::string, Json> entries;
  // A store of another kind, such as a number or null, has no named members and gives an empty
  // map, not an error.
  if (!shared_store.is_object()) return entries;
  for (const auto& [key, value] : shared_store.as_object()) entries.emplace(key, value);
  return entries;
}

}  // namespace ploven::pipeline
