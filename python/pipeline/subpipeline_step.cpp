/*
 * Lets Python describe a workflow step that runs a child pipeline or a child object, and turns
 * that description into an engine step. Two constructors fill the same record: calling the class
 * takes a `Pipeline`, `from_executable` takes an arbitrary object, and a flag remembers which was
 * used. `to_entry` later reads the flag and either builds an engine pipeline from the child or
 * wraps the child in an adapter, in both cases with the locals it is given. The workflow side
 * reaches the class and this conversion through functions installed when the class is added to the
 * module.
 */
#include "python/pipeline/subpipeline_step.h"

#include <memory>
#include <string>
#include <utility>

#include "engine/core/debug_text.h"
#include "python/class_methods.h"
#include "python/config/retry_config.h"
#include "python/pipeline/definition.h"
#include "python/pipeline/pipeline_class.h"
#include "python/registry.h"
#include "python/workflow/compile.h"
#include "python/workflow/sub_executable.h"
#include "python/workflow/subpipeline.h"

namespace ploven::py {

namespace {

/// What a `SubPipelineStep` holds: its definition and the child, a `Pipeline` or any object.
struct PySubPipelineStep {
  SubPipelineDefinition definition;
  // An owned reference to a Python object, which is why the class takes part in garbage collection
  // through `step_traverse`.
  Ref child;
  // Set by the constructor that was used, not by inspecting the child: a `Pipeline` handed to
  // `from_executable` leaves this false and goes through the adapter.
  bool child_is_pipeline = false;
};

// The cast is unchecked, so `self` must already be known to be a `SubPipelineStep` or a subclass
// of it.
const PySubPipelineStep& step_of(PyObject* self) { return *reinterpret_cast<Instance<PySubPipelineStep>*>(self)->value; }

/// The arguments both constructors share, converted in signature order; `child` checked by the caller.
PySubPipelineStep convert_arguments(const char* function, const Bound<6>& bound) {
  // Reads slots 0 to 2, which mean the same in both parameter tables. Slot 3 is left to the caller
  // because the two constructors treat the child differently.
  PySubPipelineStep step;
  step.definition.name = extract_string(bound[0], {function, "name"});
  step.definition.accepts = extract_string_list(bound[1], {function, "accepts"});
  step.definition.emits = extract_string_list(bound[2], {function, "emits"});
  return step;
}

// Slots 4 and 5 are null when the argument was left out and `Py_None` when None was passed; both
// leave the field at its default. It runs after the child has been handled so that errors follow
// signature order: with a wrong `pipeline` and a wrong `timeout`, the `pipeline` error is the one
// raised.
void convert_limits(const char* function, const Bound<6>& bound, PySubPipelineStep& step) {
  if (bound[4] != nullptr && bound[4] != Py_None) step.definition.timeout = extract_duration(bound[4], {function, "timeout"});
  if (bound[5] != nullptr && bound[5] != Py_None) {
    step.definition.retry_config =
        std::make_shared<const engine::RetryConfig>(extract_retry_config(bound[5], {function, "retry_config"}));
  }
}

// The order fixes the indices used on `bound`: `pipeline` is slot 3, `timeout` slot 4,
// `retry_config` slot 5. Moving an entry means changing the conversions too.
constexpr Param kNewParams[] = {{"name"},     {"accepts"},        {"emits"},
                                {"pipeline"}, {"timeout", false}, {"retry_config", false}};
constexpr Signature kNewSignature("SubPipelineStep", kNewParams);

Ref step_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<6> bound = bind_tuple<6>(kNewSignature, args, kwargs);
  PySubPipelineStep step = convert_arguments("SubPipelineStep", bound);
  // Called for its check alone; the result is dropped. The step keeps the Python object, and
  // `to_entry` extracts the definition from it again at each conversion.
  extract_pipeline_definition(bound[3], {"SubPipelineStep", "pipeline"});
  step.child = Ref::borrow(bound[3]);
  step.child_is_pipeline = true;
  convert_limits("SubPipelineStep", bound, step);
  // Passing on the `type` that was called, rather than the slot's own class, lets a Python
  // subclass produce instances of itself.
  return wrap(type, std::make_shared<PySubPipelineStep>(std::move(step)));
}

constexpr Param kFromParams[] = {{"name"},       {"accepts"},        {"emits"},
                                 {"executable"}, {"timeout", false}, {"retry_config", false}};
constexpr Signature kFromSignature("from_executable", kFromParams);

// Takes the child as it is, without looking for an `execute` method, and leaves
// `child_is_pipeline` false so that `to_entry` picks the adapter.
Ref from_executable(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<6> bound = bind<6>(kFromSignature, args, nargs, kwnames);
  PySubPipelineStep step = convert_arguments("from_executable", bound);
  step.child = Ref::borrow(bound[3]);
  convert_limits("from_executable", bound, step);
  return wrap(reinterpret_cast<PyTypeObject*>(cls), std::make_shared<PySubPipelineStep>(std::move(step)));
}

Ref name_getter(PyObject* self) { return to_python(std::string_view(step_of(self).definition.name)); }

Ref accepts_getter(PyObject* self) { return to_python_list(step_of(self).definition.accepts); }
Ref emits_getter(PyObject* self) { return to_python_list(step_of(self).definition.emits); }

PyObject* step_repr(PyObject* self) {
  const SubPipelineDefinition& definition = step_of(self).definition;
  std::string text = "SubPipelineStep(name='" + definition.name + "', accepts=";
  engine::append_debug_text_list(text, definition.accepts);
  text += ", emits=";
  engine::append_debug_text_list(text, definition.emits);
  text += ")";
  // Built with an explicit length, so a NUL character inside a name does not cut the text short.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Instances of heap types own a reference to their type, so the type is visited as well as the
// child. The null test covers a collection that reaches an object with no value in it. If the
// child were not visited, the collector could not recognise a reference cycle running through this
// step.
int step_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const auto& value = reinterpret_cast<Instance<PySubPipelineStep>*>(self)->value;
  if (value) Py_VISIT(value->child.get());
  return 0;
}

const ClassSpec& step_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<PySubPipelineStep>(
        "SubPipelineStep",
        "SubPipelineStep(name, accepts, emits, pipeline, timeout=None, retry_config=None)\n--\n\n"
        "A workflow step that delegates to a child `Pipeline`.\n\n"
        "The triggering event's JSON form is the child's input; its final output comes back as the\n"
        "event \"<name>::output\". Add it with `WorkflowBuilder.add_subpipeline_step`.\n"
        "`SubPipelineStep.from_executable(...)` runs any `SubExecutable` instead.");
    // This flag and the traverse slot below belong together: CPython requires a traverse function
    // on a type that declares garbage-collection support.
    s.flags = Py_TPFLAGS_HAVE_GC;
    s.slots.push_back(constructor<step_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&step_repr)});
    s.slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&step_traverse)});
    PyMethodDef from = class_method<from_executable>(
        "from_executable",
        "from_executable($cls, name, accepts, emits, executable, timeout=None, retry_config=None)\n--\n\n"
        "A step that runs `executable` (a `SubExecutable`: `async def execute(self, input, ctx)`).");
    s.methods = {from};
    s.properties = {
        property<name_getter>("name", "The step name."),
        property<accepts_getter>("accepts", "Event type identifiers this step accepts."),
        property<emits_getter>("emits", "Event type identifiers this step may emit."),
    };
    using namespace stub;
    // Shared by the two stub signatures, which differ only in the fourth parameter: `pipeline:
    // Pipeline` for the class, `executable: SubExecutable` for `from_executable`.
    auto params = [](const char* child, Type child_type) {
      return std::vector<Parameter>{{"name", str()},
                                    {"accepts", sequence(str())},
                                    {"emits", sequence(str())},
                                    {child, std::move(child_type)},
                                    {"timeout", optional(floating())},
                                    {"retry_config", optional(own("RetryConfig"))}};
    };
    s.stub = {constructor(params("pipeline", own("Pipeline"))),
              method("from_executable", params("executable", own("SubExecutable")), own("SubPipelineStep")),
              attr("name", str()), attr("accepts", list(str())), attr("emits", list(str()))};
    return s;
  }();
  return spec;
}

// Makes a new executable on each call and leaves the step untouched, so one step object can be
// converted many times, each time under different `locals`.
engine::SubPipelineStep to_entry(PyObject* object, const Locals& locals) {
  const PySubPipelineStep& step = step_of(object);
  std::shared_ptr<const engine::SubExecutable> executable;
  if (step.child_is_pipeline) {
    executable = build_engine_pipeline(extract_pipeline_definition(step.child.get(), {"SubPipelineStep", "pipeline"}),
                                       locals);
  } else {
    // The step is read through a const reference and must keep its child for later conversions, so
    // the adapter receives a reference of its own.
    executable = std::make_shared<const PySubExecutableAdapter>(step.child.clone(), locals);
  }
  return make_subpipeline_entry(step.definition, std::move(executable));
}

}  // namespace

TypeSlot subpipeline_step_type(&step_spec);

// The installed getter asks the slot for the type when it is called, not at installation.
// `to_entry` is local to this source, so this hand-over is how the workflow code gets to it.
void add_subpipeline_step_class(PyObject* module) {
  module_add_class(module, subpipeline_step_type);
  install_subpipeline_step_access({[] { return subpipeline_step_type.get(); }, &to_entry});
}

}  // namespace ploven::py
