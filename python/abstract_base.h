#pragma once
// Base classes that Python code subclasses to supply an implementation (checkpoint stores, sub-executables,
// peer clients): a constructor that behaves like object.__new__, and the error of a method left
// unimplemented. Interpreter lock held.

#include "python/bind/class.h"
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

/// The spec of such a base class, subclassable and made by `new_function` (`abstract_base_new` or
/// `argumentless_base_new`); the caller adds the methods and stub records.
ClassSpec subclassable_base_spec(const char* name, const char* doc, newfunc new_function);

/// Raises NotImplementedError with `message` (thrown as PythonError).
[[noreturn]] void throw_not_overridden(const char* message);

/// The body of a base method whose one argument is a str (an id, a text): binds the call to `signature`,
/// checks that argument (a TypeError naming it), then raises NotImplementedError with `message`.
[[noreturn]] void refuse_with_text_argument(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames, const char* message);

/// A base method without arguments that raises NotImplementedError with `Message`.
template <const char* Message>
Ref refuse_without_arguments(PyObject*) {
  throw_not_overridden(Message);
}

/// A base method of one argument of any value: binds its call to `Sig`, then raises NotImplementedError with
/// `Message`.
template <const Signature& Sig, const char* Message>
Ref refuse_with_any_argument(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind<1>(Sig, args, nargs, kwnames);
  throw_not_overridden(Message);
}

/// A base method whose one argument is a str: `refuse_with_text_argument` as a method entry.
template <const Signature& Sig, const char* Message>
Ref refuse_text_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  refuse_with_text_argument(Sig, args, nargs, kwnames, Message);
}

}  // namespace ploven::py
