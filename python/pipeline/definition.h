#pragma once
// `PipelineDefinition`: what a Python `Pipeline` holds — the stage objects and settings collected by a
// `PipelineBuilder` — and its conversion into an engine pipeline, made afresh at every run start.
// Interpreter lock held throughout.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/run/retry.h"
#include "pipeline/pipeline.h"
#include "python/bind/loop.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// One stage of a definition: the Python stage object and which class it is.
struct StageEntry {
  enum class Kind : std::uint8_t { Sequential, Parallel, Loop };
  Kind kind;
  Ref stage;
};

/// A pipeline's definition. A plain value; the entries share the stage objects themselves.
struct PipelineDefinition {
  std::string name;
  std::vector<StageEntry> stages;
  std::optional<std::chrono::nanoseconds> timeout_per_stage;
  std::optional<std::chrono::nanoseconds> total_timeout;  // applies only when `total_timeout_set`
  bool total_timeout_set = false;
  Ref on_persist;       // empty: none
  Ref on_persist_json;  // empty: none
  engine::RetryConfigRef retry_config;  // applies only when `retry_config_set`
  bool retry_config_set = false;
};

/// The engine pipeline of `definition` for one run: every stage converted with `locals` (the call that
/// starts the run), the settings applied, then validated. Throws PythonError (a stage workflow that does
/// not compile) or PipelineError (no stage, two top-level stages of one name).
std::shared_ptr<const pipeline::Pipeline> build_engine_pipeline(const PipelineDefinition& definition,
                                                                const Locals& locals);

/// Lets the cycle collector see the Python objects of `definition`.
int traverse_definition(const PipelineDefinition& definition, visitproc visit, void* arg);

}  // namespace ploven::py
