#pragma once
// Step dispatch: for each step accepting an event, one invocation task with its own copies of the event
// and context, spawned into the run's step task set; and what every executor does around its work —
// lifecycle and progress events, delivery of outputs and failures, the in-flight count.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/channels.h"
#include "engine/state/context.h"
#include "engine/events/events.h"
#include "engine/definition/step.h"
#include "engine/core/trace.h"
#include "engine/definition/workflow.h"
#include "platform/codec/uuid.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"

namespace ploven::engine {

using CompletionSender = MpscSender<RunOutcome>;
using CompletionReceiver = MpscReceiver<RunOutcome>;

/// What every step invocation of one run shares: the run's channels, counters and lifecycle context.
/// Built once per run by the event loop and held by reference count by the loop and every step task;
/// its counters are atomics, the rest never changes.
struct RunShared {
  RunShared(Context context, EventQueueSender queue, CompletionSender completion, std::shared_ptr<const RoutingTable> routing,
            codec::Uuid run_id, bool auto_publish_events, tracing::Span run_span)
      : context(std::move(context)),
        queue(std::move(queue)),
        completion(std::move(completion)),
        routing(std::move(routing)),
        run_id(run_id),
        auto_publish_events(auto_publish_events),
        run_span(std::move(run_span)) {}

  const Context context;  // the run's context, unchanged: lifecycle and progress publications go here
  mutable EventQueueSender queue;  // sending is thread-safe
  mutable CompletionSender completion;
  const std::shared_ptr<const RoutingTable> routing;  // keeps every dispatched step description alive
  const codec::Uuid run_id;
  const bool auto_publish_events;
  const tracing::Span run_span;
  std::atomic<std::uint64_t> in_flight{0};  // step invocations started and not yet finished
  std::atomic<std::uint32_t> progress{0};   // numbers the step progress events
  rt::Notify steps_idle;                    // notified when in_flight falls to 0
};

/// Starts one invocation per step of `steps` (in order) for `event` and returns without waiting. The
/// last invocation takes `event` itself; the others get copies.
void dispatch_step(const std::vector<const StepKind*>& steps, EventPtr event, const std::shared_ptr<RunShared>& run,
                   rt::TaskSet<void>& step_tasks);

/// Publishes a "ploven::lifecycle" event with the given record on `context`'s stream. `kind` and
/// `event_type` must live for the process (literals, interned names).
void publish_lifecycle(const Context& context, std::string_view kind, std::optional<std::string_view> step_name,
                       std::optional<std::string_view> event_type, std::optional<std::uint64_t> duration_ms,
                       std::optional<std::string_view> error);

/// Advances the run's progress counter and publishes the step's ProgressEvent (kind Workflow).
void publish_step_progress(RunShared& run, std::string_view step_name);

/// Puts `event` on the run's queue with `source_step`, a fresh id and the current time. Never waits;
/// dropped silently once the loop is gone.
void deliver_event(const RunShared& run, EventPtr event, std::string source_step);
/// Reports a step failure to the event loop (which ends the run with the first one). Never waits.
void deliver_failure(const RunShared& run, WorkflowError error);

/// Marks one invocation finished: lowers the in-flight count and wakes a loop waiting for idleness.
void finish_invocation(RunShared& run) noexcept;

/// Whole milliseconds since `start` on the monotonic clock, saturating.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) noexcept;
/// Whole milliseconds of a duration, saturating.
std::uint64_t whole_ms(std::chrono::nanoseconds duration) noexcept;
/// Whether now + `limit` can be represented; a limit that cannot is never reached.
bool representable_deadline(std::chrono::nanoseconds limit) noexcept;

/// Executor contract on success: records "OK", publishes "step_completed" and the step's progress (when
/// the run publishes lifecycle events), then delivers the outputs in order with the step's name.
void report_step_success(RunShared& run, const tracing::Span& span, const std::string& step_name, StepOutput output,
                         std::uint64_t duration_ms);
/// Executor contract on failure: records "ERROR", publishes "step_failed" with `error_text`, writes the
/// executor's ERROR record `record_message`, then delivers `failure` to the loop.
void report_step_failure(RunShared& run, const tracing::Span& span, const std::string& step_name,
                         std::string_view record_message, const std::string& error_text, std::uint64_t duration_ms,
                         WorkflowError failure);

/// One step invocation: everything its task owns.
template <class Step>
struct Invocation {
  std::shared_ptr<RunShared> run;
  const Step* step;  // alive as long as run->routing
  EventPtr event;
  std::string_view event_type;  // interned
  Context context;              // the run's context (for a plain step, with the step's own retry scope)
  tracing::Span span;           // "workflow.step", "workflow.subworkflow", ...
};
using StepInvocation = Invocation<StepRegistration>;

/// The plain step executor: permit, lifecycle, one handler call (bounded by the step's timeout), then
/// delivery of its outputs or its failure.
rt::Task<void> run_step(StepInvocation invocation);
/// The child-run executors: the same contract around a child run (or, for a parallel step, its joined
/// branches) retried under the step's retry policy; a failure reaches the loop as SubWorkflowFailed.
rt::Task<void> run_subworkflow_step(Invocation<SubWorkflowStep> invocation);
rt::Task<void> run_parallel_subworkflows(Invocation<ParallelSubWorkflowsStep> invocation);
rt::Task<void> run_subpipeline_step(Invocation<SubPipelineStep> invocation);

}  // namespace ploven::engine
