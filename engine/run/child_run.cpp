// One attempt of a child-run step, and the retry loop around it: a sub-workflow attempt starts a new
// run of the child workflow and waits for its terminal event; a sub-pipeline attempt calls the
// executable with the parent's context. Either is bounded by the step's timeout.

#include "engine/run/child_run.h"

#include <optional>
#include <utility>

#include "engine/run/dispatch.h"
#include "engine/core/error.h"
#include "engine/run/retry_loop.h"
#include "engine/definition/sub_executable.h"
#include "engine/definition/workflow.h"
#include "platform/runtime/time.h"

namespace ploven::engine {

using codec::Json;

namespace {

/// Awaits `work`, bounded by `limit` when there is one: the value, or StepTimeout for `step_name` when the
/// limit passes first (`work` is then destroyed where it waits). The value wins a tie.
template <class T>
rt::Task<T> within_limit(rt::Task<T> work, const std::optional<std::chrono::nanoseconds>& limit,
                         const std::string& step_name) {
  if (!limit || !representable_deadline(*limit)) co_return co_await std::move(work);
  std::optional<T> value = co_await rt::timeout(*limit, std::move(work));
  if (!value) throw WorkflowError::step_timeout(step_name, whole_ms(*limit));
  co_return std::move(*value);
}

/// What a child run's terminal event gives the output mapper: a StopEvent's result, else the event's
/// JSON form.
Json child_result_value(const EngineEvent& terminal) {
  if (const auto* stop = event_cast<StopEvent>(terminal)) return stop->result;
  return terminal.to_json();
}

/// One child run: a fresh run of the child workflow (its own context, registry and stream), whose result
/// is mapped to the parent's output event. The child is aborted if this attempt ends without it.
rt::Task<EventPtr> subworkflow_attempt(const SubWorkflowStep& step, const EngineEvent& event) {
  Json input = (*step.input_mapper)(event);
  WorkflowHandler handler = co_await step.workflow->start(std::move(input));
  const ChildRunGuard child(handler.run_task_abort_handle());
  WorkflowResult result = co_await within_limit(std::move(handler).result(), step.timeout, step.name);
  co_return (*step.output_mapper)(child_result_value(*result.event));
}

/// One call of the executable with the parent's context. Dropping the call is all that stops it.
rt::Task<EventPtr> subpipeline_attempt(const SubPipelineStep& step, const EngineEvent& event, const Context& parent) {
  Json input = (*step.input_mapper)(event);
  Json result = co_await within_limit(step.executable->execute(std::move(input), parent), step.timeout, step.name);
  co_return (*step.output_mapper)(std::move(result));
}

}  // namespace

rt::Task<EventPtr> run_subworkflow_with_retry(const SubWorkflowStep& step, const EngineEvent& event,
                                              const Context& parent) {
  auto attempt = [&step, &event] { return subworkflow_attempt(step, event); };
  co_return co_await run_with_retry(resolve_child_retry_policy(step.retry_config, parent.retry_stack()),
                                    std::move(attempt), step.name, "sub-workflow");
}

rt::Task<EventPtr> run_subpipeline_with_retry(const SubPipelineStep& step, const EngineEvent& event,
                                              const Context& parent) {
  auto attempt = [&step, &event, &parent] { return subpipeline_attempt(step, event, parent); };
  co_return co_await run_with_retry(resolve_child_retry_policy(step.retry_config, parent.retry_stack()),
                                    std::move(attempt), step.name, "sub-pipeline");
}

}  // namespace ploven::engine
