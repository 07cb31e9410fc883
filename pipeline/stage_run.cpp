/*
 * Takes a sequential stage from its condition to its output. Once the workflow has started, two
 * things go on side by side: the stage waits for the outcome, while a separate forwarder task
 * passes the workflow's events to the pipeline's stream. On success the stage gives the forwarder
 * a bounded time to finish before it returns; on failure it aborts the forwarder at once.
 * Exceptions from the callbacks and from starting the workflow are turned into PipelineError
 * values.
 */
#include "pipeline/stage_run.h"

#include <utility>

#include "engine/core/error.h"
#include "engine/events/events.h"
#include "pipeline/trace.h"
#include "platform/runtime/time.h"

namespace ploven::pipeline {

using codec::Json;
using namespace std::chrono_literals;

namespace {

/// How long a stage waits, after its workflow's outcome, for the forwarder to pass on the rest.
constexpr std::chrono::nanoseconds FORWARDER_DRAIN = 3s;

/// The usage and cost a finished stage workflow reported (counted as each usage event was published,
/// so a forwarder that lagged behind loses none of it).
StageCompleted completed_with_usage(Json output, const engine::WorkflowHandler& workflow) {
  return StageCompleted{std::move(output), workflow.usage_total(), workflow.cost_total_usd()};
}

}  // namespace

// The parameters are taken by value because the spawned task can outlive the call that launched
// it.
rt::Task<void> forward_stage_events(std::string stage_name, std::optional<std::string> branch_name,
                                    engine::EventStreamReceiver events, PipelineEventSender out,
                                    std::optional<engine::EventQueueSender> event_queue) {
  for (;;) {
    auto received = co_await events.recv();
    if (received.closed()) co_return;
    if (received.is_lagged()) continue;
    engine::SharedEvent event = std::move(received).value();
    // The end marker stops the forwarder and is itself neither queued nor published.
    if (event->event_type() == engine::event_names::stream_end()) co_return;
    // The queue's copy is made first, since the next statement moves `event` into the tagged
    // record.
    if (event_queue) event_queue->send(engine::EventEnvelope::wrap(event->clone_boxed(), stage_name));
    auto tagged = std::make_shared<const PipelineEvent>(PipelineEvent{stage_name, branch_name, codec::Uuid(), std::move(event)});
    out.send(std::move(tagged));  // nobody listening: dropped
  }
}

LaunchedWorkflow launch_stage_workflow(engine::WorkflowHandler started, const std::string& stage_name,
                                       const std::optional<std::string>& branch_name, const StageEnv& env) {
  std::optional<engine::ResultReceiver> result = started.take_result_receiver();
  if (!result) fatal("fresh workflow handler always has a result receiver");
  // The receiver subscribed when the run was created, so the run's first events are forwarded too.
  std::optional<engine::EventStreamReceiver> events = started.take_stream();
  if (!events) events = started.subscribe();
  // Both receivers are taken out before this move; from here the handler is shared between the
  // active registry and the stage.
  auto handler = std::make_shared<engine::WorkflowHandler>(std::move(started));
  env.active->add(handler);
  rt::JoinHandle<void> forwarder =
      rt::spawn(forward_stage_events(stage_name, branch_name, std::move(*events), env.events, env.event_queue));
  return LaunchedWorkflow{std::move(handler), std::move(*result), OwnedTask<void>(std::move(forwarder))};
}

rt::Task<engine::RunOutcome> await_stage_workflow(engine::ResultReceiver result, SharedWorkflowHandler handler,
                                                  std::optional<std::chrono::nanoseconds> limit) {
  std::optional<engine::RunOutcome> outcome;
  if (limit) {
    auto bounded = rt::timeout(*limit, result.recv());
    auto within = co_await std::move(bounded);
    // Two layers of optional: an empty outer one means the limit elapsed, an empty inner one that
    // the channel closed without an outcome, which is handled below.
    if (!within) {
      abort_workflow(*handler);  // abandoned: it must not run on unobserved
      co_return engine::RunOutcome(engine::WorkflowError::timeout(*limit));
    }
    outcome = std::move(*within);
  } else {
    outcome = co_await result.recv();
  }
  if (!outcome) co_return engine::RunOutcome(engine::WorkflowError::channel_closed());
  co_return std::move(*outcome);
}

// A StopEvent whose result is 42 gives 42; another final event gives its whole JSON form.
Json stage_output(const engine::EngineEvent& final_event) {
  if (const auto* stop = engine::event_cast<engine::StopEvent>(final_event)) return stop->result;
  return final_event.to_json();
}

rt::Task<StageOutcome> run_stage_workflow(const Stage& stage, StageEnv env) {
  const PipelineState& state = *env.state;
  std::optional<Json> input;
  try {
    // Checked before the mapper, so a skipped stage computes no input and starts no workflow.
    if (stage.condition && !co_await stage.condition(state)) {
      PLOVEN_PIPELINE_EVENT(trace::Level::Info, "stage skipped (condition false)", {"stage", stage.name});
      co_return StageSkipped{};
    }
    if (stage.input_mapper) {
      input = co_await stage.input_mapper(state);
    } else {
      input = state.last_result();
    }
  } catch (...) {
    co_return current_exception_as_stage_failure(stage.name);
  }

  std::optional<engine::WorkflowHandler> started;
  try {
    rt::Task<engine::WorkflowHandler> starting = stage.workflow.start(std::move(*input), env.session_refs);
    started.emplace(co_await std::move(starting));
  } catch (...) {
    // A failed start is reported as a workflow error without the stage's name, unlike a failure of
    // the running workflow below.
    co_return PipelineError::workflow(engine::current_exception_as_workflow_error());
  }
  LaunchedWorkflow run = launch_stage_workflow(std::move(*started), stage.name, std::nullopt, env);

  // The limit covers only this wait: time spent in the condition, the mapper, the start and the
  // later drain is not counted. With a 10 s limit, a stage may still take 3 s more draining.
  rt::Task<engine::RunOutcome> waiting = await_stage_workflow(std::move(run.result), run.handler, env.stage_timeout);
  engine::RunOutcome outcome = co_await std::move(waiting);
  if (auto* error = std::get_if<engine::WorkflowError>(&outcome)) {
    run.forwarder.abort();
    co_return PipelineError::stage_failed(stage.name, std::make_exception_ptr(std::move(*error)));
  }

  Json output = stage_output(*std::get<engine::EventPtr>(outcome));
  const TaskEnd forwarding = co_await finish_within(run.forwarder, FORWARDER_DRAIN);
  if (forwarding == TaskEnd::Returned) co_return completed_with_usage(std::move(output), *run.handler);
  if (forwarding == TaskEnd::StillRunning) {
    PLOVEN_PIPELINE_EVENT(trace::Level::Warn, "event-forward task did not observe StreamEnd; usage totals may be incomplete",
                          {"stage", stage.name});
  }
  // Reached when the forwarder did not return normally: the output stands, but the stage reports
  // zero usage and cost.
  co_return StageCompleted{std::move(output), TokenUsage{}, 0.0};
}

}  // namespace ploven::pipeline
