/*
 * Turns one routed event into running step tasks and holds the bookkeeping those tasks do around
 * their work. The event loop enters through dispatch_step, which picks an invocation builder by
 * step kind, raises the in-flight count and spawns an executor into the run's task set. Results
 * travel back over two channels of RunShared: output events go on the event queue, failures on the
 * completion channel. The count raised before a spawn is the one finish_invocation lowers, and a
 * paused loop nobody can resume relies on it to notice that no step is left.
 */
#include "engine/run/dispatch.h"

#include <limits>

#include "engine/events/lifecycle_event.h"
#include "engine/events/progress_event.h"

namespace ploven::engine {

using codec::Json;

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) noexcept {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Part milliseconds are cut off, so 1.9 ms gives 1; a start later than now gives 0 instead of
  // wrapping to a huge unsigned number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t whole_ms(std::chrono::nanoseconds duration) noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool representable_deadline(std::chrono::nanoseconds limit) noexcept {
  const auto now = std::chrono::steady_clock::now();
  // Compares against the time left on the clock instead of computing now + limit, which could
  // itself overflow.
  return limit <= std::chrono::steady_clock::time_point::max() - now;
}

void publish_lifecycle(const Context& context, std::string_view kind, std::optional<std::string_view> step_name,
                       std::optional<std::string_view> event_type, std::optional<std::uint64_t> duration_ms,
                       std::optional<std::string_view> error) {
  context.write_event_to_stream(std::make_shared<const LifecycleEvent>(kind, step_name, event_type, duration_ms, error));
}

void publish_step_progress(RunShared& run, std::string_view step_name) {
  // fetch_add returns the old value, so the first step publishes 1. Concurrent steps get distinct
  // numbers, but may publish them out of order.
  const std::uint32_t before = run.progress.fetch_add(1, std::memory_order_relaxed);
  // The counter wraps; the published number saturates.
  const std::uint32_t current = before == std::numeric_limits<std::uint32_t>::max() ? before : before + 1;
  run.context.write_event_to_stream(std::make_shared<const ProgressEvent>(
      ProgressKind::Workflow, current, std::nullopt, std::nullopt, std::string(step_name), run.run_id));
}

void deliver_event(const RunShared& run, EventPtr event, std::string source_step) {
  run.queue.send(EventEnvelope::wrap(std::move(event), std::move(source_step)));
}

// The loop looks at this channel before the event queue, so a failure ends the run ahead of events
// already queued.
void deliver_failure(const RunShared& run, WorkflowError error) { run.completion.send(RunOutcome(std::move(error))); }

void finish_invocation(RunShared& run) noexcept {
  // fetch_sub returns the count before the decrement: with two invocations in flight the first to
  // finish sees 2 and stays quiet, the second sees 1 and wakes the loop. The release half pairs
  // with the loop's acquire load of the count.
  if (run.in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1) run.steps_idle.notify_one();
}

void report_step_success(RunShared& run, const tracing::Span& span, const std::string& step_name, StepOutput output,
                         std::uint64_t duration_ms) {
  span.record("otel.status_code", "OK");
  if (run.auto_publish_events) {
    publish_lifecycle(run.context, "step_completed", step_name, std::nullopt, duration_ms, std::nullopt);
    publish_step_progress(run, step_name);
  }
  // Delivered after the publications above, so "step_completed" is on the stream before the loop
  // can publish "event_routed" for an output.
  std::move(output).for_each_event([&](EventPtr event) { deliver_event(run, std::move(event), step_name); });
}

void report_step_failure(RunShared& run, const tracing::Span& span, const std::string& step_name,
                         std::string_view record_message, const std::string& error_text, std::uint64_t duration_ms,
                         WorkflowError failure) {
  span.record("otel.status_code", "ERROR");
  if (run.auto_publish_events) {
    publish_lifecycle(run.context, "step_failed", step_name, std::nullopt, duration_ms, error_text);
  }
  PLOVEN_ENGINE_EVENT_IN(span, trace::Level::Error, record_message, {"step", step_name}, {"error", error_text});
  // Comes last because the loop ends the run on receiving it, which aborts running step tasks and
  // closes the stream; the event and record above must be out by then.
  deliver_failure(run, std::move(failure));
}

