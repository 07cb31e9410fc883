#pragma once
// Classes with str constants as class attributes (`Role.USER`, `MediaType.PNG`, `JobStatus.QUEUED`): one
// table of names and texts sets the attributes and gives their stub records. Interpreter lock held.

#include <span>
#include <string_view>

#include "python/bind/class.h"

namespace ploven::py {

/// One str class attribute: its name and its text.
struct StringConstant {
  const char* name;
  std::string_view value;
};

/// A `class_attributes` hook that sets every constant of `Constants` (an array of `StringConstant`) on
/// the new type.
template <const auto& Constants>
void set_string_constants(PyObject* type) {
  for (const StringConstant& constant : Constants) {
    if (PyObject_SetAttrString(type, constant.name, to_python(constant.value).get()) < 0) throw_python_error();
  }
}

/// The stub records of the constants: one str attribute each.
inline stub::Records string_constant_stubs(std::span<const StringConstant> constants) {
  stub::Records records;
  for (const StringConstant& constant : constants) records.push_back(stub::attr(constant.name, stub::str()));
  return records;
}

/// The spec of a class that holds only the constants of `Constants`; Python cannot instantiate it.
template <const auto& Constants>
ClassSpec string_constants_spec(const char* name, const char* doc) {
  ClassSpec s;
  s.name = name;
  s.doc = doc;
  s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
  s.class_attributes = &set_string_constants<Constants>;
  s.stub = string_constant_stubs(Constants);
  return s;
}

}  // namespace ploven::py
