/*
 * Turns the Python description of a workflow into engine objects for a single run.
 * `build_engine_workflow` walks the four step lists, makes an engine step of each entry and passes
 * them on with the limits and settings. Plain steps go through `build_step_registrations`, which
 * reads the wrapper's values at that moment and shares one set of session context variables
 * between them.
 */
#include "python/workflow/compile.h"

#include <cmath>
#include <limits>

#include "python/bind/error.h"
#include "python/workflow/step.h"
#include "python/workflow/subpipeline.h"
#include "python/workflow/subworkflow.h"

namespace ploven::py {

std::chrono::nanoseconds seconds_to_duration(double seconds, const char* what) {
  const double nanoseconds = std::round(seconds * 1e9);
  // The upper bound rounds to 2^63 as a double, so `>=` is needed: that value itself would
  // overflow the cast below. For example, 0.5 gives 500,000,000 nanoseconds, while 1e10 seconds
  // gives 1e19 and is refused. NaN fails the finite test.
  if (!std::isfinite(seconds) || seconds < 0 ||
      nanoseconds >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    PyErr_Format(PyExc_ValueError, "%s must be a finite, non-negative number of seconds, not %R", what,
                 Ref::steal(PyFloat_FromDouble(seconds)).get());
    throw_python_error();
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
}

std::chrono::nanoseconds extract_duration(PyObject* value, ArgName where) {
  return seconds_to_duration(extract_seconds(value, where), where.name);
}

engine::StepRegistration build_step_registrations(PyObject* wrapper, const Locals& locals,
                                                  std::shared_ptr<SessionContextVars> session_context_vars) {
  // Only for a caller that compiles a single step; a whole workflow passes its own, so that its
  // steps share them.
  if (!session_context_vars) session_context_vars = std::make_shared<SessionContextVars>(locals);
  Instance<StepWrapper>& instance = *as_step_wrapper(wrapper);
  BorrowFlag::Guard reading(instance.borrow, false);
  const StepWrapper& step = *instance.value;
  // Views into the wrapper's strings, valid only while the wrapper is unchanged; the reading guard
  // holds until `make` has returned.
  const std::vector<std::string_view> accepts(step.accepts.begin(), step.accepts.end());
  const std::vector<std::string_view> emits(step.emits.begin(), step.emits.end());
  auto function = std::make_shared<const StepFunction>(StepFunction{step.name, to_python(std::string_view(step.name)),
                                                                    step.func.clone(), locals, step.is_async,
                                                                    std::move(session_context_vars)});
  return engine::StepRegistration::make(step.name, accepts, emits,
                                        std::make_shared<const PythonStepHandler>(std::move(function)),
                                        step.max_concurrency);
}

engine::Workflow build_engine_workflow(const PyWorkflow& workflow, const Locals& locals) {
  std::vector<engine::StepKind> steps;
  steps.reserve(workflow.steps.size() + workflow.subworkflow_steps.size() + workflow.parallel_steps.size() +
                workflow.subpipeline_steps.size());
  auto session_context_vars = std::make_shared<SessionContextVars>(locals);
  for (const Ref& wrapper : workflow.steps) {
    engine::StepRegistration registration = build_step_registrations(wrapper.get(), locals, session_context_vars);
    // A limit already on the registration wins, and the workflow's value only fills a gap.
    if (!registration.timeout && workflow.step_timeout) registration.timeout = workflow.step_timeout;
    steps.emplace_back(std::move(registration));
  }
  // Routing keeps this order within an event type: plain steps, then sub-workflow, parallel and
  // sub-pipeline steps. The workflow's step timeout bounds plain steps only.
  for (const Ref& step : workflow.subworkflow_steps) steps.emplace_back(compile_subworkflow_step(step.get(), locals));
  for (const Ref& step : workflow.parallel_steps) {
    steps.emplace_back(compile_parallel_subworkflows_step(step.get(), locals));
  }
  for (const Ref& step : workflow.subpipeline_steps) steps.emplace_back(subpipeline_step_entry(step.get(), locals));
  std::optional<std::chrono::nanoseconds> timeout = engine::kDefaultRunTimeout;
  // Here an unusable run timeout raises its ValueError. With no value set, the engine's default
  // stays in place.
  if (workflow.timeout) timeout = seconds_to_duration(*workflow.timeout, "timeout");
  engine::WorkflowOptions options;
  options.retry_config = workflow.retry_config;
  options.auto_publish_events = workflow.auto_publish_events;
  options.session_pause_policy = workflow.session_pause_policy;
  return engine::Workflow::create(workflow.name, std::move(steps), timeout, std::move(options));
}

}  // namespace ploven::py
