/*
 * Builds the ploven._testing submodule and attaches it to the given module, but only when the
 * environment asks for it. The hooks written here let Python drive the binding layer directly:
 * argument binding, value conversion, exception translation, tracing, borrow tracking and class
 * creation. A call from Python goes through a method table entry to a function that binds its
 * arguments against a static Signature, converts them and returns a Ref or throws. Classes and
 * enums sit behind slots holding a pointer to a spec function. The setup adds the local functions
 * first, then those of the area tables, then the classes, so a later hook of the same name would
 * replace an earlier one.
 */
#include "python/testing/hooks.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/error.h"
#include "platform/tracing/subscriber.h"
#include "python/bind/fastcall_args.h"
#include "python/bind/class.h"
#include "python/error.h"

namespace ploven::py {
namespace {

// signature_probe(a, b=1, *, c, d=None): returns (a, b, c, d) as given, None where absent.
constexpr Param kProbeParams[] = {{"a"}, {"b", false}, {"c", true, true}, {"d", false, true}};
// The second field of a Param says whether the argument is required and the third whether it is
// keyword-only. Left out, they mean required and positional, as for "a".
constexpr Signature kProbe("signature_probe", kProbeParams);

// The result shows what the binder delivered, not what a default would give: signature_probe(5,
// c=7) returns (5, None, 7, None), although the text signature says b=1.
Ref signature_probe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<4>(kProbe, args, nargs, kwnames);
  Ref tuple = checked(PyTuple_New(4));
  for (Py_ssize_t i = 0; i < 4; ++i) {
    // An argument that was not passed is a null pointer in `bound`. A tuple handed to Python must
    // not hold null, so None takes its place.
    PyObject* value = bound[static_cast<size_t>(i)] ? bound[static_cast<size_t>(i)] : Py_None;
    // PyTuple_SET_ITEM takes over a reference, while the bound values belong to the caller.
    // Ref::borrow adds the reference and release() hands it on; without the pair the tuple would
    // later drop one it never owned.
    PyTuple_SET_ITEM(tuple.get(), i, Ref::borrow(value).release());
  }
  return tuple;
}

Ref no_arguments(PyObject*) { return none(); }

// typed(i, u, f, s, flag=False): extraction round trip.
constexpr Param kTypedParams[] = {{"i"}, {"u"}, {"f"}, {"s"}, {"flag", false}};
constexpr Signature kTyped("typed", kTypedParams);

// Each argument is turned into its C++ type and back, so Python can compare what it sent with what
// survived: typed(-1, 2, 0.5, "x") returns (-1, 2, 0.5, "x", False).
Ref typed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<5>(kTyped, args, nargs, kwnames);
  const std::int64_t i = extract_i64(bound[0], {"typed", "i"});
  const std::uint64_t u = extract_u64(bound[1], {"typed", "u"});
  const double f = extract_f64(bound[2], {"typed", "f"});
  const std::string s = extract_string(bound[3], {"typed", "s"});
  // An absent flag gives an empty optional, which value_or turns into the False of the signature.
  const bool flag = extract_optional(bound[4], [](PyObject* v) { return extract_bool(v, {"typed", "flag"}); })
                        .value_or(false);
  // The format letters decide how the variadic arguments are read, so the casts must match them: L
  // is long long and K unsigned long long, which keeps values above the signed range, such as
  // 18446744073709551615. O adds its own reference to True or False.
  return Ref::steal(Py_BuildValue("(LKdsO)", static_cast<long long>(i), static_cast<unsigned long long>(u), f,
                                  s.c_str(), flag ? Py_True : Py_False));
}

// raise_binding_error(kind, message): raises the conversion of a BindingError of that kind.
constexpr Param kRaiseParams[] = {{"kind"}, {"message"}};
constexpr Signature kRaise("raise_binding_error", kRaiseParams);

