// The module body of `ploven`: multi-phase initialisation with one exec slot.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "module_exec expects a module object");
    return -1;
  }
  PyObject* all = PyList_New(0);
  if (all == nullptr) return -1;
  if (PyModule_AddObject(module, "__all__", all) < 0) {
    Py_DECREF(all);
    return -1;
  }
  PyObject* name = PyUnicode_FromString("__version__");
  if (name == nullptr) return -1;
  int rc = PyList_Append(all, name);
  Py_DECREF(name);
  if (rc < 0) return -1;
  return PyModule_AddStringConstant(module, "__version__", "0.6.74");
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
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

PyMODINIT_FUNC PyInit_ploven() { return PyModuleDef_Init(&module_def); }
