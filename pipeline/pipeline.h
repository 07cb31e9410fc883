#pragma once
// Pipeline: the definition of a chain of stages over workflows — its name, its stages in order, the
// per-stage and total time limits, the persistence callbacks called after every finished stage, and
// the other settings — and the ways to run it: a fresh start, a resume from a snapshot, and as the
// child of a workflow's sub-pipeline step (a SubExecutable).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/run/channels.h"
#include "engine/run/retry.h"
#include "engine/definition/sub_executable.h"
#include "pipeline/handler.h"
#include "pipeline/records.h"
#include "pipeline/stage.h"
#include "platform/codec/json.h"
#include "platform/runtime/task.h"

namespace ploven::pipeline {

/// Receives the snapshot taken after a finished stage; throw to report a failure (a PipelineError
/// passes unchanged, anything else becomes PersistFailed with its text). A failure is logged and fails
/// that stage ("stage 'a' failed: persist callback failed: ...").
using PersistCallback = std::function<rt::Task<void>(PipelineSnapshot snapshot)>;
/// Receives that snapshot as compact JSON text; same failure rules.
using PersistJsonCallback = std::function<rt::Task<void>(std::string snapshot_json)>;

/// The settings of a pipeline; all absent by default. A plain value.
struct PipelineOptions {
  std::optional<std::chrono::nanoseconds> timeout_per_stage;  // bounds each stage workflow run
  std::optional<std::chrono::nanoseconds> total_timeout;      // bounds a run's whole stage sequence
  PersistCallback on_persist;
  PersistJsonCallback on_persist_json;
  /// When present, the run's progress events and its stage workflows' events are also queued here.
  std::optional<engine::EventQueueSender> event_queue;
  /// Stored and logged at run start; no stage run uses it.
  engine::RetryConfigRef retry_config;
};

/// An immutable pipeline definition, always held by shared_ptr (so runs, and workflows that embed it as
/// a sub-pipeline, share it). Any number of runs may start from it concurrently, from any thread.
class Pipeline final : public engine::SubExecutable, public std::enable_shared_from_this<Pipeline> {
  struct Passkey {};

 public:
  static std::shared_ptr<const Pipeline> create(std::string name, std::vector<StageKind> stages,
                                                PipelineOptions options = {});
  Pipeline(Passkey, std::string name, std::vector<StageKind> stages, PipelineOptions options);

  const std::string& name() const noexcept { return name_; }
  const std::vector<StageKind>& stages() const noexcept { return stages_; }
  const PipelineOptions& options() const noexcept { return options_; }

  /// Refuses, with PipelineError (ValidationFailed), a pipeline without stages ("pipeline must have at
  /// least one stage") and two top-level stages of one name ("duplicate stage name: 'x'"); branch names
  /// and a loop's inner stage are not compared.
  void validate() const;

  /// Starts a fresh run (new run id, new session-reference registry, first stage) and returns its handler
  /// at once. Must be called inside a task runtime.
  PipelineHandler start(codec::Json input) const;
  /// Checks `snapshot` against this pipeline and continues its run: same run id, input, completed stages
  /// and shared state, from the start of the stage it names. Throws PipelineError (ValidationFailed).
  PipelineHandler resume(PipelineSnapshot snapshot) const;

  /// "Pipeline { name: \"n\", stage_count: 2, timeout_per_stage: None, total_timeout: Some(30s),
  /// retry_config: false, .. }".
  std::string debug_description() const override;
  /// Runs a fresh copy to completion with `input` and yields its final output; a pipeline failure is
  /// thrown as a WorkflowError with the pipeline error's text. The context is not used. Dropping the
  /// task before it completes aborts the run.
  rt::Task<codec::Json> execute(codec::Json input, engine::Context context) const override;

 private:
  static rt::Task<codec::Json> run_child(std::shared_ptr<const Pipeline> pipeline, codec::Json input);

  std::string name_;
  std::vector<StageKind> stages_;
  PipelineOptions options_;
};

/// Checks `snapshot` against `pipeline` before a resume. Throws PipelineError (ValidationFailed).
void check_snapshot_against(const Pipeline& pipeline, const PipelineSnapshot& snapshot);

}  // namespace ploven::pipeline
