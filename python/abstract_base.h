#pragma once
// Base classes that Python code subclasses to supply an implementation (checkpoint stores, sub-executables,
// peer clients): a constructor that behaves like object.__new__, and the error of a method left
// unimplemented. Interpreter lock held.

#include "python/bind/fastcall_args.h"
#include "python/bind/python.h"

namespace ploven::py {

/// The Py_tp_new of such a base class: refuses arguments, as object.__new__ does, unless the class being
/// instantiated has an `__init__` of its own to take them, so a subclass whose `__init__` takes arguments
/// can be constructed. The instance has no state of its own.
PyObject* abstract_base_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

/// The Py_tp_new of a base whose constructor takes no arguments at all: any argument raises the argument
/// TypeError, also when a subclass with its own `__init__` is constructed without a `__new__` of its own.
PyObject* argumentless_base_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

/// Raises NotImplementedError with `message` (thrown as PythonError).
[[noreturn]] void throw_not_overridden(const char* message);

/// The body of a base method whose one argument is a str (an id, a text): binds the call to `signature`,
/// checks that argument (a TypeError naming it), then raises NotImplementedError with `message`.
[[noreturn]] void refuse_with_text_argument(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames, const char* message);

}  // namespace ploven::py