Ref raise_binding_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<2>(kRaise, args, nargs, kwnames);
  // A view is enough for the kind, as the caller keeps the argument alive during the call. The
  // message is copied because the exception outlives it.
  const std::string_view kind = extract_string_view(bound[0], {"raise_binding_error", "kind"});
  std::string message = extract_string(bound[1], {"raise_binding_error", "message"});
  static constexpr std::pair<std::string_view, BindingError::Kind> kKinds[] = {
      {"Workflow", BindingError::Kind::Workflow},
      {"Llm", BindingError::Kind::Llm},
      {"Timeout", BindingError::Kind::Timeout},
      {"InvalidArgument", BindingError::Kind::InvalidArgument},
      {"Event", BindingError::Kind::Event},
      {"Serialization", BindingError::Kind::Serialization},
  };
  for (const auto& [name, value] : kKinds) {
    // Moving inside the loop is sound because the throw leaves it: the message is moved at most
    // once.
    if (name == kind) throw BindingError(value, std::move(message));
  }
  // Reached when no table entry matches. The comparison is exact, so "llm" ends here while "Llm"
  // does not.
  throw PyErrWrap("unknown kind " + std::string(kind));
}

Ref emit_event(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"level"}, {"target"}, {"message"}};
  // Carries the name from the method table, "emit", not that of the C++ function.
  static constexpr Signature signature("emit", params);
  auto bound = bind<3>(signature, args, nargs, kwnames);
  const auto level = static_cast<tracing::Level>(extract_i64(bound[0], {"emit", "level"}));
  tracing::event(level, extract_string_view(bound[1], {"emit", "target"}),
                 extract_string_view(bound[2], {"emit", "message"}));
  return none();
}

// raise_workflow_error(kind, text): raises a WorkflowError of that kind (road 3).
Ref raise_workflow_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"kind"}, {"text"}};
  static constexpr Signature signature("raise_workflow_error", params);
  auto bound = bind<2>(signature, args, nargs, kwnames);
  const std::string_view kind = extract_string_view(bound[0], {"raise_workflow_error", "kind"});
  std::string text = extract_string(bound[1], {"raise_workflow_error", "text"});
  using engine::WorkflowError;
  if (kind == "validation") throw WorkflowError::validation_failed(std::move(text));
  // This kind has a fixed duration of 300 seconds and ignores `text`, which the signature still
  // requires.
  if (kind == "timeout") throw WorkflowError::timeout(std::chrono::seconds(300));
  if (kind == "no_handler") throw WorkflowError::no_handler(std::move(text));
  // `text` becomes the first argument and the second is fixed at 5, so a test can expect a
  // constant value.
  if (kind == "step_timeout") throw WorkflowError::step_timeout(std::move(text), 5);
  // The fallback for every other kind: an unknown one raises a context error, unlike
  // raise_binding_error, which reports it.
  throw WorkflowError::context(std::move(text));
}

Ref subscriber_installed(PyObject*) { return to_python_bool(tracing::subscriber_installed()); }

// Counter(start=0): a class whose methods need shared or exclusive use of the instance.
struct CounterState {
  std::int64_t value = 0;
};

// Declared ahead because the slot needs its address, while the definition below refers to methods
// that use the slot.
const ClassSpec& counter_spec();
TypeSlot counter_type(&counter_spec);

// Gives the methods access to both parts of an instance: the borrow flag and the pointer to the
// state. It takes no borrow itself, so a caller creates its Guard before touching the state.
Instance<CounterState>& counter(PyObject* self) {
  return *instance_of<CounterState>(self, counter_type.get());
}

// Construction passes a tuple and a dict instead of a fastcall array, hence bind_tuple. Without
// `start` the state keeps its initial 0.
Ref counter_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Param params[] = {{"start", false}};
  static constexpr Signature signature("Counter", params);
  auto bound = bind_tuple<1>(signature, args, kwargs);
  auto state = std::make_shared<CounterState>();
  if (bound[0]) state->value = extract_i64(bound[0], {"Counter", "start"});
  return wrap(counter_type.get(), std::move(state));
}

