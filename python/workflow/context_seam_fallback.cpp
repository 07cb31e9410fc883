// Stand-ins for the context area's side of the seam (context_seam.h), removed when that area lands.

#include "python/workflow/context_seam.h"

#include "python/bind/error.h"
#include "python/session_registry_handle.h"

namespace ploven::py {

// Runs a step's coroutine inside a session scope and passes session registries to Python as
// handles. new_context ignores the engine handle and returns None. Both wrapping functions make
// the same kind of handle, which registry_of reads back.
Ref new_context(engine::Context) { return Ref::borrow(Py_None); }

Ref run_step_helper() {
  // Compiled on the first call; if that throws, the static stays uninitialised and the next call
  // tries again.
  static PyObject* helper = [] {
    Ref globals = Ref::steal(PyDict_New());
    if (!globals) throw_python_error();
    Ref variable = session_registry_contextvar();
    if (PyDict_SetItemString(globals.get(), "_ploven_session_registry", variable.get()) < 0) throw_python_error();
    if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) throw_python_error();
    // The variable is set inside the coroutine, so it takes effect in the context that runs the
    // step, before `coro` starts.
    Ref result = Ref::steal(PyRun_String("async def _ploven_run_step(handle, coro):\n"
                                         "    _ploven_session_registry.set(handle)\n"
                                         "    return await coro\n",
                                         Py_file_input, globals.get(), globals.get()));
    if (!result) throw_python_error();
    PyObject* function = PyDict_GetItemString(globals.get(), "_ploven_run_step");
    if (function == nullptr) {
      PyErr_SetString(PyExc_RuntimeError, "failed to compile _ploven_run_step helper");
      throw_python_error();
    }
    // The dictionary only lends the function; this extra reference keeps it for the process.
    return Ref::borrow(function).release();
  }();
  return Ref::borrow(helper);
}

Ref new_session_registry_handle(std::shared_ptr<engine::SessionRefRegistry> registry) {
  return make_session_registry_handle(std::move(registry));
}

Ref wrap_session_ref_registry(std::shared_ptr<engine::SessionRefRegistry> registry) {
  return make_session_registry_handle(std::move(registry));
}

std::shared_ptr<engine::SessionRefRegistry> registry_of(PyObject* object) { return registry_of_handle(object); }

}  // namespace ploven::py
