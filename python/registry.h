#pragma once
// How names are added to the module: `module_add` and its forms for classes, enums, functions,
// constants and exceptions. Every addition appends its name to `__all__`, and each form takes the
// stub records of what it adds (python/bind/stub.h). Interpreter lock held; each throws `PythonError`
// on failure.

#include <string>
#include <vector>

#include "python/bind/class.h"
#include "python/bind/ref.h"
#include "python/bind/stub.h"
#include "python/error.h"

namespace ploven::py {

/// One module entry with its stub records, as the module body reports it to the stub generator.
struct StubEntry {
  enum class Kind { Class, Function, Constant, Exception };
  std::string name;  // the module attribute
  Kind kind;
  stub::Records records;  // a class's member records; a function's signatures (several: overloads)
  stub::Type type;        // a constant's type
  std::vector<std::string> writable;  // a class's properties that have a setter
};

/// Where the module body reports each entry it adds: set by the stub generator before it imports
/// the module, null otherwise (the module itself never reads stub records). Not thread-safe: set
/// before the import.
void set_stub_catalogue(std::vector<StubEntry>* catalogue);

/// Appends `name` to the module's `__all__` (creating the list on first use; TypeError when it is
/// not a list), then sets the attribute. While `add_registration_table` runs, the addition is held
/// back and made in the registration order. Reports no stub records: a name added only this way fails
/// the stub generator, so public entries take one of the forms below.
void module_add(PyObject* module, const char* name, Ref value);
/// Adds the class's type object under its bare class name; its records are `ClassSpec::stub`.
void module_add_class(PyObject* module, TypeSlot& slot);
/// Adds a type made without a ClassSpec, with its records.
void module_add_type(PyObject* module, const char* name, PyTypeObject* type, stub::Records records);
/// Adds an enumeration; the generator types its members from the table itself.
void module_add_enum(PyObject* module, EnumSlot& slot);
/// Adds a built-in function bound to the module, under the definition's `__name__`, with its
/// signature record (`stub::function`; several for overloads). The definition must live for the
/// process.
void module_add_function(PyObject* module, PyMethodDef& definition, stub::Records signatures);
/// Adds a constant with its type.
void module_add_constant(PyObject* module, const char* name, Ref value, stub::Type type);
/// Adds an exception class under its registered name (which may differ from its `__name__`); the
/// generator takes its base from the class itself.
void module_add_exception(PyObject* module, const char* name, ExceptionSlot& slot);

/// The registration table: every class, enum, function, constant and subsystem exception of the
/// areas built so far, in the module's fixed order (one list of names in registry.cpp). RuntimeError
/// when an area adds a name twice or a name the order has no place for.
void add_registration_table(PyObject* module);

}  // namespace ploven::py
