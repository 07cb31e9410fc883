#pragma once
// The stages of a pipeline: a sequential Stage runs one workflow; a ParallelStage runs branches at once
// and joins them by a JoinStrategy; a LoopStage re-runs an inner stage until its predicate stops it.
// Their callbacks are asynchronous and may fail: a callback that throws fails its stage with the
// exception's text.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/definition/step.h"
#include "engine/definition/workflow.h"
#include "pipeline/state.h"
#include "platform/codec/json.h"
#include "platform/runtime/task.h"

namespace ploven::pipeline {

/// Computes a stage's workflow input from the state. The state is valid until the task completes.
using InputMapper = std::function<rt::Task<codec::Json>(const PipelineState& state)>;
/// Decides whether a stage runs (false: it is skipped).
using StageCondition = std::function<rt::Task<bool>(const PipelineState& state)>;
/// Called with the state and a copy of a sequential stage's output once it completed; throw to fail the
/// stage (a PipelineError passes unchanged).
using OutputCallback = std::function<void(const PipelineState& state, const codec::Json& output)>;

/// A loop predicate's verdict after a round. A plain value.
class LoopDecision {
 public:
  enum class Kind : std::uint8_t { Continue, Done, Abort };

  /// Run another round (within the loop's cap).
  static LoopDecision cont() { return LoopDecision(Kind::Continue, {}); }
  /// Stop; the loop stage succeeds.
  static LoopDecision done() { return LoopDecision(Kind::Done, {}); }
  /// Stop; the run fails with "workflow error: {reason}".
  static LoopDecision abort(std::string reason) { return LoopDecision(Kind::Abort, std::move(reason)); }

  Kind kind() const noexcept { return kind_; }
  /// The abort reason (empty for the other kinds).
  const std::string& reason() const noexcept { return reason_; }
  friend bool operator==(const LoopDecision&, const LoopDecision&) = default;

 private:
  LoopDecision(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
  Kind kind_;
  std::string reason_;
};

/// Called after every round with the state and the number of rounds finished (from 1).
using LoopPredicate = std::function<rt::Task<LoopDecision>(const PipelineState& state, std::uint32_t rounds)>;
/// Awaited after every round, before the predicate, with the number of rounds finished before it.
using RoundHook = std::function<rt::Task<void>(std::uint32_t rounds_before, const PipelineState& state)>;

/// How a parallel stage joins its branches: WaitAll (the output maps each branch name to its output) or
/// FirstCompletes (the first branch to finish decides; the others are aborted). The same enumeration
/// as the parallel sub-workflows step's.
using engine::JoinStrategy;

/// A sequential stage: one workflow run. A plain value; copies share the workflow and the callables.
struct Stage {
  std::string name;
  engine::Workflow workflow;
  InputMapper input_mapper = {};  // empty: the state's last result is the input
  StageCondition condition = {};  // empty: the stage always runs
  OutputCallback on_output = {};  // empty: none
};

/// Branches that run at once, joined by `join_strategy`. A plain value.
struct ParallelStage {
  std::string name;
  std::vector<Stage> branches;
  JoinStrategy join_strategy = JoinStrategy::WaitAll;
};

struct LoopStage;

/// One stage of a pipeline.
using StageKind = std::variant<Stage, ParallelStage, LoopStage>;

/// A stage run round after round until `until` stops it or `max_iterations` rounds have run. Copies
/// share the inner stage, which is immutable.
struct LoopStage {
  std::string name;
  std::shared_ptr<const StageKind> inner;  // a Stage or a ParallelStage; a loop here fails the run
  LoopPredicate until = {};
  RoundHook round_hook = {};  // empty: none
  std::uint32_t max_iterations = 0;
};

/// The stage's own name (for a parallel stage its group name).
const std::string& stage_name(const StageKind& stage) noexcept;

}  // namespace ploven::pipeline
