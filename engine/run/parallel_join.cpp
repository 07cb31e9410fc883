// The branches of a parallel sub-workflows step: one task per branch, each running its sub-workflow
// under its own retry policy, joined in completion order under the step's join strategy.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "engine/run/child_run.h"
#include "engine/core/error.h"

namespace ploven::engine {

namespace {

/// What one branch task yields: its name and index, and its output event or its error.
struct BranchResult {
  std::string name;
  std::size_t index = 0;
  std::variant<EventPtr, WorkflowError> outcome;
};

using BranchSet = rt::TaskSet<BranchResult>;

/// One branch task; it owns its copies of the branch, the event and the parent context.
rt::Task<BranchResult> run_branch(SubWorkflowStep branch, EventPtr event, Context parent, std::size_t index) {
  BranchResult result;
  result.index = index;
  try {
    result.outcome = co_await run_subworkflow_with_retry(branch, *event, parent);
  } catch (const WorkflowError& error) {
    result.outcome = error;
  }
  result.name = std::move(branch.name);
  co_return result;
}

/// The join's failure for a branch task that ended without a result.
WorkflowError join_failure(const rt::JoinResult<BranchResult>& finished) {
  const std::string what = finished.cancelled() ? "the branch task was cancelled"
                                                : "the branch task panicked: " + exception_text(finished.error());
  return WorkflowError::context("parallel sub-workflow branch join failed: " + what);
}

/// The failure naming the branch `branch` of step `step_name`.
WorkflowError branch_failure(const std::string& step_name, const std::string& branch, const WorkflowError& error) {
  return WorkflowError::sub_workflow_failed(step_name + "::" + branch, error.what());
}

/// Every branch must succeed; the outputs come back in branch order. The first failure ends the join.
rt::Task<std::vector<EventPtr>> join_wait_all(BranchSet& branches, const ParallelSubWorkflowsStep& step) {
  std::vector<std::pair<std::size_t, EventPtr>> outputs;
  outputs.reserve(step.branches.size());
  while (auto finished = co_await branches.join_next()) {
    if (!finished->ok()) throw join_failure(*finished);
    BranchResult result = finished->get();
    if (auto* error = std::get_if<WorkflowError>(&result.outcome)) {
      throw branch_failure(step.name, result.name, *error);  // the caller drops the remaining branches
    }
    outputs.emplace_back(result.index, std::move(std::get<EventPtr>(result.outcome)));
  }
  std::stable_sort(outputs.begin(), outputs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<EventPtr> events;
  events.reserve(outputs.size());
  for (auto& [index, event] : outputs) events.push_back(std::move(event));
  co_return events;
}

/// The first branch to succeed wins; the step fails only when every branch failed, naming the last.
rt::Task<std::vector<EventPtr>> join_first_completes(BranchSet& branches, const ParallelSubWorkflowsStep& step) {
  std::optional<WorkflowError> last_failure;
  while (auto finished = co_await branches.join_next()) {
    if (!finished->ok()) throw join_failure(*finished);
    BranchResult result = finished->get();
    if (auto* error = std::get_if<WorkflowError>(&result.outcome)) {
      last_failure = branch_failure(step.name, result.name, *error);
      continue;
    }
    std::vector<EventPtr> winner;
    winner.push_back(std::move(std::get<EventPtr>(result.outcome)));
    co_return winner;
  }
  if (last_failure) throw std::move(*last_failure);
  const WorkflowError none = WorkflowError::context("parallel sub-workflow had no branches");
  throw WorkflowError::sub_workflow_failed(step.name + "::", none.what());
}

}  // namespace

rt::Task<std::vector<EventPtr>> join_parallel_subworkflows(const ParallelSubWorkflowsStep& step,
                                                           const EngineEvent& event, const Context& parent) {
  // Dropping the set (at the end of this Task, or when it is dropped) aborts the branches still running,
  // and with them their child runs.
  BranchSet branches;
  for (std::size_t i = 0; i < step.branches.size(); ++i) {
    // Spawned inheriting the step task's locals, so the branches' records lie within the step's span.
    branches.insert(rt::spawn_inheriting(run_branch(step.branches[i], event.clone_boxed(), parent, i)));
  }
  if (step.join_strategy == JoinStrategy::FirstCompletes) co_return co_await join_first_completes(branches, step);
  co_return co_await join_wait_all(branches, step);
}

}  // namespace ploven::engine