Ref counter_value(PyObject* self) {
  auto& c = counter(self);
  // False asks for shared use. The guard lives until the function returns, so it also covers the
  // read in the return statement.
  BorrowFlag::Guard use(c.borrow, false);
  return to_python(c.value->value);
}

// add($self, n): exclusive use.
Ref counter_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"n"}};
  static constexpr Signature signature("Counter.add", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  auto& c = counter(self);
  BorrowFlag::Guard use(c.borrow, true);
  // The conversion runs under the guard; if it throws, the value is unchanged and unwinding ends
  // the borrow. Counter(5).add(3) stores and returns 8.
  c.value->value += extract_i64(bound[0], {"Counter.add", "n"});
  return to_python(c.value->value);
}

// Calls `fn` while holding the instance, exclusively or shared.
Ref call_holding(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool exclusive,
                 const char* name) {
  static constexpr Param params[] = {{"fn"}};
  // Built on each call because the name is a run-time parameter, which rules out constexpr. For
  // the same reason bind is called on it directly, and its false result has to be turned into an
  // exception here.
  const Signature signature(name, params);
  Bound<1> bound;
  if (!signature.bind(args, nargs, kwnames, bound.values)) throw_python_error();
  auto& c = counter(self);
  // Taken only after binding has succeeded, so a malformed call never marks the instance as in
  // use.
  BorrowFlag::Guard use(c.borrow, exclusive);
  // The guard spans the whole call, so if `fn` uses the same counter it meets the flag already
  // held. That makes overlaps reproducible in one thread: mutate_with(lambda: c.value) asks for
  // shared use within exclusive use, read_with(lambda: c.value) for shared within shared. If `fn`
  // raises, unwinding still destroys the guard.
  return checked(PyObject_CallNoArgs(bound[0]));
}
Ref counter_mutate_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_holding(self, args, nargs, kwnames, true, "Counter.mutate_with");
}
Ref counter_read_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_holding(self, args, nargs, kwnames, false, "Counter.read_with");
}

const ClassSpec& counter_spec() {
  // Built on the first call and kept for the process, so the returned reference stays valid.
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<CounterState>("ploven._testing.Counter",
                                              "Counter(start=0)\n--\n\nA counter for borrow tests.");
    s.slots.push_back(constructor<counter_new>());
    s.methods = {
        method<counter_add>("add", "add($self, n)\n--\n\nAdds n."),
        method<counter_mutate_with>("mutate_with", "mutate_with($self, fn)\n--\n\nCalls fn during exclusive use."),
        method<counter_read_with>("read_with", "read_with($self, fn)\n--\n\nCalls fn during shared use."),
    };
    s.properties = {property<counter_value>("value")};
    return s;
  }();
  return spec;
}

// Sealed: a class Python cannot construct.
const ClassSpec& sealed_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<CounterState>("ploven._testing.Sealed", "Made by the engine only.");
    // With this flag, calling the type from Python raises TypeError. No constructor slot is added
    // either, though the state type is the same as Counter's.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    return s;
  }();
  return spec;
}
TypeSlot sealed_type(&sealed_spec);

// A class whose creation fails, to see how a failing class is reported.
void refuse_attributes(PyObject*) {
  PyErr_SetString(PyExc_ValueError, "refused on purpose");
  throw_python_error();
}
const ClassSpec& broken_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s;
    s.name = "ploven._testing.Broken";
    // Runs while the class is being made, so its ValueError surfaces from the creation itself.
    s.class_attributes = &refuse_attributes;
    return s;
  }();
  return spec;
}
TypeSlot broken_type(&broken_spec);

// The class is requested here and not during setup, where its failure would stop all the hooks
// from being added.
Ref make_broken(PyObject*) { return Ref::borrow(reinterpret_cast<PyObject*>(broken_type.get())); }

const EnumSpec& colour_spec() {
  static const EnumSpec spec{"ploven._testing.Colour", "A test enumeration.", {{"Red", 0}, {"Green", 1}}};
  return spec;
}
EnumSlot colour_type(&colour_spec);

