#pragma once
// The plain records of a pipeline run: one finished stage's result, a workflow captured inside a stage,
// the snapshot of a run, the result of a completed run and one event of a run's stream.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/events/events.h"
#include "engine/state/session_ref.h"
#include "engine/snapshot/snapshot.h"
#include "engine/events/usage.h"
#include "platform/codec/json.h"
#include "platform/codec/time.h"
#include "platform/codec/uuid.h"

namespace ploven::pipeline {

using engine::TokenUsage;

/// The outcome of one finished stage. A plain value.
struct StageResult {
  std::string name;
  codec::Json output;
  bool skipped = false;
  std::uint64_t duration_ms = 0;
  std::optional<TokenUsage> usage = {};  // absent when the stage used nothing
  std::optional<double> cost_usd = {};   // absent when no cost was reported

  friend bool operator==(const StageResult&, const StageResult&) = default;
};

/// A workflow that was running inside a stage when its pipeline was captured. A plain value.
struct ActiveWorkflowSnapshot {
  std::string stage_name;
  std::optional<std::string> branch_name;  // absent for a sequential stage
  engine::WorkflowSnapshot workflow_snapshot;
};

/// The state of a pipeline run at one moment, from which a run resumes. Fields in format order. A plain
/// value.
struct PipelineSnapshot {
  std::string pipeline_name;
  codec::Uuid run_id;
  codec::UtcTime timestamp;
  std::uint64_t current_stage_index = 0;  // the stage running, or the next to run
  std::vector<StageResult> completed_stages;
  std::vector<ActiveWorkflowSnapshot> active_snapshots;
  std::map<std::string, codec::Json> shared_state;
  codec::Json input;
  std::uint32_t current_iteration = 0;  // rounds a loop stage had finished; 0 outside loops
};

/// The outcome of a completed run. A plain value; copies share the run's session-reference registry.
struct PipelineResult {
  std::string pipeline_name;
  codec::Uuid run_id;
  codec::Json final_output;
  std::vector<StageResult> stage_results;  // in execution order, the restored ones first
  std::map<std::string, codec::Json> shared_state;
  TokenUsage usage_total;
  double cost_total_usd = 0.0;
  std::shared_ptr<engine::SessionRefRegistry> session_refs;
};

/// One event of a pipeline's stream: a stage workflow's event (or the run's own progress event) tagged
/// with its stage and, in a parallel stage, its branch. Immutable once published.
struct PipelineEvent {
  std::string stage_name;
  std::optional<std::string> branch_name;
  codec::Uuid workflow_run_id;  // the nil UUID
  engine::SharedEvent event;
};

using PipelineEventPtr = std::shared_ptr<const PipelineEvent>;

}  // namespace ploven::pipeline
