/*
 * Turns a Python function into a `_StepWrapper`, the object that carries a step's name, event
 * types, concurrency limit and function. `step_function` parses the arguments into a
 * `StepSettings` and either calls `decorate` at once or wraps the settings in a decorator object,
 * whose call leads to the same `decorate`. Afterwards the properties read and replace the settings
 * in place under the wrapper's borrow flag, shared for reading and exclusive for writing. Python
 * values are converted before the exclusive borrow is taken, because conversion can run Python
 * code.
 */
#include "python/workflow/step.h"

#include <optional>

#include "engine/definition/step.h"
#include "python/core_types/names.h"
#include "python/error.h"
#include "python/registry.h"
#include "python/workflow/event_types.h"

namespace ploven::py {

namespace {

// Neither the type of `self` nor the held pointer is checked here, so `self` must be a fully built
// `_StepWrapper`. The garbage collector's slots below therefore go to `value` directly and test it
// first.
StepWrapper& wrapper_of(PyObject* self) { return *reinterpret_cast<Instance<StepWrapper>*>(self)->value; }
BorrowFlag& borrow_of(PyObject* self) { return reinterpret_cast<Instance<StepWrapper>*>(self)->borrow; }

// Any object usable as an integer index, 0 to the largest permit count of a semaphore.
std::uint64_t extract_max_concurrency(PyObject* value, ArgName where) {
  // Goes by `__index__`, so a bool passes (True gives 1), while 2.0 and "2" are refused as the
  // wrong type.
  if (!PyIndex_Check(value)) throw_wrong_type(where, "int", value);
  Ref index = checked(PyNumber_Index(value));
  const std::uint64_t limit = extract_u64(index.get(), where);
  // The bound is inclusive: MAX_STEP_CONCURRENCY itself is accepted, one more raises ValueError.
  if (limit > engine::MAX_STEP_CONCURRENCY) {
    PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be at most %llu (the largest concurrency limit)",
                 where.function, where.name, static_cast<unsigned long long>(engine::MAX_STEP_CONCURRENCY));
    throw_python_error();
  }
  return limit;
}

/// What the decorator form of `step` keeps until it is applied.
struct StepSettings {
  // Being optional keeps "not given" apart from "given but empty": `accepts=[]` stays an empty
  // list and the hints are not read.
  std::optional<std::vector<std::string>> accepts;  // nullopt: from the type hints
  std::vector<std::string> emits;
  std::uint64_t max_concurrency = 0;
};

// The five steps of decoration: name, coroutine check, accepted types, the rest, the new wrapper.
Ref decorate(PyObject* func, const StepSettings& settings) {
  // The name comes from the object's own `__name__`, so a callable without one, such as a
  // `functools.partial`, raises AttributeError here and no wrapper is made.
  Ref name_object = checked(PyObject_GetAttrString(func, "__name__"));
  if (!PyUnicode_Check(name_object.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'", Py_TYPE(name_object.get())->tp_name);
    throw_python_error();
  }
  Ref inspect = checked(PyImport_ImportModule("inspect"));
  Ref is_coroutine = checked(PyObject_CallMethod(inspect.get(), "iscoroutinefunction", "O", func));
  // The comparison with Py_True below is by identity, which is enough only because the result is
  // known to be a real bool.
  if (!PyBool_Check(is_coroutine.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBool'", Py_TYPE(is_coroutine.get())->tp_name);
    throw_python_error();
  }
  auto wrapper = std::make_shared<StepWrapper>();
  wrapper->name = extract_string(name_object.get(), {"step", "__name__"});
  wrapper->is_async = is_coroutine.get() == Py_True;
  // Settings are copied, not moved, since one decorator object may be applied to several functions
  // and each wrapper needs its own lists.
  wrapper->accepts = settings.accepts ? *settings.accepts : accepted_event_types_from_hints(func);
  wrapper->emits = settings.emits;
  wrapper->max_concurrency = settings.max_concurrency;
  wrapper->func = Ref::borrow(func);
  return wrap(step_wrapper_type.get(), std::move(wrapper));
}

// ---- _StepWrapper ----

Ref name_getter(PyObject* self) { return to_python(std::string_view(wrapper_of(self).name)); }

// `accepts` and `emits`: read as new lists, replaced whole by a sequence of str.
template <std::vector<std::string> StepWrapper::*List, const char* Name>
struct NameListAccess {
  // Since the list is built afresh, `w.accepts.append("X")` changes only that temporary list; to
  // change the step, assign a whole new list.
  static Ref get(PyObject* self) {
    BorrowFlag::Guard reading(borrow_of(self), false);
    return name_list(wrapper_of(self).*List);
  }
  static void set(PyObject* self, PyObject* value) {
    // Must come before the exclusive borrow: walking the sequence may run Python code that reads
    // this same wrapper. If an item is bad, the exception leaves the old list untouched.
    std::vector<std::string> names = extract_string_list(value, {"_StepWrapper", Name});
    BorrowFlag::Guard writing(borrow_of(self), true);
    wrapper_of(self).*List = std::move(names);
  }
};

// Named arrays because a string literal cannot be a template argument; the same text then serves
// as property name and in error messages.
constexpr char kAccepts[] = "accepts";
constexpr char kEmits[] = "emits";
using Accepts = NameListAccess<&StepWrapper::accepts, kAccepts>;
using Emits = NameListAccess<&StepWrapper::emits, kEmits>;

Ref max_concurrency_getter(PyObject* self) {
  BorrowFlag::Guard reading(borrow_of(self), false);
  return to_python(wrapper_of(self).max_concurrency);
}
void max_concurrency_setter(PyObject* self, PyObject* value) {
  // Converted before borrowing, as an object's `__index__` may itself use the wrapper.
  const std::uint64_t limit = extract_max_concurrency(value, {"_StepWrapper", "max_concurrency"});
  BorrowFlag::Guard writing(borrow_of(self), true);
  wrapper_of(self).max_concurrency = limit;
}

// Calls the function as it is: no session scope, no conversion, so steps can be called directly.
PyObject* wrapper_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Param params[] = {{"ctx"}, {"event"}};
  static constexpr Signature signature("__call__", params);
  return guarded(
      [&] {
        Bound<2> bound = bind_tuple<2>(signature, args, kwargs);
        // For a coroutine function the call only creates the coroutine, so the borrow ends before
        // its body runs; for a plain function it spans the whole body.
        BorrowFlag::Guard reading(borrow_of(self), false);  // the wrapper is in use while its function runs
        PyObject* call_args[] = {bound[0], bound[1]};
        Ref result = checked(PyObject_Vectorcall(wrapper_of(self).func.get(), call_args, 2, nullptr));
        return result.release();
      },
      static_cast<PyObject*>(nullptr));
}

PyObject* wrapper_repr(PyObject* self) {
  return guarded(
      [&] {
        BorrowFlag::Guard reading(borrow_of(self), false);
        const StepWrapper& w = wrapper_of(self);
        std::string text = "_StepWrapper(name='" + w.name + "', accepts=" + debug_name_list(w.accepts) +
                           ", emits=" + debug_name_list(w.emits) + ")";
        return to_python(text).release();
      },
      static_cast<PyObject*>(nullptr));
}

// Lets the collector see cycles through the function: a module-level step is held by its module's
// globals, which the function holds in turn. The type is visited too, as instances of heap types
// own a reference to it. `value` may be empty if collection meets an unfilled instance.
int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  auto& value = reinterpret_cast<Instance<StepWrapper>*>(self)->value;
  if (value) Py_VISIT(value->func.get());
  return 0;
}

// Dropping `func` is enough to break a cycle, as the other fields hold no Python objects.
int wrapper_clear(PyObject* self) {
  auto& value = reinterpret_cast<Instance<StepWrapper>*>(self)->value;
  if (value) value->func.reset();
  return 0;
}

const ClassSpec& step_wrapper_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<StepWrapper>(
        "_StepWrapper",
        "A function declared as a workflow step with `@step`; calling it calls the function.");
    // This flag requires the traverse slot set below.
    s.flags = Py_TPFLAGS_HAVE_GC;
    s.slots.push_back({Py_tp_call, reinterpret_cast<void*>(&wrapper_call)});
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&wrapper_repr)});
    s.slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&wrapper_traverse)});
    s.slots.push_back({Py_tp_clear, reinterpret_cast<void*>(&wrapper_clear)});
    s.properties = {property<name_getter>("name", "The step name (derived from the function name)."),
                    property<Accepts::get, Accepts::set>(kAccepts, "Event type identifiers this step accepts."),
                    property<Emits::get, Emits::set>(kEmits, "Event type identifiers this step may emit."),
                    property<max_concurrency_getter, max_concurrency_setter>("max_concurrency",
                                                                             "Maximum concurrency (0 = unlimited).")};
    using namespace stub;
    s.stub = {method("__call__", {{"ctx", own("Context")}, {"event", object()}}, any()),  // passed through
              attr("name", str()), attr("accepts", list(str())), attr("emits", list(str())),
              attr("max_concurrency", integer())};
    return s;
  }();
  return spec;
}

