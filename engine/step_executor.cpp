// The plain step executor: one handler call per routed event, limited by the step's semaphore and
// bounded by its timeout, reported through lifecycle events, span fields and delivery.

#include <chrono>
#include <exception>
#include <optional>

#include "engine/dispatch.h"
#include "engine/error.h"
#include "platform/runtime/time.h"

namespace ploven::engine {

namespace {

/// Whole milliseconds of a duration, saturating at the largest unsigned 64-bit value.
std::uint64_t whole_ms(std::chrono::nanoseconds duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

/// A time limit so far away that adding it to now cannot be represented never fires.
bool representable_deadline(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  return timeout <= std::chrono::steady_clock::time_point::max() - now;
}

void report_success(StepInvocation& inv, StepOutput output, std::uint64_t duration_ms) {
  RunShared& run = *inv.run;
  const std::string& name = inv.step->name;
  inv.span.record("otel.status_code", "OK");
  if (run.auto_publish_events) {
    publish_lifecycle(run.context, "step_completed", name, std::nullopt, duration_ms, std::nullopt);
    publish_step_progress(run, name);
  }
  std::move(output).for_each_event([&](EventPtr event) { deliver_event(run, std::move(event), name); });
}

void report_failure(StepInvocation& inv, std::exception_ptr error, std::uint64_t duration_ms) {
  RunShared& run = *inv.run;
  const std::string& name = inv.step->name;
  inv.span.record("otel.status_code", "ERROR");
  const std::string text = exception_text(error);
  if (run.auto_publish_events) publish_lifecycle(run.context, "step_failed", name, std::nullopt, duration_ms, text);
  PLOVEN_ENGINE_EVENT_IN(inv.span, trace::Level::Error, "step failed", {"step", name}, {"error", text});
  deliver_failure(run, WorkflowError::step_failed(name, std::move(error)));
}

}  // namespace

rt::Task<void> run_step(StepInvocation inv) {
  const StepRegistration& step = *inv.step;
  RunShared& run = *inv.run;

  std::optional<rt::Permit> permit;
  if (step.semaphore) {
    permit = co_await step.semaphore->acquire();
    if (!permit) fatal("semaphore closed");
  }
  if (run.auto_publish_events) {
    publish_lifecycle(run.context, "step_started", step.name, inv.event_type, std::nullopt, std::nullopt);
  }
  const auto start = std::chrono::steady_clock::now();
  std::optional<StepOutput> output;
  std::exception_ptr error;
  bool timed_out = false;
  try {
    rt::Task<StepOutput> call = step.handler->call(std::move(inv.event), std::move(inv.context));
    if (step.timeout && representable_deadline(*step.timeout)) {
      // On expiry the handler's Task is destroyed: its work stops at its current suspension point.
      output = co_await rt::timeout(*step.timeout, std::move(call));
      timed_out = !output;
    } else {
      output = co_await std::move(call);
    }
  } catch (...) {
    error = std::current_exception();
  }

  if (timed_out) {
    deliver_failure(run, WorkflowError::step_timeout(step.name, whole_ms(*step.timeout)));
  } else {
    const std::uint64_t duration_ms = elapsed_ms(start);
    inv.span.record("duration_ms", duration_ms);
    if (output) {
      report_success(inv, std::move(*output), duration_ms);
    } else {
      report_failure(inv, std::move(error), duration_ms);
    }
  }
  // The in-flight count falls only after every delivery, and before the permit is returned.
  finish_invocation(run);
  permit.reset();
}

}  // namespace ploven::engine
