/*
 * Registers the pipeline API by calling each class's own add function in the order of the module's
 * table, so a new entry's position matters.
 */
#include "python/pipeline/module.h"

#include "python/pipeline/builder.h"
#include "python/pipeline/exception_class.h"
#include "python/pipeline/handler_classes.h"
#include "python/pipeline/pipeline_class.h"
#include "python/pipeline/record_classes.h"
#include "python/pipeline/stage_classes.h"
#include "python/pipeline/state_view.h"
#include "python/pipeline/subpipeline_step.h"
#include "python/registry.h"

namespace ploven::py {

void add_pipeline_entries(PyObject* module) {
  add_pipeline_builder_class(module);
  add_pipeline_class(module);
  add_pipeline_handler_classes(module);
  add_record_classes(module);
  add_pipeline_state_class(module);
  add_subpipeline_step_class(module);
  add_stage_classes(module);
  // Python code imports it as `PipelineError`, although the exception type itself is named
  // `ploven.PipelineException`.
  module_add_exception(module, "PipelineError", pipeline_exception);
}

}  // namespace ploven::py
