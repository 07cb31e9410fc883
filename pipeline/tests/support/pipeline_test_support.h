#pragma once
// Helpers for the pipeline engine's tests: one-step workflows with chosen behaviour, running a pipeline
// to its outcome, and the tracing records of the pipeline target (captured anew for each test).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/state/context.h"
#include "engine/definition/workflow.h"
#include "pipeline/pipeline.h"
#include "platform/runtime/runtime.h"
#include "platform/tracing/testing.h"

namespace ploven::pipeline::testing {

using codec::Json;
using namespace std::chrono_literals;

/// Runs `task` to completion on the shared runtime.
template <class T>
T run(rt::Task<T> task) {
  return rt::block_on(std::move(task));
}

/// The records traced under "ploven_pipeline::pipeline" (trace level and above) since the running test
/// started.
tracing::Capture& trace_capture();
/// The captured events whose message is `message` and whose field `field` is the string `value`.
std::size_t count_events(std::string_view message, std::string_view field = {}, std::string_view value = {});

/// An integer JSON value as a signed number (0 for anything else).
std::int64_t as_int(const Json& value);

/// A step body: the run's input in, the StopEvent's result out; may throw to fail the run.
using Body = std::function<rt::Task<Json>(Json input, engine::Context context)>;

/// A workflow of one step that answers the StartEvent with a StopEvent carrying the body's result.
engine::Workflow workflow(std::string name, Body body);
/// The input, unchanged.
engine::Workflow echo(std::string name = "echo");
/// The input number plus `n`.
engine::Workflow add(std::string name, std::int64_t n);
/// Always `result`.
engine::Workflow constant(std::string name, Json result);
/// Publishes one UsageEvent with `usage` and `cost`, then answers `result`.
engine::Workflow spends(std::string name, engine::TokenUsage usage, std::optional<double> cost, Json result);

/// Counts how many of its runs started and how many were stopped before finishing (their step's work
/// destroyed unfinished). Shared by the workflows that report to it.
struct RunProbe {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> dropped{0};
};
/// Counts a started run on `probe`, and a dropped one when destroyed before `finish`.
class RunGuard {
 public:
  explicit RunGuard(std::shared_ptr<RunProbe> probe) : probe_(std::move(probe)) { ++probe_->started; }
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard() {
    if (!finished_) ++probe_->dropped;
  }
  void finish() {
    finished_ = true;
    ++probe_->finished;
  }

 private:
  std::shared_ptr<RunProbe> probe_;
  bool finished_ = false;
};

/// Sleeps `delay`, then answers `result`; reports to `probe`.
engine::Workflow slow(std::string name, std::chrono::milliseconds delay, Json result, std::shared_ptr<RunProbe> probe);
/// Waits until `probe` has seen a run start, then answers `result`, or fails with `failure` when given
/// (orders a test's branches: this one ends only once the other is surely running).
engine::Workflow once_started(std::string name, std::shared_ptr<RunProbe> probe, Json result,
                              std::optional<std::string> failure = std::nullopt);
/// Completes once `probe` has seen a run start.
rt::Task<void> wait_started(std::shared_ptr<RunProbe> probe);
/// Fails with a step error whose text contains `message`.
engine::Workflow failing(std::string name, std::string message);

/// Starts `pipeline` and waits for its outcome; throws its PipelineError.
PipelineResult run_to_end(const std::shared_ptr<const Pipeline>& pipeline, Json input = Json(Json::Object{}));
/// The PipelineError of a run that must fail.
PipelineError failure_of(const std::shared_ptr<const Pipeline>& pipeline, Json input = Json(Json::Object{}));

/// A stage callback that yields `value` at once.
InputMapper map_to(Json value);
StageCondition when(bool value);

/// Holds back the stage it makes until it is opened, so a test can subscribe to a run's events before
/// anything of interest is published. Shared by the stage's condition.
class Gate {
 public:
  Gate();
  /// A stage that waits for the gate, then passes its input on.
  Stage stage(std::string name = "gate") const;
  void open() const;

 private:
  std::shared_ptr<engine::MpscSender<bool>> sender_;
  std::shared_ptr<engine::MpscReceiver<bool>> receiver_;
};

/// What a run gave: its outcome and every event a subscriber saw, from before the gate opened to the end.
struct Observed {
  std::optional<PipelineResult> result;
  std::optional<PipelineError> error;
  std::vector<PipelineEventPtr> events;
};
/// Starts `pipeline` (whose first stage waits for `gate`), subscribes, opens the gate and collects.
Observed observe(const std::shared_ptr<const Pipeline>& pipeline, const Gate& gate, Json input = Json());

/// Polls `condition` every millisecond until it holds or `limit` passes; true when it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s);

}  // namespace ploven::pipeline::testing
