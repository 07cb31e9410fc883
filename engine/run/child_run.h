#pragma once
// Child runs of a parent workflow's steps: one sub-workflow run or one sub-executable call per attempt,
// under the child-run retry policy, and the fan-out and join of parallel sub-workflow branches. A child
// never outlives the attempt that started it: when the parent gives up on it (time limit, next
// attempt, the parent step aborted or ended), the child run is aborted with its steps.

#include <vector>

#include "engine/state/context.h"
#include "engine/events/events.h"
#include "engine/definition/step.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace ploven::engine {

/// Aborts a child run's task when dropped: the run's loop stops at its next suspension, taking its
/// running steps (and their own children) with it. Aborting a run that has ended does nothing.
/// Move-only; one owner.
class ChildRunGuard {
 public:
  explicit ChildRunGuard(rt::AbortHandle run) noexcept : run_(std::move(run)) {}
  ChildRunGuard(ChildRunGuard&&) noexcept = default;
  ChildRunGuard& operator=(ChildRunGuard&&) = delete;
  ChildRunGuard(const ChildRunGuard&) = delete;
  ChildRunGuard& operator=(const ChildRunGuard&) = delete;
  ~ChildRunGuard() { run_.abort(); }

 private:
  rt::AbortHandle run_;
};

/// Runs `step`'s child workflow for `event`, one new child run per attempt, under the retry policy of
/// the step or of `parent`'s scopes; yields the mapped output event, or throws the last attempt's
/// WorkflowError. Borrows its arguments until the Task ends.
rt::Task<EventPtr> run_subworkflow_with_retry(const SubWorkflowStep& step, const EngineEvent& event,
                                              const Context& parent);

/// Calls `step`'s executable with the mapped input and a handle of `parent`, once per attempt, under the
/// same retry policy; yields the mapped output event or throws the last attempt's WorkflowError.
rt::Task<EventPtr> run_subpipeline_with_retry(const SubPipelineStep& step, const EngineEvent& event,
                                              const Context& parent);

/// Runs every branch of `step` at once, each as its own task with its own copies, and joins them under
/// the step's join strategy: the output events (WaitAll: all, in branch order; FirstCompletes: the
/// winner's), or throws the join's WorkflowError. Branches still running when it ends are aborted.
rt::Task<std::vector<EventPtr>> join_parallel_subworkflows(const ParallelSubWorkflowsStep& step,
                                                           const EngineEvent& event, const Context& parent);

}  // namespace ploven::engine
