/*
 * Wraps registries in an opaque Python type and builds, on demand, the one context variable meant
 * to carry such wrappers, so that C++ can find the registry again. A handle shares ownership of
 * its registry, and the lookups copy that shared pointer, so a registry outlives its handle for as
 * long as a caller keeps a copy. The argument lookup throws on a mismatch; the context lookup is
 * noexcept and turns Python errors into a null pointer.
 */
#include "python/session_registry_handle.h"

#include <atomic>

#include "python/bind/class.h"
#include "python/bind/error.h"

namespace ploven::py {
namespace {

using RegistryHandle = Instance<engine::SessionRefRegistry>;

const ClassSpec& handle_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<engine::SessionRefRegistry>(
        "_SessionRegistryHandle",
        "Opaque holder of a shared reference to a session-reference registry.\n\n"
        "Stored in the context variable `_ploven_session_registry` so that a step's asyncio task carries its\n"
        "run's registry across `await` points without exposing the registry's inner type to user code.");
    // Python code cannot call the type to make a handle; instances come from `wrap` in
    // `make_session_registry_handle`.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    return s;
  }();
  return spec;
}
TypeSlot handle_type(&handle_spec);

// The variable, once made; creation happens under the interpreter lock, but importing can give the lock
// up, so two threads may both build one: the first stored wins and the other is dropped unseen.
std::atomic<PyObject*> contextvar_cell{nullptr};

Ref create_contextvar() {
  Ref contextvars = Ref::steal(PyImport_ImportModule("contextvars"));
  if (!contextvars) throw_python_error();
  Ref constructor = Ref::steal(PyObject_GetAttrString(contextvars.get(), "ContextVar"));
  if (!constructor) throw_python_error();
  Ref name = to_python(std::string_view("_ploven_session_registry"));
  Ref args = Ref::steal(PyTuple_Pack(1, name.get()));
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "default", Py_None));
  if (!args || !kwargs) throw_python_error();
  Ref variable = Ref::steal(PyObject_Call(constructor.get(), args.get(), kwargs.get()));
  if (!variable) throw_python_error();
  return variable;
}

}  // namespace

Ref session_registry_contextvar() {
  if (PyObject* existing = contextvar_cell.load(std::memory_order_acquire)) return Ref::borrow(existing);
  Ref created = create_contextvar();
  PyObject* expected = nullptr;
  // A failed exchange writes the winner's pointer into `expected`, which is what the caller then
  // gets. Two ContextVar objects are separate keys even under one name, so a value set through the
  // loser's variable would not be seen through the winner's.
  if (contextvar_cell.compare_exchange_strong(expected, created.get(), std::memory_order_acq_rel)) {
    Py_INCREF(created.get());  // the cell's reference, kept for the process
    return created;
  }
  return Ref::borrow(expected);
}

Ref make_session_registry_handle(std::shared_ptr<engine::SessionRefRegistry> registry) {
  return wrap(handle_type.get(), std::move(registry));
}

std::shared_ptr<engine::SessionRefRegistry> registry_of_handle(PyObject* object) {
  PyTypeObject* type = handle_type.get_or_abort();
  RegistryHandle* handle = instance_of<engine::SessionRefRegistry>(object, type);
  return handle != nullptr ? handle->value : nullptr;
}

std::shared_ptr<engine::SessionRefRegistry> extract_session_registry_handle(PyObject* object, ArgName where) {
  RegistryHandle& handle = expect_instance<engine::SessionRefRegistry>(object, handle_type.get(), where);
  return handle.value;
}

std::shared_ptr<engine::SessionRefRegistry> context_session_registry() noexcept {
  ErrorStateGuard keep_pending;
  try {
    Ref variable = session_registry_contextvar();
    PyObject* value = nullptr;
    // An unset variable is no error: the call yields the default None, which `registry_of_handle`
    // answers with nullptr like any other object that is not a handle.
    if (PyContextVar_Get(variable.get(), nullptr, &value) < 0) {
      PyErr_Clear();
      return nullptr;
    }
    // The call gave a new reference; `held` drops it only after the registry pointer has been
    // copied out.
    Ref held = Ref::steal(value);
    return registry_of_handle(held.get());
  } catch (const PythonError&) {
    PyErr_Clear();
    return nullptr;
  }
}

}  // namespace ploven::py
