/*
 * Hands one event to each step of a list as a separate task, and provides the helpers for
 * reporting back to the run. Dispatching counts the invocation in `in_flight`, gives it its own
 * event, context and span, and spawns run_step on the caller's task set. Output events go to the
 * queue, errors to the completion channel, and lifecycle and progress events to the stream.
 * finish_invocation takes the count back down and signals `steps_idle` when it reaches zero.
 */
#include "engine/dispatch.h"

#include <limits>

#include "engine/lifecycle_event.h"
#include "engine/progress_event.h"

namespace ploven::engine {

using codec::Json;

// Rounds down, so 1.9 ms gives 1. A start time in the future gives 0 instead of wrapping to a huge
// unsigned number.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) noexcept {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void publish_lifecycle(const Context& context, std::string_view kind, std::optional<std::string_view> step_name,
                       std::optional<std::string_view> event_type, std::optional<std::uint64_t> duration_ms,
                       std::optional<std::string_view> error) {
  context.write_event_to_stream(std::make_shared<const LifecycleEvent>(kind, step_name, event_type, duration_ms, error));
}

void publish_step_progress(RunShared& run, std::string_view step_name) {
  // fetch_add returns the old value, so the first call publishes 1. Concurrent calls take
  // different numbers but may reach the stream in either order.
  const std::uint32_t before = run.progress.fetch_add(1, std::memory_order_relaxed);
  // The counter wraps; the published number saturates.
  const std::uint32_t current = before == std::numeric_limits<std::uint32_t>::max() ? before : before + 1;
  run.context.write_event_to_stream(std::make_shared<const ProgressEvent>(
      ProgressKind::Workflow, current, std::nullopt, std::nullopt, std::string(step_name), run.run_id));
}

void deliver_event(const RunShared& run, EventPtr event, std::string source_step) {
  run.queue.send(EventEnvelope::wrap(std::move(event), std::move(source_step)));
}

// The error bypasses the event queue, so it does not wait behind queued events.
void deliver_failure(const RunShared& run, WorkflowError error) { run.completion.send(RunOutcome(std::move(error))); }

void finish_invocation(RunShared& run) noexcept {
  // The old value 1 marks the last invocation: with three in flight the calls see 3, 2 and 1, and
  // only the third notifies. Call it exactly once for each increment in dispatch_one.
  if (run.in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1) run.steps_idle.notify_one();
}

namespace {

/// The invocation context of a plain step: the run's context with the step's own retry scope.
Context plain_step_context(const Context& run_context, const StepRegistration& step) {
  // Works on a copy: other retry scopes come along from the run's context, and a null retry_config
  // replaces the step scope too.
  Context context = run_context;
  context.retry_stack().step = step.retry_config;
  return context;
}

tracing::Span open_step_span(const RunShared& run, const char* name, const std::string& step_name,
                             std::string_view event_type) {
  if (!trace::enabled(trace::Level::Info)) return tracing::Span();
  // The guard must stay alive until Span::open has returned, or the new span would miss its
  // parent.
  auto entered = run.run_span.enter();  // the run's span is the parent
  return tracing::Span::open(trace::Level::Info, trace::TARGET, name,
                             {{"step_name", step_name}, {"event_type", event_type}});
}

void dispatch_one(const StepRegistration& step, EventPtr event, const std::shared_ptr<RunShared>& run,
                  rt::TaskSet<void>& step_tasks) {
  // Read first, because `event` is null once moved into the invocation.
  const std::string_view event_type = event->event_type();
  // Counted before the spawn; otherwise a quick task could finish and decrement before it was ever
  // counted.
  run->in_flight.fetch_add(1, std::memory_order_relaxed);
  // Keeps the step's address, not a copy, so the step list must outlive the invocation; the shared
  // pointer keeps the run alive.
  StepInvocation invocation{run, &step, std::move(event), event_type, plain_step_context(run->context, step),
                            open_step_span(*run, "workflow.step", step.name, event_type)};
  step_tasks.spawn(run_step(std::move(invocation)));
}

}  // namespace

void dispatch_step(const std::vector<StepKind>& steps, EventPtr event, const std::shared_ptr<RunShared>& run,
                   rt::TaskSet<void>& step_tasks) {
  // For three steps the first two get clones and the third the original, so the move comes after
  // the last clone. An empty list spawns nothing.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Every invocation owns its event; the last one takes the loop's, which the loop would drop anyway.
    EventPtr own = i + 1 == steps.size() ? std::move(event) : event->clone_boxed();
    std::visit([&](const auto& step) { dispatch_one(step, std::move(own), run, step_tasks); }, steps[i]);
  }
}

}  // namespace ploven::engine
