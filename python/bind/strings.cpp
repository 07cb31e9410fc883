/*
 * Builds Python strings, keyword-name tuples and asyncio functions on first call and hands back
 * the same object afterwards. Each accessor holds its object in a function-local static whose
 * reference is never dropped, so callers get a borrowed pointer and must not release it. If making
 * one throws, the static stays unset and the next call tries again.
 */
#include "python/bind/strings.h"

#include "python/bind/error.h"

namespace ploven::py::interned {
namespace {

// Kept for the process: the interpreter owns interned strings, and the functions live in asyncio.
PyObject* intern(const char* text) {
  PyObject* name = PyUnicode_InternFromString(text);
  if (name == nullptr) throw_python_error();
  return name;
}

PyObject* asyncio_attribute(const char* name) {
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  if (asyncio == nullptr) throw_python_error();
  PyObject* attribute = PyObject_GetAttrString(asyncio, name);
  // The attribute holds its own strong reference, so the module's can go before the result is
  // tested.
  Py_DECREF(asyncio);
  if (attribute == nullptr) throw_python_error();
  return attribute;
}

}  // namespace

#define PLOVEN_INTERNED(name)            \
  PyObject* name() {                     \
    static PyObject* text = intern(#name); \
    return text;                         \
  }
PLOVEN_INTERNED(add_reader)
PLOVEN_INTERNED(remove_reader)
PLOVEN_INTERNED(call_soon)
PLOVEN_INTERNED(create_future)
PLOVEN_INTERNED(create_task)
PLOVEN_INTERNED(add_done_callback)
PLOVEN_INTERNED(remove_done_callback)
PLOVEN_INTERNED(set_result)
PLOVEN_INTERNED(set_exception)
PLOVEN_INTERNED(cancel)
PLOVEN_INTERNED(cancelled)
PLOVEN_INTERNED(done)
PLOVEN_INTERNED(result)
PLOVEN_INTERNED(exception)
PLOVEN_INTERNED(close)
#undef PLOVEN_INTERNED

PyObject* context_kwnames() {
  static PyObject* names = [] {
    PyObject* tuple = PyTuple_Pack(1, intern("context"));
    if (tuple == nullptr) throw_python_error();
    return tuple;
  }();
  return names;
}

PyObject* context_name_kwnames() {
  static PyObject* names = [] {
    // In a vectorcall, keyword values are matched to this tuple by position, so the value for
    // "context" must come before the one for "name".
    PyObject* tuple = PyTuple_Pack(2, intern("context"), intern("name"));
    if (tuple == nullptr) throw_python_error();
    return tuple;
  }();
  return names;
}

PyObject* get_running_loop() {
  static PyObject* function = asyncio_attribute("get_running_loop");
  return function;
}

PyObject* get_running_loop_or_none() {
  static PyObject* function = asyncio_attribute("_get_running_loop");
  return function;
}

}  // namespace ploven::py::interned
