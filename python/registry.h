#pragma once
// How names are added to the module: `module_add` and its forms for classes, enums, functions and
// exceptions. Every addition appends its name to `__all__`. Interpreter lock held; each throws
// `PythonError` on failure.

#include "python/bind/class.h"
#include "python/bind/ref.h"
#include "python/error.h"

namespace ploven::py {

/// Appends `name` to the module's `__all__` (creating the list on first use; TypeError when it is
/// not a list), then sets the attribute.
void module_add(PyObject* module, const char* name, Ref value);
/// Adds the class's type object under its bare class name.
void module_add_class(PyObject* module, TypeSlot& slot);
void module_add_enum(PyObject* module, EnumSlot& slot);
/// Adds a built-in function bound to the module, under the definition's `__name__`. The
/// definition must live for the process.
void module_add_function(PyObject* module, PyMethodDef& definition);
/// Adds an exception class under its registered name (which may differ from its `__name__`).
void module_add_exception(PyObject* module, const char* name, ExceptionSlot& slot);

/// The registration table: every class, enum, function, constant and subsystem exception of the
/// areas built so far, in the module's fixed order.
void add_registration_table(PyObject* module);

}  // namespace ploven::py