// ---- the decorator form ----

// Applies the kept settings to its first positional argument; the rest of the call is ignored.
PyObject* decorator_call(PyObject* self, PyObject* args, PyObject*) {
  return guarded(
      [&] {
        // The slot receives a raw tuple and PyTuple_GET_ITEM does no bounds check, so an empty
        // call has to be refused first.
        if (PyTuple_GET_SIZE(args) == 0) {
          PyErr_SetString(PyExc_IndexError, "tuple index out of range");
          throw_python_error();
        }
        const StepSettings& settings = *reinterpret_cast<Instance<StepSettings>*>(self)->value;
        return decorate(PyTuple_GET_ITEM(args, 0), settings).release();
      },
      static_cast<PyObject*>(nullptr));
}

const ClassSpec& decorator_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<StepSettings>("ploven._StepDecorator", "Declares the function it is applied to as a step.");
    // Python code cannot create one by calling the type; instances come from `step_function`,
    // which always supplies the settings. They hold no Python objects, so no collector slots are
    // needed.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_call, reinterpret_cast<void*>(&decorator_call)});
    return s;
  }();
  return spec;
}

TypeSlot decorator_type(&decorator_spec);

constexpr Param kStepParams[] = {{"func", false},
                                 {"accepts", false, true},
                                 {"emits", false, true},
                                 {"max_concurrency", false, true}};
