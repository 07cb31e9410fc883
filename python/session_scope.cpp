/*
 * Keeps two lazily made Python objects, the context variable and a small coroutine function that
 * sets it, plus the opaque type whose instances carry a registry through the variable. Compiling
 * the coroutine function first fetches the variable, so the Python code that writes it and the C++
 * code that reads it work on the same object. Reading goes from variable to handle to shared
 * pointer, and a Python error on the way gives a null pointer.
 */
#include "python/session_scope.h"

#include <atomic>

#include "python/argument_checks.h"
#include "python/bind/class.h"
#include "python/bind/error.h"

namespace ploven::py {
namespace {

using RegistryHandle = Instance<engine::SessionRefRegistry>;

const ClassSpec& handle_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<engine::SessionRefRegistry>(
        "ploven._SessionRegistryHandle",
        "Opaque holder of a shared reference to a session-reference registry.\n\n"
        "Stored in the context variable `_ploven_session_registry` so that a step's asyncio task carries its\n"
        "run's registry across `await` points without exposing the registry's inner type to user code.");
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    return s;
  }();
  return spec;
}
TypeSlot handle_type(&handle_spec);

// The body of an `async def` runs only once the coroutine is driven, so `set` acts in the context
// of the task that awaits it, not where `_ploven_run_step` is called. The variable is looked up as
// a global of the function, and nothing here resets it afterwards.
constexpr const char* kRunStepSource =
    "async def _ploven_run_step(handle, coro):\n"
    "    _ploven_session_registry.set(handle)\n"
    "    return await coro\n";

// A process-wide object made under the interpreter lock on first use. Making one may run Python code,
// which can let another thread in to make its own: the first stored wins and the other is dropped unseen,
// so nobody ever waits for the cell.
class OnceCell {
 public:
  // When `make` throws, the cell is still null and the next call starts over. `make` may itself
  // fill another cell, as the helper's does with the variable's.
  template <class Make>
  Ref get_or_make(Make make) {
    if (PyObject* existing = cell_.load(std::memory_order_acquire)) return Ref::borrow(existing);
    Ref created = make();
    PyObject* expected = nullptr;
    if (cell_.compare_exchange_strong(expected, created.get(), std::memory_order_acq_rel)) {
      Py_INCREF(created.get());  // the cell's reference, kept for the process
      return created;
    }
    return Ref::borrow(expected);
  }

 private:
  // The class has no destructor that drops the reference, so static destruction does not touch
  // Python.
  std::atomic<PyObject*> cell_{nullptr};
};

OnceCell contextvar_cell;
OnceCell helper_cell;

Ref create_contextvar() {
  Ref contextvars = checked(PyImport_ImportModule("contextvars"));
  Ref constructor = checked(PyObject_GetAttrString(contextvars.get(), "ContextVar"));
  Ref args = checked(Py_BuildValue("(s)", "_ploven_session_registry"));
  Ref kwargs = checked(Py_BuildValue("{s:O}", "default", Py_None));
  return checked(PyObject_Call(constructor.get(), args.get(), kwargs.get()));
}

Ref compile_run_step_helper() {
  Ref variable = session_registry_contextvar();
  Ref globals = checked(PyDict_New());
  // The `def` stores the function here, while the function keeps `globals` as its own namespace;
  // `locals` can therefore go once the function has been taken out.
  Ref locals = checked(PyDict_New());
  if (PyDict_SetItemString(globals.get(), "_ploven_session_registry", variable.get()) < 0) throw_python_error();
  if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) throw_python_error();
  Ref code = checked(Py_CompileString(kRunStepSource, "<string>", Py_file_input));
  checked(PyEval_EvalCode(code.get(), globals.get(), locals.get()));
  Ref name = to_python(std::string_view("_ploven_run_step"));
  PyObject* helper = PyDict_GetItemWithError(locals.get(), name.get());
  if (helper == nullptr) {
    // A missing key gives null with no exception set, whereas a failed lookup sets one; only the
    // first case needs the RuntimeError.
    if (PyErr_Occurred()) throw_python_error();
    PyErr_SetString(PyExc_RuntimeError, "failed to compile _ploven_run_step helper");
    throw_python_error();
  }
  // The dictionary only lent this pointer, so a reference is taken before `locals` is released.
  return Ref::borrow(helper);
}

}  // namespace

Ref session_registry_contextvar() { return contextvar_cell.get_or_make(create_contextvar); }

Ref run_step_helper() { return helper_cell.get_or_make(compile_run_step_helper); }

Ref new_session_registry_handle(std::shared_ptr<engine::SessionRefRegistry> registry) {
  return wrap(handle_type.get(), std::move(registry));
}

std::shared_ptr<engine::SessionRefRegistry> registry_of_handle(PyObject* object) {
  RegistryHandle* handle = instance_of<engine::SessionRefRegistry>(object, handle_type.get_or_abort());
  return handle != nullptr ? handle->value : nullptr;
}

std::shared_ptr<engine::SessionRefRegistry> extract_session_registry_handle(PyObject* object, const char* param) {
  RegistryHandle* handle = instance_of<engine::SessionRefRegistry>(object, handle_type.get());
  if (handle == nullptr) throw_not_instance(param, "_SessionRegistryHandle", object);
  return handle->value;
}

std::shared_ptr<engine::SessionRefRegistry> context_session_registry() noexcept {
  // The caller's pending exception, if any, comes back when this returns; whatever the lookup fails
  // with is dropped then (this answers "no registry" and cannot raise).
  ErrorStateGuard keep_pending;
  try {
    Ref variable = session_registry_contextvar();
    PyObject* value = nullptr;
    // A variable not set in this context gives its default None, which is no handle and so ends as
    // nullptr.
    if (PyContextVar_Get(variable.get(), nullptr, &value) < 0) return nullptr;
    Ref held = Ref::steal(value);
    return registry_of_handle(held.get());
  } catch (const PythonError&) {
    return nullptr;
  }
}

}  // namespace ploven::py
