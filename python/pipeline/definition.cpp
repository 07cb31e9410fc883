/*
 * Translates a Python-side pipeline definition into a fresh engine pipeline each time a run
 * starts. Every stage entry goes through the converter for its kind, and the same locals reach
 * each stage and persistence callback, so all callbacks of a run belong to the call that started
 * it. Validation comes last, once stages and options are in place.
 */
#include "python/pipeline/definition.h"

#include <utility>

#include "python/pipeline/callbacks.h"
#include "python/pipeline/stage_classes.h"

namespace ploven::py {

namespace {

// A kind without its own case ends in the loop conversion, so a new kind needs its own return
// here.
pipeline::StageKind stage_to_engine_kind(const StageEntry& entry, const Locals& locals) {
  switch (entry.kind) {
    case StageEntry::Kind::Sequential: return stage_to_engine(entry.stage.get(), locals);
    case StageEntry::Kind::Parallel: return parallel_stage_to_engine(entry.stage.get(), locals);
    case StageEntry::Kind::Loop: break;
  }
  return loop_stage_to_engine(entry.stage.get(), locals);
}

}  // namespace

std::shared_ptr<const pipeline::Pipeline> build_engine_pipeline(const PipelineDefinition& definition,
                                                                const Locals& locals) {
  std::vector<pipeline::StageKind> stages;
  stages.reserve(definition.stages.size());
  for (const StageEntry& entry : definition.stages) stages.push_back(stage_to_engine_kind(entry, locals));
  pipeline::PipelineOptions options;
  options.timeout_per_stage = definition.timeout_per_stage;
  // Unset options keep the engine's defaults; a set but empty timeout replaces the default.
  if (definition.total_timeout_set) options.total_timeout = definition.total_timeout;
  if (definition.retry_config_set) options.retry_config = definition.retry_config;
  if (definition.on_persist) options.on_persist = persist_callback(definition.on_persist.clone(), locals);
  if (definition.on_persist_json) {
    options.on_persist_json = persist_json_callback(definition.on_persist_json.clone(), locals);
  }
  auto engine_pipeline = pipeline::Pipeline::create(definition.name, std::move(stages), std::move(options));
  engine_pipeline->validate();
  return engine_pipeline;
}

// A new Ref field must be visited here too, or cycles through it stay hidden from the collector.
int traverse_definition(const PipelineDefinition& definition, visitproc visit, void* arg) {
  for (const StageEntry& entry : definition.stages) Py_VISIT(entry.stage.get());
  Py_VISIT(definition.on_persist.get());
  Py_VISIT(definition.on_persist_json.get());
  return 0;
}

}  // namespace ploven::py
