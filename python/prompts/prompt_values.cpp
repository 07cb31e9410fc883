/*
 * Turns Python call arguments into the values the prompt classes need, raising a Python error for
 * a wrong type.
 */
#include "python/prompts/prompt_values.h"

#include <string>

#include "python/bind/error.h"

namespace ploven::py {

namespace {

// Serves only an error message, so its own failures are cleared and become "unknown"; left
// pending, they would get in the way of the TypeError being built.
std::string type_name(PyObject* value) {
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__"));
  if (!name || !PyUnicode_Check(name.get())) {
    clear_error_for_fallback();
    return "unknown";
  }
  const char* text = PyUnicode_AsUTF8(name.get());
  if (text == nullptr) {
    clear_error_for_fallback();
    return "unknown";
  }
  return text;
}

}  // namespace

prompts::Variables variables_from_keywords(PyObject* keywords) {
  prompts::Variables variables;
  if (keywords == nullptr) return variables;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // PyDict_Next lends its references, and the dict must not change size during the loop.
  while (PyDict_Next(keywords, &position, &key, &value)) {
    const std::string name = extract_string(key, {"render", "variables"});
    if (!PyUnicode_Check(value)) {
      raise(PyExc_TypeError, "variable '" + name + "' must be a string, got " + type_name(value));
      throw_python_error();
    }
    variables.insert_or_assign(name, extract_string(value, {"render", name.c_str()}));
  }
  return variables;
}

std::filesystem::path extract_path(PyObject* value, ArgName where) {
  Ref fspath = Ref::steal(PyOS_FSPath(value));
  if (!fspath) {
    // Only a TypeError is reworded; another exception raised inside `__fspath__` reaches the
    // caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python_error();
    clear_error_for_fallback();
    throw_wrong_type(where, "str or os.PathLike", value);
  }
  // PyOS_FSPath also lets bytes through, so they are refused here.
  if (!PyUnicode_Check(fspath.get())) throw_wrong_type(where, "str or os.PathLike", value);
  Ref encoded = checked(PyUnicode_EncodeFSDefault(fspath.get()));
  return std::filesystem::path(std::string(PyBytes_AS_STRING(encoded.get()), PyBytes_GET_SIZE(encoded.get())));
}

}  // namespace ploven::py
