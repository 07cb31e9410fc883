/*
 * Checks a pipeline definition and turns it into runs. A fresh start and a resume both fill a
 * RunStart and hand it, with shared ownership of the definition, to start_pipeline_run; a resume
 * first compares the snapshot with the stages and then moves its contents over. As a child of a
 * workflow, the definition starts a fresh run, waits for its result and converts pipeline errors
 * into workflow errors. The definition itself is not changed by any of this.
 */
#include "pipeline/pipeline.h"

#include <unordered_set>
#include <utility>

#include "engine/core/debug_text.h"
#include "pipeline/run.h"
#include "platform/codec/duration.h"

namespace ploven::pipeline {

using codec::Json;

std::shared_ptr<const Pipeline> Pipeline::create(std::string name, std::vector<StageKind> stages,
                                                 PipelineOptions options) {
  // Shared ownership from the outset is required: start, resume and execute call shared_from_this,
  // which throws std::bad_weak_ptr on an object that no shared_ptr owns.
  return std::make_shared<const Pipeline>(Passkey{}, std::move(name), std::move(stages), std::move(options));
}

Pipeline::Pipeline(Passkey, std::string name, std::vector<StageKind> stages, PipelineOptions options)
    : name_(std::move(name)), stages_(std::move(stages)), options_(std::move(options)) {}

void Pipeline::validate() const {
  if (stages_.empty()) throw PipelineError::validation_failed("pipeline must have at least one stage");
  // Holds views, not copies, so the names must stay alive and unmoved until the loop ends.
  std::unordered_set<std::string_view> names;
  for (const StageKind& stage : stages_) {
    // The insert doubles as the lookup: with stages a, b, a, the third insert reports that the
    // name is already present and the check throws.
    if (!names.insert(stage_name(stage)).second) {
      throw PipelineError::validation_failed("duplicate stage name: '" + stage_name(stage) + "'");
    }
  }
}

PipelineHandler Pipeline::start(Json input) const {
  RunStart start;
  start.input = std::move(input);
  start.run_id = codec::Uuid::new_v4();
  return start_pipeline_run(shared_from_this(), std::move(start));
}

void check_snapshot_against(const Pipeline& pipeline, const PipelineSnapshot& snapshot) {
  const std::vector<StageKind>& stages = pipeline.stages();
  // An index equal to the stage count is accepted: with 3 stages, 0 to 3 pass and 4 is refused.
  // Index 3 lies past the last stage.
  if (snapshot.current_stage_index > stages.size()) {
    throw PipelineError::validation_failed("snapshot stage index " + std::to_string(snapshot.current_stage_index) +
                                           " exceeds pipeline stage count " + std::to_string(stages.size()));
  }
  if (snapshot.pipeline_name != pipeline.name()) {
    throw PipelineError::validation_failed("snapshot pipeline name '" + snapshot.pipeline_name +
                                           "' does not match this pipeline '" + pipeline.name() + "'");
  }
  // Names are matched by position, so the completed list must be a prefix of the pipeline's
  // stages. For stages a, b, the lists a and a, b pass, b alone fails at position 0, and a, b, c
  // fails at position 2.
  for (std::size_t i = 0; i < snapshot.completed_stages.size(); ++i) {
    const std::string& completed = snapshot.completed_stages[i].name;
    // Must come before the name comparison, which indexes stages with i.
    if (i >= stages.size()) {
      throw PipelineError::validation_failed("completed stage " + std::to_string(i) + " name '" + completed +
                                             "' has no pipeline stage (the pipeline has " +
                                             std::to_string(stages.size()) + " stages)");
    }
    if (completed != stage_name(stages[i])) {
      throw PipelineError::validation_failed("completed stage " + std::to_string(i) + " name '" + completed +
                                             "' does not match pipeline stage '" + stage_name(stages[i]) + "'");
    }
  }
}

PipelineHandler Pipeline::resume(PipelineSnapshot snapshot) const {
  // Has to run before the moves below, which empty the snapshot's fields. A refused snapshot
  // throws here, before any run is started.
  check_snapshot_against(*this, snapshot);
  RunStart start;
  start.input = std::move(snapshot.input);
  start.run_id = snapshot.run_id;
  // The cast cannot lose bits, since the check has bounded the index by the stage count.
  start.first_stage_index = static_cast<std::size_t>(snapshot.current_stage_index);
  start.completed = std::move(snapshot.completed_stages);
  start.shared_state = std::move(snapshot.shared_state);
  return start_pipeline_run(shared_from_this(), std::move(start));
}

namespace {

void append_optional_duration(std::string& out, const std::optional<std::chrono::nanoseconds>& duration) {
  if (!duration) {
    out += "None";
    return;
  }
  out += "Some(";
  out += codec::format_duration(*duration);
  out += ')';
}

}  // namespace

std::string Pipeline::debug_description() const {
  std::string out;
  engine::DebugStruct debug(out, "Pipeline", false);
  engine::append_debug_quoted(debug.field("name"), name_);
  debug.field("stage_count") += std::to_string(stages_.size());
  append_optional_duration(debug.field("timeout_per_stage"), options_.timeout_per_stage);
  append_optional_duration(debug.field("total_timeout"), options_.total_timeout);
  // Shows only whether a retry configuration is present, not its contents.
  debug.field("retry_config") += options_.retry_config ? "true" : "false";
  debug.finish(true);
  return out;
}

// Static, with the definition passed as a shared_ptr, so that the coroutine frame keeps the
// pipeline alive. A member coroutine would hold only a bare this pointer across its suspensions.
rt::Task<Json> Pipeline::run_child(std::shared_ptr<const Pipeline> pipeline, Json input) {
  PipelineHandler handler = pipeline->start(std::move(input));
  handler.drop_first_stream();  // nobody reads this run's events here
  try {
    // Nobody else can collect this run: if the step drops us (its time limit), the run is aborted.
    rt::Task<PipelineResult> finishing = PipelineHandler::finish(std::move(handler), true);
    PipelineResult result = co_await std::move(finishing);
    co_return std::move(result.final_output);
  } catch (const PipelineError&) {
    // Wraps the caught exception as the cause, so the original error is kept. Exceptions of other
    // types leave the task unchanged.
    throw engine::WorkflowError::other(std::current_exception());
  }
}

rt::Task<Json> Pipeline::execute(Json input, engine::Context) const {
  return run_child(shared_from_this(), std::move(input));
}

}  // namespace ploven::pipeline
