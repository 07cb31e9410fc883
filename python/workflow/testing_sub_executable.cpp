// Test hook: a stand-in for the pipeline API's `SubPipelineStep.from_executable`, so the suite can run
// Python sub-executables inside workflows before that class exists. Its objects are accepted by the
// builder only while no real sub-pipeline step class is installed.

#include <memory>
#include <utility>

#include "python/bind/class.h"
#include "python/config/retry_config.h"
#include "python/testing.h"
#include "python/workflow/compile.h"
#include "python/workflow/sub_executable.h"
#include "python/workflow/subpipeline.h"

namespace ploven::py {

namespace {

// Pairs the shared step settings with the Python object that does the work, so
// `executable_step_entry` can build an engine step from this value and the run's locals alone.
struct ExecutableStep {
  SubPipelineDefinition definition;
  // Owned by the step object and therefore visited in the traverse function below.
  Ref executable;
};

// Visits the type and the executable, the two Python references an instance holds; a null value is
// skipped.
int executable_step_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const auto& value = reinterpret_cast<Instance<ExecutableStep>*>(self)->value;
  if (value) Py_VISIT(value->executable.get());
  return 0;
}

const ClassSpec& executable_step_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<ExecutableStep>("ploven._testing.ExecutableStep", "A sub-executable step for tests.");
    // Python code cannot call the class directly, so instances come from `executable_step`, which
    // sets their value.
    s.flags = Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&executable_step_traverse)});
    return s;
  }();
  return spec;
}

TypeSlot executable_step_type(&executable_step_spec);

// Serves as the `to_entry` half of the installed access. The cast is unchecked and relies on
// `step` being an instance of the class that the other half returns.
engine::SubPipelineStep executable_step_entry(PyObject* step, const Locals& locals) {
  const ExecutableStep& value = *reinterpret_cast<Instance<ExecutableStep>*>(step)->value;
  // The adapter gets its own handle on the executable together with the locals of this run, so the
  // engine step does not borrow from the Python step object.
  return make_subpipeline_entry(value.definition,
                                std::make_shared<const PySubExecutableAdapter>(value.executable.clone(), locals));
}

// executable_step(name, accepts, emits, executable, timeout=None, retry_config=None)
constexpr Param kParams[] = {{"name"},       {"accepts"},        {"emits"},
                             {"executable"}, {"timeout", false}, {"retry_config", false}};
// The parameter order fixes the indexes below: bound[3] is the executable, bound[4] the timeout.
constexpr Signature kSignature("executable_step", kParams);

// Converts the arguments, makes sure some access is installed and returns the wrapped step.
Ref executable_step(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<6> bound = bind<6>(kSignature, args, nargs, kwnames);
  ExecutableStep step;
  step.definition.name = extract_string(bound[0], {"executable_step", "name"});
  step.definition.accepts = extract_string_list(bound[1], {"executable_step", "accepts"});
  step.definition.emits = extract_string_list(bound[2], {"executable_step", "emits"});
  step.executable = Ref::borrow(bound[3]);
  // Null means omitted; None is treated the same way.
  if (bound[4] != nullptr && bound[4] != Py_None) {
    step.definition.timeout = extract_duration(bound[4], {"executable_step", "timeout"});
  }
  if (bound[5] != nullptr && bound[5] != Py_None) {
    step.definition.retry_config = std::make_shared<const engine::RetryConfig>(
        extract_retry_config(bound[5], {"executable_step", "retry_config"}));
  }
  // Runs after the conversions, so a call with bad arguments installs nothing. An access already
  // present is kept, including the one installed by an earlier call of this function.
  if (!subpipeline_step_access_installed()) {
    // The two members are plain function pointers, which is why the lambda captures nothing.
    install_subpipeline_step_access({[] { return executable_step_type.get(); }, &executable_step_entry});
  }
  // Uses the slot's type directly because there is no class argument in a module-level function.
  return wrap(executable_step_type.get(), std::make_shared<ExecutableStep>(std::move(step)));
}

}  // namespace

// Hands over the method table for the testing module; defined outside the unnamed namespace so
// that other files can call it.
std::vector<PyMethodDef> sub_executable_testing_functions() {
  return {method<executable_step>(
      "executable_step", "executable_step($module, name, accepts, emits, executable, timeout=None, retry_config=None)\n--\n\n")};
}

}  // namespace ploven::py
