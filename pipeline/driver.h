#pragma once
// The stage driver of one run: walks the stages from the first stage index, publishing progress,
// obeying control requests between and during stages, recording each stage's result, usage and cost,
// running loop stages round by round, and calling the persistence callbacks after every finished stage.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "engine/events/usage.h"
#include "pipeline/active_workflows.h"
#include "pipeline/handler.h"
#include "pipeline/pipeline.h"
#include "pipeline/records.h"
#include "pipeline/stage_run.h"
#include "pipeline/state.h"

namespace ploven::pipeline {

/// How the stage sequence ended.
struct SequenceCompleted {
  codec::Json final_output;
};
struct SequencePaused {
  PipelineSnapshot snapshot;
};
struct SequenceAborted {};
using SequenceOutcome = std::variant<SequenceCompleted, SequencePaused, SequenceAborted, PipelineError>;

/// What one run's driver works with; the run task keeps the same cells. Move-only.
struct RunResources {
  std::shared_ptr<const Pipeline> pipeline;
  codec::Uuid run_id;
  std::size_t first_stage_index = 0;
  std::vector<StageResult> results;  // the restored ones first; the driver appends
  std::shared_ptr<PipelineState> state;
  PipelineControlReceiver control;
  PipelineEventSender events;
  std::shared_ptr<std::atomic<std::uint64_t>> progress;
  std::shared_ptr<engine::UsageTotals> totals;
  std::shared_ptr<engine::SessionRefRegistry> session_refs;
  std::shared_ptr<ActiveWorkflows> active;
};

/// Runs the stage sequence. On return `resources.results` holds every stage result of the run. The
/// resources must outlive the task.
rt::Task<SequenceOutcome> run_stages(RunResources& resources);

/// The snapshot of the run as it stands: `index` is the stage running (or next to run), `iteration`
/// the rounds a loop stage there had finished.
PipelineSnapshot capture_snapshot(const RunResources& resources, std::uint64_t index, std::uint32_t iteration);

}  // namespace ploven::pipeline