// The entry with the null name ends the table; add_functions relies on it, since it gets no end
// pointer for this array.
PyMethodDef hook_functions[] = {
    method<signature_probe>("signature_probe", "signature_probe($module, a, b=1, *, c, d=None)\n--\n\n"),
    noargs_method<no_arguments>("no_arguments", "no_arguments($module)\n--\n\n"),
    method<typed>("typed", "typed($module, i, u, f, s, flag=False)\n--\n\n"),
    method<raise_binding_error>("raise_binding_error", "raise_binding_error($module, kind, message)\n--\n\n"),
    method<emit_event>("emit", "emit($module, level, target, message)\n--\n\n"),
    method<raise_workflow_error>("raise_workflow_error", "raise_workflow_error($module, kind, text)\n--\n\n"),
    noargs_method<subscriber_installed>("subscriber_installed", "subscriber_installed($module)\n--\n\n"),
    noargs_method<make_broken>("make_broken_class", "make_broken_class($module)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// PyObject_SetAttrString takes its own reference, so the one in `value` is dropped on return,
// whether or not the call succeeded.
void add_hook(PyObject* hooks, const char* name, Ref value) {
  if (PyObject_SetAttrString(hooks, name, value.get()) < 0) throw_python_error();
}

/// The hook tables of the areas, in the order their hooks are added.
using HookTable = std::vector<PyMethodDef> (*)();
// Holds functions, not their results, so no table is built unless the hooks are enabled.
constexpr HookTable kHookTables[] = {
    &bridge_testing_functions,    &convert_testing_functions,     &persist_testing_functions,
    &context_testing_functions,   &content_testing_functions,     &compute_testing_functions,
    &model_types_testing_functions, &workflow_testing_functions,  &model_testing_functions,
    &telemetry_testing_functions, &model_cache_testing_functions, &http_testing_functions,
    &manager_testing_functions,   &completion_stream_testing_functions,
    &fal_testing_functions,       &peer_testing_functions,        &controlplane_testing_functions,
    &local_testing_functions,     &music_testing_functions,
};

}  // namespace

void add_testing_hooks_if_enabled(PyObject* module) {
  const char* flag = std::getenv("PLOVEN_TESTING");
  // Only the exact text "1" enables the hooks; unset, "true" or "01" leave the module untouched.
  if (flag == nullptr || std::strcmp(flag, "1") != 0) return;
  Ref hooks = checked(PyModule_New("ploven._testing"));
  // Built once: the definitions must live for the process.
  static const std::vector<std::vector<PyMethodDef>> tables = [] {
    std::vector<std::vector<PyMethodDef>> made;
    for (const HookTable table : kHookTables) made.push_back(table());
    return made;
  }();
  auto add_functions = [&](const PyMethodDef* def, const PyMethodDef* end) {
    // Two stop conditions serve two kinds of table: a vector ends at `end`, the static array at
    // its null name. With a null `end` the first test never stops the loop.
    for (; def != end && def->ml_name != nullptr; ++def) {
      // The function object keeps the pointer to its definition instead of a copy, so `def` must
      // point into static storage. The hooks module is passed as self and kept alive by each
      // function.
      Ref function = checked(PyCFunction_NewEx(const_cast<PyMethodDef*>(def), hooks.get(), nullptr));
      add_hook(hooks.get(), def->ml_name, std::move(function));
    }
  };
  add_functions(hook_functions, nullptr);
  for (const std::vector<PyMethodDef>& table : tables) add_functions(table.data(), table.data() + table.size());
  add_hook(hooks.get(), "Counter", Ref::borrow(reinterpret_cast<PyObject*>(counter_type.get())));
  add_hook(hooks.get(), "Sealed", Ref::borrow(reinterpret_cast<PyObject*>(sealed_type.get())));
  add_hook(hooks.get(), "Colour", Ref::borrow(reinterpret_cast<PyObject*>(colour_type.get())));
  // Comes last, so a failure in any earlier step throws before `module` is changed.
  if (PyObject_SetAttrString(module, "_testing", hooks.get()) < 0) throw_python_error();
}

}  // namespace ploven::py
