#include "python/workflow/subpipeline.h"

#include "platform/core/error.h"
#include "python/core_types/names.h"

namespace ploven::py {

namespace {

// Written and read under the interpreter lock only.
SubPipelineStepAccess installed_access;

}  // namespace

void install_subpipeline_step_access(SubPipelineStepAccess access) { installed_access = access; }

bool subpipeline_step_access_installed() { return installed_access.step_class != nullptr; }

PyTypeObject* subpipeline_step_class() {
  return installed_access.step_class != nullptr ? installed_access.step_class() : nullptr;
}

engine::SubPipelineStep subpipeline_step_entry(PyObject* step, const Locals& locals) {
  // The builder accepts only instances of the installed class, so an access is there.
  if (installed_access.to_entry == nullptr) fatal("sub-pipeline step without an installed access");
  return installed_access.to_entry(step, locals);
}

engine::SubPipelineStep make_subpipeline_entry(const SubPipelineDefinition& definition,
                                               std::shared_ptr<const engine::SubExecutable> executable) {
  engine::SubPipelineStep step;
  step.name = definition.name;
  step.accepts = intern_names(definition.accepts);
  step.emits = intern_names(definition.emits);
  step.timeout = definition.timeout;
  step.executable = std::move(executable);
  step.input_mapper = engine::event_json_input_mapper();
  step.output_mapper = engine::step_output_mapper(definition.name);
  step.retry_config = definition.retry_config;  // immutable, so shared rather than copied
  return step;
}

}  // namespace ploven::py
