/*
 * Holds the non-template half of the record conversions: readers that turn a Python argument into
 * a C++ scalar, throwing when the interpreter reports an error, and the `append_repr` overloads
 * that the repr templates build on.
 */
#include "python/types/record.h"

#include "python/argument_checks.h"

namespace ploven::py {

double float_argument(PyObject* value, ArgName where) {
  const double number = PyFloat_AsDouble(value);
  // -1.0 is both a legal value and the failure marker, so only a pending Python error tells them
  // apart.
  if (number == -1.0 && PyErr_Occurred()) throw_argument_error(where.name);
  return number;
}

bool bool_argument(PyObject* value, ArgName where) {
  return bool_argument(value, where.name);
}

std::uint64_t index_argument(PyObject* value, ArgName where, std::uint64_t max) {
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) throw_argument_error(where.name);
  // A full 64-bit range needs the unsigned read, since values from 2^63 up do not fit a `long
  // long`.
  if (max == std::numeric_limits<std::uint64_t>::max()) {
    const unsigned long long number = PyLong_AsUnsignedLongLong(index.get());
    if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
    return number;
  }
  const long long number = PyLong_AsLongLong(index.get());
  if (number == -1 && PyErr_Occurred()) throw_python_error();
  // With a `max` of 255, 255 passes while 256 and -1 are refused, so the caller's narrowing cast
  // loses nothing.
  if (number < 0 || static_cast<unsigned long long>(number) > max) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw_python_error();
  }
  return static_cast<std::uint64_t>(number);
}

void append_repr(std::string& out, const std::string& text) { codec::append_debug_quoted(out, text); }
void append_repr(std::string& out, const std::filesystem::path& path) { codec::append_debug_quoted(out, path.native()); }
void append_repr(std::string& out, bool flag) { out += flag ? "true" : "false"; }
void append_repr(std::string& out, double number) { codec::append_float(out, number, codec::FloatLayout::Repr); }
void append_repr(std::string& out, float number) { codec::append_float(out, number, codec::FloatLayout::Repr); }

}  // namespace ploven::py