constexpr Signature kStepSignature("step", kStepParams);

// `@step` passes the function and gets a wrapper back; `@step(max_concurrency=2)` leaves `func`
// out and gets a decorator keeping 2; `step(f, emits=["A"])` decorates f directly. Settings are
// converted first, so a bad one raises at `step(...)` itself, before any function is applied.
Ref step_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<4> bound = bind<4>(kStepSignature, args, nargs, kwnames);
  StepSettings settings;
  if (bound[1] != nullptr && bound[1] != Py_None) settings.accepts = extract_string_list(bound[1], {"step", "accepts"});
  if (bound[2] != nullptr && bound[2] != Py_None) settings.emits = extract_string_list(bound[2], {"step", "emits"});
  // Unlike the two lists, None does not count as omitted here: it reaches the integer check and is
  // refused.
  if (bound[3] != nullptr) settings.max_concurrency = extract_max_concurrency(bound[3], {"step", "max_concurrency"});
  if (bound[0] != nullptr && bound[0] != Py_None) return decorate(bound[0], settings);
  return wrap(decorator_type.get(), std::make_shared<StepSettings>(std::move(settings)));
}

PyMethodDef step_definition =
    method<step_function>("step", "step(func=None, *, accepts=None, emits=None, max_concurrency=0)\n--\n\n");

// A step function: (ctx, event) -> an event, a list of events or None, or an awaitable of one.
stub::Type step_function_type() {
  using namespace stub;
  const Type output = optional(union_of({own("Event"), list(own("Event"))}));
  return callable({own("Context"), any()}, union_of({output, awaitable(output)}));
}

// Two overloads, because the return type depends on `func`: a wrapper when it is given, otherwise
// a callable that makes one.
stub::Records step_signatures() {
  using namespace stub;
  auto settings = [](Type func, bool given) {
    return std::vector<Parameter>{{"func", std::move(func), given},
                              {"accepts", optional(sequence(str()))},
                              {"emits", optional(sequence(str()))},
                              {"max_concurrency", integer()}};
  };
  // `@step` on the function itself, or `@step(...)` making the decorator.
  return {function(settings(step_function_type(), true), own("_StepWrapper")),
          function(settings(none_type(), false), callable({step_function_type()}, own("_StepWrapper")))};
}

}  // namespace

TypeSlot step_wrapper_type(&step_wrapper_spec);

Instance<StepWrapper>* as_step_wrapper(PyObject* object) {
  return instance_of<StepWrapper>(object, step_wrapper_type.get());
}

// The decorator's type is not added to the module; Python code meets it only as the result of
// `step(...)`.
void add_step_declaration(PyObject* module) {
  module_add_function(module, step_definition, step_signatures());
  module_add_class(module, step_wrapper_type);
}

}  // namespace ploven::py
