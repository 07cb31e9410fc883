// A parallel stage: every branch is launched before any outcome is looked at; WaitAll collects each
// branch's output under its name, FirstCompletes lets the first branch to finish decide and aborts the
// others. Branch events carry the branch name.

#include <utility>
#include <vector>

#include "engine/core/error.h"
#include "pipeline/stage_run.h"
#include "platform/runtime/runtime.h"

namespace ploven::pipeline {

using codec::Json;
using namespace std::chrono_literals;

namespace {

/// How long each branch's forwarder may still take once the stage's outcome is known.
constexpr std::chrono::nanoseconds WAIT_ALL_DRAIN = 3s;
constexpr std::chrono::nanoseconds FIRST_COMPLETES_DRAIN = 50ms;

/// One branch's outcome, with its position in launch order.
struct BranchOutcome {
  std::size_t index;
  std::string branch_name;
  engine::RunOutcome outcome;
};

rt::Task<BranchOutcome> await_branch_result(std::size_t index, std::string branch_name,
                                            std::optional<std::chrono::nanoseconds> limit,
                                            SharedWorkflowHandler handler, engine::ResultReceiver result) {
  rt::Task<engine::RunOutcome> waiting = await_stage_workflow(std::move(result), std::move(handler), limit);
  engine::RunOutcome outcome = co_await std::move(waiting);
  co_return BranchOutcome{index, std::move(branch_name), std::move(outcome)};
}

/// The branches of one stage run: launched workflows, in launch order, and their waiters.
class BranchSet {
 public:
  BranchSet(const ParallelStage& stage, StageEnv env) : stage_(stage), env_(std::move(env)) {}

  /// Starts every branch whose condition allows it; the first failure ends the launch (the branches
  /// started so far are abandoned with the stage).
  rt::Task<std::optional<PipelineError>> launch_all();
  /// WaitAll: every branch's output under its name, or the first failure.
  rt::Task<StageOutcome> join_all();
  /// FirstCompletes: the first branch to finish decides.
  rt::Task<StageOutcome> join_first();

 private:
  std::string joined_name(const std::string& branch_name) const { return stage_.name + "::" + branch_name; }
  PipelineError branch_failed(BranchOutcome& branch) const;
  /// A waiter that ended without its outcome (it cannot fail on its own, but an abort would do it).
  PipelineError waiter_failed(rt::JoinResult<BranchOutcome>& joined) const;
  /// Waits for the forwarders in launch order, each up to `limit`; the usage of the branches whose
  /// events were all passed on.
  rt::Task<StageCompleted> drain(std::chrono::nanoseconds limit);

  const ParallelStage& stage_;
  StageEnv env_;
  std::vector<LaunchedWorkflow> launched_;
  rt::TaskSet<BranchOutcome> waiters_;
};

rt::Task<std::optional<PipelineError>> BranchSet::launch_all() {
  const PipelineState& state = *env_.state;
  for (const Stage& branch : stage_.branches) {
    std::optional<Json> input;
    try {
      if (branch.condition && !co_await branch.condition(state)) continue;  // left out silently
      if (branch.input_mapper) {
        input = co_await branch.input_mapper(state);
      } else {
        input = state.last_result();
      }
    } catch (...) {
      co_return current_exception_as_stage_failure(joined_name(branch.name));
    }
    std::optional<engine::WorkflowHandler> started;
    try {
      rt::Task<engine::WorkflowHandler> starting = branch.workflow.start(std::move(*input), env_.session_refs);
      started.emplace(co_await std::move(starting));
    } catch (...) {
      co_return PipelineError::stage_failed(joined_name(branch.name), std::current_exception());
    }
    LaunchedWorkflow run = launch_stage_workflow(std::move(*started), stage_.name, branch.name, env_);
    waiters_.spawn(await_branch_result(launched_.size(), branch.name, env_.stage_timeout, run.handler,
                                       std::move(run.result)));
    launched_.push_back(std::move(run));
  }
  co_return std::nullopt;
}

PipelineError BranchSet::branch_failed(BranchOutcome& branch) const {
  auto& error = std::get<engine::WorkflowError>(branch.outcome);
  return PipelineError::stage_failed(joined_name(branch.branch_name), std::make_exception_ptr(std::move(error)));
}

PipelineError BranchSet::waiter_failed(rt::JoinResult<BranchOutcome>& joined) const {
  std::exception_ptr cause = joined.error();
  if (!cause) cause = std::make_exception_ptr(rt::Cancelled());
  return PipelineError::stage_failed(stage_.name, cause);
}

rt::Task<StageCompleted> BranchSet::drain(std::chrono::nanoseconds limit) {
  StageCompleted totals;
  for (LaunchedWorkflow& run : launched_) {
    if (co_await finish_within(run.forwarder, limit) != TaskEnd::Returned) continue;
    totals.usage += run.handler->usage_total();
    totals.cost_usd += run.handler->cost_total_usd();
  }
  co_return totals;
}

rt::Task<StageOutcome> BranchSet::join_all() {
  Json::Object outputs;
  while (auto joined = co_await waiters_.join_next()) {
    if (!joined->ok()) co_return waiter_failed(*joined);
    BranchOutcome branch = joined->get();
    if (std::holds_alternative<engine::WorkflowError>(branch.outcome)) co_return branch_failed(branch);
    outputs.insert_or_assign(branch.branch_name, stage_output(*std::get<engine::EventPtr>(branch.outcome)));
  }
  StageCompleted completed = co_await drain(WAIT_ALL_DRAIN);
  completed.output = Json(std::move(outputs));
  co_return completed;
}

rt::Task<StageOutcome> BranchSet::join_first() {
  std::optional<StageOutcome> decided;
  if (auto joined = co_await waiters_.join_next()) {
    waiters_.abort_all();
    if (!joined->ok()) {
      decided = waiter_failed(*joined);
    } else {
      BranchOutcome branch = joined->get();
      // The others lost: cancel them, so their forwarders can see their end while we drain.
      for (std::size_t i = 0; i < launched_.size(); ++i) {
        if (i != branch.index) abort_workflow(*launched_[i].handler);
      }
      if (std::holds_alternative<engine::WorkflowError>(branch.outcome)) {
        decided = branch_failed(branch);
      } else {
        Json::Object output;
        output.insert_or_assign(branch.branch_name, stage_output(*std::get<engine::EventPtr>(branch.outcome)));
        decided = StageCompleted{Json(std::move(output)), TokenUsage{}, 0.0};
      }
    }
  } else {
    decided = StageCompleted{Json(), TokenUsage{}, 0.0};  // no branch ran
  }
  StageCompleted drained = co_await drain(FIRST_COMPLETES_DRAIN);
  if (auto* completed = std::get_if<StageCompleted>(&*decided)) {
    completed->usage = drained.usage;
    completed->cost_usd = drained.cost_usd;
  }
  co_return std::move(*decided);
}

}  // namespace

rt::Task<StageOutcome> run_parallel_stage(const ParallelStage& stage, StageEnv env) {
  BranchSet branches(stage, std::move(env));
  if (std::optional<PipelineError> failure = co_await branches.launch_all()) co_return std::move(*failure);
  if (stage.join_strategy == JoinStrategy::WaitAll) co_return co_await branches.join_all();
  co_return co_await branches.join_first();
}

}  // namespace ploven::pipeline
