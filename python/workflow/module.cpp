/*
 * Fills the Python module in three runs, each a plain sequence of registrations in the order the
 * header lists their names; a registration that throws leaves the rest of its run undone.
 */
#include "python/workflow/module.h"

#include "python/core_types/step_registry.h"
#include "python/workflow/distributed.h"
#include "python/workflow/event.h"
#include "python/workflow/event_mirrors.h"
#include "python/workflow/event_types.h"
#include "python/workflow/builder.h"
#include "python/workflow/handler.h"
#include "python/workflow/snapshot.h"
#include "python/workflow/step.h"
#include "python/workflow/step_output.h"
#include "python/workflow/sub_executable.h"
#include "python/workflow/subworkflow.h"
#include "python/workflow/workflow.h"
#include "python/workflow/workflow_result.h"

namespace ploven::py {

void add_workflow_event_entries(PyObject* module) {
  add_event_classes(module);
  add_event_mirror_classes(module);
  add_event_type_functions(module);
}

void add_workflow_entries(PyObject* module) {
  add_step_declaration(module);
  add_workflow_class(module);
  add_workflow_builder_class(module);
  add_subworkflow_classes(module);
  add_handler_classes(module);
}

// The step registry comes in two parts because its class opens this run, while its functions have
// their place after `SubExecutable`.
void add_workflow_value_entries(PyObject* module) {
  add_step_registry_class(module);
  add_step_output_classes(module);
  add_workflow_snapshot_class(module);
  add_workflow_result_class(module);
  add_sub_executable_class(module);
  add_step_registry_functions(module);
  add_distributed_classes(module);
}

}  // namespace ploven::py
