#pragma once
// `PipelineBuilder`: the fluent builder that collects a pipeline's stages and settings and hands them
// to a new `Pipeline`. Interpreter lock held throughout.

#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot pipeline_builder_type;

/// Adds `PipelineBuilder` to the module.
void add_pipeline_builder_class(PyObject* module);

}  // namespace ploven::py