namespace {

/// The invocation context of a plain step: the run's context with the step's own retry scope.
Context plain_step_context(const Context& run_context, const StepRegistration& step) {
  // Works on a copy, since the run's context is shared by its steps and must keep its own retry
  // scopes.
  Context context = run_context;
  context.retry_stack().step = step.retry_config;
  return context;
}

/// The invocation's span under the run's span; disabled (and free) when tracing does not want it.
tracing::Span open_step_span(const RunShared& run, const char* name, const std::string& step_name,
                             std::string_view event_type, std::vector<tracing::Field> extra = {}) {
  if (!trace::enabled(trace::Level::Info)) return tracing::Span();
  // Must stay in scope until Span::open returns, or the new span would not be opened under the
  // run's span.
  auto entered = run.run_span.enter();  // the run's span is the parent
  std::vector<tracing::Field> fields{{"step_name", step_name}, {"event_type", event_type}};
  for (tracing::Field& field : extra) fields.push_back(std::move(field));
  return tracing::Span::open(trace::Level::Info, trace::TARGET, name, std::move(fields));
}

/// The span a child-run step kind opens, with the kind's own fields.
tracing::Span child_step_span(const RunShared& run, const SubWorkflowStep& step, std::string_view event_type) {
  return open_step_span(run, "workflow.subworkflow", step.name, event_type);
}
tracing::Span child_step_span(const RunShared& run, const SubPipelineStep& step, std::string_view event_type) {
  return open_step_span(run, "workflow.subpipeline", step.name, event_type);
}
tracing::Span child_step_span(const RunShared& run, const ParallelSubWorkflowsStep& step, std::string_view event_type) {
  // Repeats the check in open_step_span so that the extra fields are not built when tracing is
  // off.
  if (!trace::enabled(trace::Level::Info)) return tracing::Span();
  return open_step_span(run, "workflow.parallel_subworkflows", step.name, event_type,
                        {{"join_strategy", join_strategy_name(step.join_strategy)},
                         {"branch_count", static_cast<std::uint64_t>(step.branches.size())}});
}

// These overloads let the dispatch_one template choose the executor from the step's type.
rt::Task<void> child_executor(Invocation<SubWorkflowStep> inv) { return run_subworkflow_step(std::move(inv)); }
rt::Task<void> child_executor(Invocation<ParallelSubWorkflowsStep> inv) {
  return run_parallel_subworkflows(std::move(inv));
}
rt::Task<void> child_executor(Invocation<SubPipelineStep> inv) { return run_subpipeline_step(std::move(inv)); }

void dispatch_one(const StepRegistration& step, EventPtr event, const std::shared_ptr<RunShared>& run,
                  rt::TaskSet<void>& step_tasks) {
  // Read before the event is moved away; the name is interned, so the view stays valid without the
  // event.
  const std::string_view event_type = event->event_type();
  // Raised before the spawn: a task that finished first would otherwise take the unsigned count
  // below 0.
  run->in_flight.fetch_add(1, std::memory_order_relaxed);
  StepInvocation invocation{run, &step, std::move(event), event_type, plain_step_context(run->context, step),
                            open_step_span(*run, "workflow.step", step.name, event_type)};
  step_tasks.spawn(run_step(std::move(invocation)));
}

/// A child-run step: its work runs inside its span (the executor enters it), so the records of its
/// attempts lie within it.
template <class Step>
void dispatch_one(const Step& step, EventPtr event, const std::shared_ptr<RunShared>& run,
                  rt::TaskSet<void>& step_tasks) {
  const std::string_view event_type = event->event_type();
  run->in_flight.fetch_add(1, std::memory_order_relaxed);
  tracing::Span span = child_step_span(*run, step, event_type);
  // The context goes in unchanged, unlike a plain step's; the child-run retry functions pass the
  // step's retry_config to the policy lookup themselves.
  Invocation<Step> invocation{run, &step, std::move(event), event_type, run->context, std::move(span)};
  step_tasks.spawn(child_executor(std::move(invocation)));
}

}  // namespace

void dispatch_step(const std::vector<const StepKind*>& steps, EventPtr event, const std::shared_ptr<RunShared>& run,
                   rt::TaskSet<void>& step_tasks) {
  // With three steps, the first two get clones and the third the original; with none, the event is
  // simply dropped.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Every invocation owns its event; the last one takes the loop's, which the loop would drop anyway.
    EventPtr own = i + 1 == steps.size() ? std::move(event) : event->clone_boxed();
    // A StepRegistration selects the non-template dispatch_one, the child-run kinds the template.
    std::visit([&](const auto& step) { dispatch_one(step, std::move(own), run, step_tasks); }, *steps[i]);
  }
}

}  // namespace ploven::engine
