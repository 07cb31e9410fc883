/*
 * Turns a Python value into a vector of bytes, or raises a Python error worded for the caller, and
 * turns bytes back into a Python object. Both readers share `read_bytes` and differ only in the
 * `Subject` they pass: one with an argument name gets the binding layer's wording for type errors.
 * The result is always a copy, independent of the Python object.
 */
#include "python/byte_input.h"

#include "platform/codec/text.h"
#include "python/bind/error.h"

namespace ploven::py {
namespace {

// How a refusal is worded: after `subject` ("body must be ..."), or, for an argument, as the binding
// layer words argument errors ("argument 'data': ...").
struct Subject {
  // Held by reference: the string must outlive every use of the `Subject`.
  const std::string& text;
  const char* argument = nullptr;
};

[[noreturn]] void refuse(Subject subject, const char* expectation, const char* expected, PyObject* offending) {
  if (subject.argument != nullptr) throw_wrong_type({nullptr, subject.argument}, expected, offending);
  PyErr_Format(PyExc_TypeError, "%s must %s, not %s", subject.text.c_str(), expectation, Py_TYPE(offending)->tp_name);
  throw_python_error();
}

// Names the argument and the value (cut to an excerpt: an integer may have thousands of digits).
[[noreturn]] void out_of_range(Subject subject, PyObject* item) {
  // Shown when the repr fails, as it does for an integer beyond the interpreter's digit limit, or
  // cannot be encoded as UTF-8.
  std::string shown = "an integer out of range";
  Ref text = Ref::steal(PyObject_Repr(item));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 != nullptr) shown = codec::excerpt(utf8);
  clear_error_for_fallback();
  PyErr_Format(PyExc_OverflowError, "%s must hold integers 0 to 255, not %s", subject.text.c_str(), shown.c_str());
  throw_python_error();
}

std::uint8_t byte_of(PyObject* item, Subject subject) {
  // Accepts `int`, its subclasses such as `bool`, and objects with `__index__`; a float is refused
  // even when whole.
  if (!PyLong_Check(item) && !PyIndex_Check(item)) refuse(subject, "hold integers 0 to 255", "int", item);
  const long value = PyLong_AsLong(item);
  // -1 is also a valid conversion result, so only a pending exception marks failure; a real -1
  // falls through to the range check.
  if (value == -1 && PyErr_Occurred()) {
    // An integer too large for a C long, such as 2**70, is reported like 256; any other exception,
    // raised by `__index__` say, is passed on.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
      if (subject.argument != nullptr) throw_argument_error(subject.argument);
      throw_python_error();
    }
    clear_error_for_fallback();
    out_of_range(subject, item);
  }
  if (value < 0 || value > 255) out_of_range(subject, item);
  return static_cast<std::uint8_t>(value);
}

std::vector<std::uint8_t> read_bytes(PyObject* value, Subject subject) {
  if (PyBytes_Check(value)) return copy_bytes(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value));
  if (PyByteArray_Check(value)) return copy_bytes(PyByteArray_AS_STRING(value), PyByteArray_GET_SIZE(value));
  // A `str` passes the sequence check too, so it has to be refused before the loop.
  if (PyUnicode_Check(value) && subject.argument != nullptr) {
    throw_argument_type_error(subject.argument, "Can't extract `str` to `Vec`");
  }
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    refuse(subject, "be bytes or a sequence of integers 0 to 255", "Sequence", value);
  }
  const Py_ssize_t length = PySequence_Size(value);
  if (length < 0) throw_python_error();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(length));
  // The length is read once: items added while `__index__` runs Python code are ignored.
  for (Py_ssize_t i = 0; i < length; ++i) {
    Ref item = checked(PySequence_GetItem(value, i));
    bytes.push_back(byte_of(item.get(), subject));
  }
  return bytes;
}

}  // namespace

std::vector<std::uint8_t> copy_bytes(const char* data, Py_ssize_t size) {
  const auto* first = reinterpret_cast<const std::uint8_t*>(data);
  return std::vector<std::uint8_t>(first, first + size);
}

std::vector<std::uint8_t> read_byte_input(PyObject* value, const std::string& subject) {
  return read_bytes(value, {subject});
}

std::vector<std::uint8_t> extract_byte_input(PyObject* value, ArgName where) {
  // The full wording reaches the user in range errors, as in "f() argument 'data' must hold
  // integers 0 to 255, not 256"; type errors use `where.name` alone.
  const std::string subject =
      where.function != nullptr ? std::string(where.function) + "() argument '" + where.name + "'"
                                : "argument '" + std::string(where.name) + "'";
  return read_bytes(value, {subject, where.name});
}

Ref to_python_bytes(std::span<const std::uint8_t> bytes) {
  Ref object = checked(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
  return object;
}

}  // namespace ploven::py
