// The step executors. A plain step makes one handler call per routed event, limited by the step's
// semaphore and bounded by its timeout. The child-run kinds (sub-workflow, parallel sub-workflows,
// sub-pipeline) share one task body around their work, retried child runs. Every executor reports
// through the same contract: lifecycle events, span fields, delivery, the in-flight count.

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "engine/run/child_run.h"
#include "engine/run/dispatch.h"
#include "engine/core/error.h"
#include "platform/runtime/time.h"
#include "platform/tracing/instrument.h"

namespace ploven::engine {

namespace {

/// An invocation's share of its run's in-flight count, given back however the invocation's task ends:
/// at its end, by a throw, or where its frame is destroyed at a wait. A share never given back kept the
/// run waiting for a step that had gone.
class InFlightShare {
 public:
  explicit InFlightShare(RunShared& run) noexcept : run_(&run) {}
  InFlightShare(const InFlightShare&) = delete;
  InFlightShare& operator=(const InFlightShare&) = delete;
  ~InFlightShare() { give_back(); }
  void give_back() noexcept {
    if (RunShared* run = std::exchange(run_, nullptr)) finish_invocation(*run);
  }

 private:
  RunShared* run_;
};

/// Runs `report`, which builds texts, events and records. Where it throws (the heap ran out), the run
/// fails with what it threw; where even that cannot be sent, the run is left to its time limit.
template <class Report>
void report_or_fail(RunShared& run, Report&& report) noexcept {
  try {
    report();
  } catch (...) {
    try {
      deliver_failure(run, current_exception_as_workflow_error());
    } catch (...) {
    }
  }
}

/// Starts an invocation's work: false when its run was given up (it starts nothing more), or when its
/// "step_started" could not go out (the run fails); else that event goes out when the run publishes
/// lifecycle events.
bool start_invocation(RunShared& run, const std::string& step_name, std::string_view event_type) noexcept {
  if (run.context.steps_stopped()) return false;
  bool started = false;
  report_or_fail(run, [&] {
    if (run.auto_publish_events) {
      publish_lifecycle(run.context, "step_started", step_name, event_type, std::nullopt, std::nullopt);
    }
    started = true;
  });
  return started;
}

/// How a plain step's handler call ended.
struct HandlerOutcome {
  std::optional<StepOutput> output;
  std::exception_ptr error;
  bool timed_out = false;
  bool cancelled = false;
};

/// Delivers what the handler call made, or its failure (nothing when the run was given up meanwhile).
void deliver_handler_outcome(RunShared& run, const tracing::Span& span, const StepRegistration& step,
                             std::chrono::steady_clock::time_point start, HandlerOutcome outcome) {
  if (run.context.steps_stopped()) return;  // the run's caller has moved on: what the step made goes nowhere
  if (outcome.timed_out) {
    deliver_failure(run, WorkflowError::step_timeout(step.name, whole_ms(*step.timeout)));
  } else if (outcome.cancelled) {
    // The handler's work was cancelled from elsewhere (a Python step's task when its asyncio loop
    // shuts down): the run cannot go on, but nothing failed, so nothing is reported as a failure.
    deliver_failure(run, WorkflowError::step_failed(step.name, std::move(outcome.error)));
  } else {
    const std::uint64_t duration_ms = elapsed_ms(start);
    span.record("duration_ms", duration_ms);
    if (outcome.output) {
      report_step_success(run, span, step.name, std::move(*outcome.output), duration_ms);
    } else {
      const std::string text = exception_text(outcome.error);
      report_step_failure(run, span, step.name, "step failed", text, duration_ms,
                          WorkflowError::step_failed(step.name, std::move(outcome.error)));
    }
  }
}

}  // namespace

rt::Task<void> run_step(StepInvocation inv) {
  const StepRegistration& step = *inv.step;
  RunShared& run = *inv.run;

  InFlightShare in_flight(run);
  std::optional<rt::Permit> permit;
  if (step.semaphore) {
    permit = co_await step.semaphore->acquire();
    if (!permit) fatal("semaphore closed");
  }
  // A run given up while this invocation waited for its turn starts nothing more.
  if (!start_invocation(run, step.name, inv.event_type)) co_return;
  const auto start = std::chrono::steady_clock::now();
  HandlerOutcome outcome;
  try {
    rt::Task<StepOutput> call = step.handler->call(std::move(inv.event), std::move(inv.context));
    if (step.timeout && representable_deadline(*step.timeout)) {
      // On expiry the handler's Task is destroyed: its work stops at its current suspension point.
      outcome.output = co_await rt::timeout(*step.timeout, std::move(call));
      outcome.timed_out = !outcome.output;
    } else {
      outcome.output = co_await std::move(call);
    }
  } catch (const rt::Cancelled&) {
    outcome.cancelled = true;
    outcome.error = std::current_exception();
  } catch (...) {
    outcome.error = std::current_exception();
  }
  report_or_fail(run, [&] { deliver_handler_outcome(run, inv.span, step, start, std::move(outcome)); });
  // The in-flight count falls only after every delivery, and before the permit is returned.
  in_flight.give_back();
  permit.reset();
}

namespace {

/// What distinguishes the child-run kinds inside their shared task body: the work and the message of
/// the ERROR record written when it fails.
rt::Task<StepOutput> child_work(const SubWorkflowStep& step, const EngineEvent& event, const Context& context) {
  co_return StepOutput::single(co_await run_subworkflow_with_retry(step, event, context));
}
rt::Task<StepOutput> child_work(const SubPipelineStep& step, const EngineEvent& event, const Context& context) {
  co_return StepOutput::single(co_await run_subpipeline_with_retry(step, event, context));
}
rt::Task<StepOutput> child_work(const ParallelSubWorkflowsStep& step, const EngineEvent& event, const Context& context) {
  co_return StepOutput::multiple(co_await join_parallel_subworkflows(step, event, context));
}

constexpr std::string_view failure_record(const SubWorkflowStep&) { return "sub-workflow step failed"; }
constexpr std::string_view failure_record(const SubPipelineStep&) { return "sub-pipeline step failed"; }
constexpr std::string_view failure_record(const ParallelSubWorkflowsStep&) {
  return "parallel sub-workflows step failed";
}

/// The task body of every child-run kind. Dropped at any wait (the run has ended), it delivers nothing,
/// and the child runs it started are aborted with it.
template <class Step>
rt::Task<void> run_child_step(Invocation<Step> inv) {
  const Step& step = *inv.step;
  RunShared& run = *inv.run;
  const InFlightShare in_flight(run);
  if (!start_invocation(run, step.name, inv.event_type)) co_return;
  const auto start = std::chrono::steady_clock::now();
  std::optional<StepOutput> output;
  std::exception_ptr failure;
  try {
    // The span is entered here, inside the step's own task: a scope that finds no memory for its entry
    // fails the step like any failure of its work. Around the whole task, it dropped the task before it
    // began, and the run waited for a step that never reported.
    output = co_await tracing::instrument(inv.span, child_work(step, *inv.event, inv.context));
  } catch (...) {
    failure = std::current_exception();
  }
  report_or_fail(run, [&] {
    const std::uint64_t duration_ms = elapsed_ms(start);
    inv.span.record("duration_ms", duration_ms);
    if (output) {
      report_step_success(run, inv.span, step.name, std::move(*output), duration_ms);
    } else {
      // The parent sees only the text of the child's error.
      std::string text;
      try {
        std::rethrow_exception(failure);
      } catch (...) {
        text = current_exception_as_workflow_error().what();
      }
      report_step_failure(run, inv.span, step.name, failure_record(step), text, duration_ms,
                          WorkflowError::sub_workflow_failed(step.name, text));
    }
  });
}

}  // namespace

rt::Task<void> run_subworkflow_step(Invocation<SubWorkflowStep> inv) { return run_child_step(std::move(inv)); }
rt::Task<void> run_parallel_subworkflows(Invocation<ParallelSubWorkflowsStep> inv) {
  return run_child_step(std::move(inv));
}
rt::Task<void> run_subpipeline_step(Invocation<SubPipelineStep> inv) { return run_child_step(std::move(inv)); }

}  // namespace ploven::engine
