// The module body of `ploven`: multi-phase initialisation with one exec slot. Importing creates
// Python objects only: no thread, no task runtime, no file, no connection.

#include "platform/tracing/subscriber.h"
#include "python/bind/error.h"
#include "python/bind/gil.h"
#include "python/bind/python.h"
#include "python/bind/strings.h"
#include "python/error.h"
#include "python/manager/hub_backends.h"
#include "python/native_exit.h"
#include "python/registry.h"
#include "python/workflow/event_types.h"
#ifdef PLOVEN_TEST_HOOKS
#include "python/testing/hooks.h"
#endif

namespace ploven::py {
namespace {

constexpr const char* kVersion = "0.6.74";

// asyncio makes its event loop policy at its first use (the process's first asyncio.run), under a lock
// of its own around an import, which gives up the interpreter lock: a fork from another thread meanwhile
// copies that lock held, and the child's first asyncio.run waits for it for ever. Where asyncio is imported
// already, its policy is made here, as the module loads (importing asyncio just for this would slow every
// import of the module down).
void make_asyncio_policy_if_imported() {
  const Ref name = checked(PyUnicode_FromString("asyncio"));
  const Ref asyncio = Ref::steal(PyImport_GetModule(name.get()));
  if (!asyncio) {
    if (PyErr_Occurred()) throw_python_error();
    return;
  }
  (void)checked(PyObject_CallMethod(asyncio.get(), "get_event_loop_policy", nullptr));
}

void module_body(PyObject* module) {
  // 1. Tracing. An install that fails (another subscriber owns the process) leaves the import be.
  (void)tracing::install_global_subscriber();
  install_error_conversions();
  make_spare_memory_error();
  (void)interned::close();
  // Thread states for the module's first threads, made here under the interpreter lock.
  stock_thread_states();
  make_asyncio_policy_if_imported();
  // Native work still running at exit is stopped before the interpreter and the native libraries go.
  register_native_work_stop_at_exit();
  // 2. The version.
  module_add_constant(module, "__version__", to_python(std::string_view(kVersion)), stub::str());
  // 3. The hook through which the engine reads the data of Python events it carries (once per
  //    process: later installations change nothing).
  install_native_serializer();
  //    The local backends built into the module join the model manager's hub loader.
  register_hub_backends();
  // 4. Every class, enum, function, constant and subsystem exception, in the fixed order.
  add_registration_table(module);
  // 5. The PlovenError family, last.
  create_exception_types(module);
#ifdef PLOVEN_TEST_HOOKS
  // Private hooks for the test suite, only in a test build and with PLOVEN_TESTING=1; never in `__all__`.
  add_testing_hooks_if_enabled(module);
#endif
}

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "module_exec expects a module object");
    return -1;
  }
  return guarded(
      [&] {
        module_body(module);
        return 0;
      },
      -1);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "ploven",
    "The top-level Python module for `Ploven`.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace ploven::py

PyMODINIT_FUNC PyInit_ploven() { return PyModuleDef_Init(&ploven::py::module_def); }
