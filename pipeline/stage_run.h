#pragma once
// One stage's run: a sequential stage's workflow (condition, input, start, event forwarding, the
// per-stage time limit, the output), a parallel stage's branches joined by their strategy, and the
// event forwarder that re-publishes a stage workflow's events on the pipeline's stream.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/run/channels.h"
#include "engine/run/handler.h"
#include "engine/state/session_ref.h"
#include "pipeline/active_workflows.h"
#include "pipeline/error.h"
#include "pipeline/owned_task.h"
#include "pipeline/records.h"
#include "pipeline/stage.h"
#include "pipeline/state.h"
#include "platform/runtime/task.h"

namespace ploven::pipeline {

class Pipeline;

using PipelineEventSender = engine::BroadcastSender<PipelineEventPtr>;
using PipelineEventReceiver = engine::BroadcastReceiver<PipelineEventPtr>;

/// The capacity of a pipeline's event stream: a reader more than this many events behind loses the oldest.
inline constexpr std::size_t PIPELINE_EVENT_CAPACITY = 256;

/// A stage whose condition said no.
struct StageSkipped {};
/// A stage that ran: its output and the usage and cost its workflows reported.
struct StageCompleted {
  codec::Json output;
  TokenUsage usage;
  double cost_usd = 0.0;
};
/// What one stage run yields to the stage driver.
using StageOutcome = std::variant<StageSkipped, StageCompleted, PipelineError>;

/// Everything a stage run owns while it runs (a copy per stage), so that it may run as its own task and
/// outlive nothing it reads.
struct StageEnv {
  std::shared_ptr<const Pipeline> pipeline;      // keeps the stage definitions alive
  std::shared_ptr<const PipelineState> state;    // not changed while the stage runs
  PipelineEventSender events;
  std::optional<engine::EventQueueSender> event_queue;
  std::shared_ptr<engine::SessionRefRegistry> session_refs;
  std::shared_ptr<ActiveWorkflows> active;
  std::optional<std::chrono::nanoseconds> stage_timeout;
};

/// Runs a sequential stage's workflow to its output. Never throws: failures are PipelineError values.
rt::Task<StageOutcome> run_stage_workflow(const Stage& stage, StageEnv env);

/// Runs a parallel stage's branches and joins them by the stage's strategy. Never throws.
rt::Task<StageOutcome> run_parallel_stage(const ParallelStage& stage, StageEnv env);

/// Re-publishes a stage workflow's events, tagged with the stage (and branch), on the pipeline's stream
/// and, when present, queues a copy on `event_queue`, until the workflow's "ploven::StreamEnd" marker or
/// the end of its stream. Events missed by lagging behind are skipped.
rt::Task<void> forward_stage_events(std::string stage_name, std::optional<std::string> branch_name,
                                    engine::EventStreamReceiver events, PipelineEventSender out,
                                    std::optional<engine::EventQueueSender> event_queue);

// ---- shared by the sequential and the parallel stage ----

/// A stage workflow run in flight: its handler (also registered as active), its outcome receiver, and
/// its event forwarder.
struct LaunchedWorkflow {
  SharedWorkflowHandler handler;
  engine::ResultReceiver result;
  OwnedTask<void> forwarder;
};

/// Registers a freshly started run as active and starts forwarding its events from its very first one.
LaunchedWorkflow launch_stage_workflow(engine::WorkflowHandler started, const std::string& stage_name,
                                       const std::optional<std::string>& branch_name, const StageEnv& env);

/// The run's outcome, bounded by `limit`: the final event, the run's error, ChannelClosed when the run
/// went away without one, or Timeout carrying `limit` (the run is then aborted).
rt::Task<engine::RunOutcome> await_stage_workflow(engine::ResultReceiver result, SharedWorkflowHandler handler,
                                                  std::optional<std::chrono::nanoseconds> limit);

/// A successful run's output: a StopEvent's result, otherwise the final event's JSON form.
codec::Json stage_output(const engine::EngineEvent& final_event);

}  // namespace ploven::pipeline
