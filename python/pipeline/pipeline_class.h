#pragma once
// `Pipeline`: a validated, ready-to-run pipeline, and its run methods — `run` (to the final
// `PipelineResult`), `start` / `run_with_handler` (to a `PipelineHandler`) and `resume` (from a
// `PipelineSnapshot`). Each call converts the definition afresh, so every run has its own engine
// workflows, semaphores and run id. Interpreter lock held throughout.

#include "python/bind/class.h"
#include "python/pipeline/definition.h"

namespace ploven::py {

extern TypeSlot pipeline_type;

/// A new `Pipeline` holding `definition` (for the builder).
Ref new_pipeline(PipelineDefinition definition);

/// The definition a `Pipeline` holds; TypeError naming `where` for any other object.
const PipelineDefinition& extract_pipeline_definition(PyObject* object, ArgName where);

/// Adds `Pipeline` to the module.
void add_pipeline_class(PyObject* module);

}  // namespace ploven::py
