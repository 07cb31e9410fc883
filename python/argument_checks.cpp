#include "python/argument_checks.h"

#include <cstring>
#include <limits>

#include "python/bind/error.h"
#include "python/byte_input.h"

namespace ploven::py {

namespace {

// `os.fspath(value)`: a str or bytes; anything else raises TypeError naming the argument as expecting `kinds`.
Ref fs_path_of(PyObject* value, ArgName where, const char* kinds) {
  Ref text = Ref::steal(PyOS_FSPath(value));
  if (!text) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python_error();
    clear_error_for_fallback();
    throw_wrong_type(where, kinds, value);
  }
  return text;
}

std::string encoded_path(PyObject* text) {
  Ref encoded = checked(PyUnicode_EncodeFSDefault(text));
  return std::string(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
}

}  // namespace

std::string extract_fs_path(PyObject* value, ArgName where) {
  Ref text = fs_path_of(value, where, "str");
  if (!PyUnicode_Check(text.get())) throw_wrong_type(where, "str", text.get());
  return encoded_path(text.get());
}

std::string extract_path_like(PyObject* value, ArgName where) {
  Ref text = fs_path_of(value, where, "str, bytes or os.PathLike");
  if (PyBytes_Check(text.get())) {
    return std::string(PyBytes_AS_STRING(text.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(text.get())));
  }
  return encoded_path(text.get());
}

namespace {

[[noreturn]] void throw_out_of_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  throw_python_error();
}

std::uint8_t byte_item(PyObject* item, const char* param) {
  const long value = PyLong_AsLong(item);
  if (value == -1 && PyErr_Occurred()) throw_argument_error(param);
  if (value < 0 || value > 255) throw_out_of_range();
  return static_cast<std::uint8_t>(value);
}

Ref index_argument(PyObject* value, const char* param) {
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) throw_argument_error(param);
  return index;
}

}  // namespace

bool is_numpy_bool(PyObject* value) {
  const char* name = Py_TYPE(value)->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

void throw_not_instance(const char* param, const char* expected, PyObject* got) {
  throw_wrong_type({nullptr, param}, expected, got);
}

std::string text_argument(PyObject* value, const char* param) {
  if (!PyUnicode_Check(value)) throw_not_instance(param, "str", value);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) throw_python_error();
  return std::string(data, static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> bytes_argument(PyObject* value, const char* param) {
  if (PyBytes_Check(value)) return copy_bytes(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value));
  if (PyByteArray_Check(value)) return copy_bytes(PyByteArray_AS_STRING(value), PyByteArray_GET_SIZE(value));
  if (PyUnicode_Check(value)) throw_argument_type_error(param, "a str is not a byte string; encode it to bytes first");
  if (!PySequence_Check(value)) throw_not_instance(param, "Sequence", value);
  std::vector<std::uint8_t> bytes;
  const Py_ssize_t hint = PySequence_Size(value);
  if (hint >= 0) {
    bytes.reserve(static_cast<std::size_t>(hint));
  } else {
    clear_error_for_fallback();  // the length is only a capacity hint
  }
  Ref iterator = Ref::steal(PyObject_GetIter(value));
  if (!iterator) throw_argument_error(param);
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) bytes.push_back(byte_item(item.get(), param));
  if (PyErr_Occurred()) throw_argument_error(param);
  return bytes;
}

std::uint32_t u32_argument(PyObject* value, const char* param) {
  Ref index = index_argument(value, param);
  const long long number = PyLong_AsLongLong(index.get());
  if (number == -1 && PyErr_Occurred()) throw_python_error();
  if (number < 0 || number > std::numeric_limits<std::uint32_t>::max()) throw_out_of_range();
  return static_cast<std::uint32_t>(number);
}

std::uint64_t u64_argument(PyObject* value, const char* param) {
  Ref index = index_argument(value, param);
  const unsigned long long number = PyLong_AsUnsignedLongLong(index.get());
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
  return number;
}

bool bool_argument(PyObject* value, const char* param) {
  if (PyBool_Check(value)) return value == Py_True;
  if (is_numpy_bool(value)) {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) throw_argument_error(param);
    return truth == 1;
  }
  throw_not_instance(param, "bool", value);
}

double f64_argument(PyObject* value, const char* param) {
  const double number = PyFloat_AsDouble(value);
  if (number == -1.0 && PyErr_Occurred()) throw_argument_error(param);
  return number;
}

std::string text_to_parse(PyObject* value, ArgName where) {
  if (!PyUnicode_Check(value)) return extract_string(value, where);  // raises its TypeError
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(value, &size)) return std::string(data, static_cast<size_t>(size));
  clear_error_for_fallback();
  Ref bytes = checked(PyUnicode_AsEncodedString(value, "utf-8", "surrogatepass"));
  return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

}  // namespace ploven::py
