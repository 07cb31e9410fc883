/*
 * Exposes the engine's step registry to Python for reading, once as a class and once as module
 * functions. Both forms end in the same two helpers, one for presence and one for the list of
 * identifiers, so their answers agree. Nothing is cached on the Python side: instances carry no
 * data, and each question goes to the engine anew. Registration from Python is present as a
 * function but ends in an exception. The two `add_` functions at the end attach the class and the
 * functions to a module, together with their type stubs.
 */
#include "python/core_types/step_registry.h"

#include "engine/definition/step_registry.h"
#include "python/bind/class.h"
#include "python/core_types/names.h"
#include "python/registry.h"

namespace ploven::py {

namespace {

/// A presence test runs the builder: the registry answers lookups with a fresh registration.
bool contains(std::string_view step_id) { return engine::lookup_step_builder(step_id).has_value(); }

Ref step_id_list() { return name_list(engine::registered_step_ids()); }

// ---- the class ----

struct Stateless {};

Ref registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Signature signature("StepDeserializerRegistry", {});
  // The bound result is dropped on purpose: the call is there to reject any argument passed to the
  // constructor.
  bind_tuple<0>(signature, args, kwargs);
  // `wrap` needs a shared value to put into the instance, so an empty one is made; no method reads
  // it.
  return wrap(type, std::make_shared<Stateless>());
}

constexpr Param kStepIdParams[] = {{"step_id"}};
// The parameter table is shared with `lookup_step_builder`, so renaming `step_id` changes the
// accepted keyword in both.
constexpr Signature kContainsSignature("contains", kStepIdParams);

Ref contains_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<1> bound = bind<1>(kContainsSignature, args, nargs, kwnames);
  // The braces give the function and parameter names for the error raised when the argument is not
  // a string.
  return to_python_bool(contains(extract_string_view(bound[0], {"contains", "step_id"})));
}

// The count comes from the full list of identifiers, fetched on each call, so the same instance
// may report another number after a builder has been registered.
Ref len_method(PyObject*) { return to_python(static_cast<std::uint64_t>(engine::registered_step_ids().size())); }
Ref is_empty_method(PyObject*) { return to_python_bool(engine::registered_step_ids().empty()); }
Ref step_ids_method(PyObject*) { return step_id_list(); }

PyObject* registry_repr(PyObject*) {
  // `%zu` expects a `size_t`, which `size()` supplies; a change of the counted type needs a change
  // of the format.
  return PyUnicode_FromFormat("StepDeserializerRegistry(len=%zu)", engine::registered_step_ids().size());
}

const ClassSpec& registry_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<Stateless>(
        "StepDeserializerRegistry",
        "StepDeserializerRegistry()\n--\n\n"
        "A view of the process-wide registry of step builders, by which peers rebuild workflows from\n"
        "step identifiers. Every instance sees the same registry; builders are registered natively.\n\n"
        "Example:\n"
        "    StepDeserializerRegistry().step_ids()");
    // Appended, not assigned, so that slots `instance_spec` may have put into the spec are kept.
    s.slots.push_back(constructor<registry_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&registry_repr)});
    s.methods = {
        method<contains_method>("contains",
                                "contains($self, step_id)\n--\n\nReturn `True` if a builder is registered under `step_id`."),
        noargs_method<len_method>("len", "len($self)\n--\n\nNumber of registered step builders in the process-global\n"
                                         "registry."),
        noargs_method<is_empty_method>("is_empty",
                                       "is_empty($self)\n--\n\nWhether the registry has any registered builders."),
        noargs_method<step_ids_method>("step_ids",
                                       "step_ids($self)\n--\n\nReturn every registered step ID. Order is unspecified."),
    };
    using namespace stub;
    s.stub = {constructor({}), method("contains", {{"step_id", str()}}, boolean()), method("len", {}, integer()),
              method("is_empty", {}, boolean()), method("step_ids", {}, list(str()))};
    return s;
  }();
  return spec;
}

TypeSlot registry_type(&registry_spec);

// ---- the functions ----

constexpr Param kRegisterParams[] = {{"_step_id"}, {"_builder"}};
constexpr Signature kRegisterSignature("register_step_builder", kRegisterParams);

Ref register_step_builder(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<2> bound = bind<2>(kRegisterSignature, args, nargs, kwnames);
  // Called for its check alone. A call with missing arguments or an identifier that is no string
  // is reported as such, and only a well-formed call reaches NotImplementedError. The builder is
  // bound but not looked at.
  extract_string_view(bound[0], {"register_step_builder", "_step_id"});
  PyErr_SetString(PyExc_NotImplementedError,
                  "register_step_builder from Python is not yet supported: the step registry requires a native "
                  "builder function, which cannot be made from a Python callable. Register builders natively.");
  // Turns the error set above into the C++ exception that the method wrapper expects. It does not
  // return, so the function needs no return statement.
  throw_python_error();
}

constexpr Signature kLookupSignature("lookup_step_builder", kStepIdParams);

// Answers with a bool and not with the builder, which is native and has no Python form here. It
// differs from the `contains` method only in the name its errors carry.
Ref lookup_step_builder(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<1> bound = bind<1>(kLookupSignature, args, nargs, kwnames);
  return to_python_bool(contains(extract_string_view(bound[0], {"lookup_step_builder", "step_id"})));
}

Ref registered_step_ids(PyObject*) { return step_id_list(); }

// CPython keeps a pointer to the `PyMethodDef` inside the function object instead of copying it,
// so these definitions need static storage; a local one would leave the function dangling.
PyMethodDef register_definition = method<register_step_builder>(
    "register_step_builder",
    "register_step_builder(_step_id, _builder)\n--\n\n"
    "Register a step builder in the process-global step registry.");
PyMethodDef lookup_definition = method<lookup_step_builder>(
    "lookup_step_builder",
    "lookup_step_builder(step_id)\n--\n\n"
    "Return `True` if `step_id` is registered in the process-global\nstep registry.");
PyMethodDef ids_definition = noargs_method<registered_step_ids>(
    "registered_step_ids",
    "registered_step_ids()\n--\n\n"
    "Return every step ID currently registered in the process-global\nstep registry.");

}  // namespace

void add_step_registry_class(PyObject* module) { module_add_class(module, registry_type); }

void add_step_registry_functions(PyObject* module) {
  using namespace stub;
  // The stub says `NoReturn`, so type checkers treat code after such a call as unreachable. It has
  // to change if registration ever succeeds.
  module_add_function(module, register_definition,
                      {function({{"_step_id", str()}, {"_builder", object()}}, typing("NoReturn"))});
  module_add_function(module, lookup_definition, {function({{"step_id", str()}}, boolean())});
  module_add_function(module, ids_definition, {function({}, list(str()))});
}

}  // namespace ploven::py
