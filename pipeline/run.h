#pragma once
// The start of a pipeline run — fresh or resumed — and the run's task: the channels and shared cells
// that the run and its handler share, the total time limit around the stage sequence, and the delivery
// of the outcome (result, pause snapshot or error).

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/state/session_ref.h"
#include "pipeline/handler.h"
#include "pipeline/pipeline.h"
#include "pipeline/records.h"
#include "platform/codec/json.h"
#include "platform/codec/uuid.h"

namespace ploven::pipeline {

/// Where a run begins. A fresh run: a new run id, first stage 0, nothing completed, empty shared state.
/// A resumed run: what its snapshot holds.
struct RunStart {
  codec::Json input;
  codec::Uuid run_id;
  std::size_t first_stage_index = 0;
  std::vector<StageResult> completed;  // their usage and cost seed the run's totals
  std::map<std::string, codec::Json> shared_state;
  std::shared_ptr<engine::SessionRefRegistry> session_refs;  // null: a new, empty registry
};

/// Creates the run's channels and cells, spawns its task on the runtime the caller runs in, and returns
/// the handler at once, before any stage has run. Fatal "pipeline stage count fits in u32" for more than
/// 2^32-1 stages, and "no runtime is running" outside a task runtime.
PipelineHandler start_pipeline_run(std::shared_ptr<const Pipeline> pipeline, RunStart start);

}  // namespace ploven::pipeline
