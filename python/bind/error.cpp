#include "python/bind/error.h"

#include <new>
#include <vector>

#include "python/bind/gil.h"

namespace ploven::py {
namespace {

std::string describe(PyObject* value) {
  Ref text = Ref::steal(PyObject_Str(value));
  if (!text) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  return std::string(data, static_cast<size_t>(size));
}

// The MemoryError that `fetch` gives where none can be made, made as the module loads. Shared by every
// such failure, as the interpreter shared one before it kept a few spare instances.
PyObject* spare_memory_error = nullptr;

// The instance of the exception class `type` made from `value`, as calling the class makes it, without
// the call's recursion check: an error raised at the recursion limit (a RecursionError whose text says
// where) is made there with its own text, as the interpreter makes it in the headroom it keeps beyond
// the limit. A class's own Python `__new__` or `__init__` still counts its depth.
PyObject* make_instance(PyObject* type, PyObject* value) {
  const Ref args = value == nullptr || value == Py_None ? Ref::steal(PyTuple_New(0))
                   : PyTuple_Check(value)               ? Ref::borrow(value)
                                                        : Ref::steal(PyTuple_Pack(1, value));
  if (!args) return nullptr;
  auto* cls = reinterpret_cast<PyTypeObject*>(type);
  if (cls->tp_new == nullptr) return PyObject_Call(type, args.get(), nullptr);
  PyObject* made = cls->tp_new(cls, args.get(), nullptr);
  if (made == nullptr || !PyObject_TypeCheck(made, cls)) return made;
  if (initproc init = Py_TYPE(made)->tp_init; init != nullptr && init(made, args.get(), nullptr) < 0) {
    Py_DECREF(made);
    return nullptr;
  }
  return made;
}

// Makes the exception of (type, value, traceback) an instance, as PyErr_NormalizeException does.
// Where the instance cannot be made, the error of that attempt is made instead; PyErr_NormalizeException
// tries so 32 times and then ends the process when the error is a MemoryError ("Cannot recover from
// MemoryErrors while normalizing exceptions"), which is what a heap with no room gives each time. Here
// a few attempts are made, and then the spare MemoryError stands for the exception.
void normalize(PyObject*& type, PyObject*& value, PyObject*& traceback) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (!PyExceptionClass_Check(type)) return;  // left as it is, as PyErr_NormalizeException leaves it
    int made_already = 0;
    if (value != nullptr && PyExceptionInstance_Check(value)) {
      made_already = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(value)), type);
    }
    if (made_already > 0) {
      PyErr_NormalizeException(&type, &value, &traceback);  // an instance already: it only takes its type
      return;
    }
    PyObject* made = nullptr;
    if (made_already == 0) {
      made = make_instance(type, value);
      if (made != nullptr && !PyExceptionInstance_Check(made)) {
        PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", type,
                     Py_TYPE(made)->tp_name);
        Py_CLEAR(made);
      }
    }
    if (made != nullptr) {
      Py_XDECREF(value);
      value = made;
      continue;
    }
    // The error of the attempt stands for the exception, with its traceback where it has none.
    Py_DECREF(type);
    Py_XDECREF(value);
    PyObject* earlier_traceback = traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (traceback == nullptr) {
      traceback = earlier_traceback;
    } else {
      Py_XDECREF(earlier_traceback);
    }
    if (type == nullptr) break;  // (no error was set: cannot happen)
  }
  // Only a MemoryError stands for a heap with no room. Any other error of the attempts goes to the
  // interpreter's own normalisation: a RecursionError raised at the recursion limit fails to be made
  // there each time, and the interpreter makes it in the headroom it keeps beyond the limit.
  if (spare_memory_error == nullptr || (type != nullptr && !PyErr_GivenExceptionMatches(type, PyExc_MemoryError))) {
    if (type == nullptr) PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    return;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  type = Py_NewRef(PyExc_MemoryError);
  value = Py_NewRef(spare_memory_error);
}

std::vector<ErrorConverter>& converters() {
  static std::vector<ErrorConverter> list;
  return list;
}

}  // namespace

std::string exception_display(PyObject* exception) {
  ErrorStateGuard keep;
  std::string name = "<failed to extract type name>";
  Ref qualname = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exception)), "__qualname__"));
  if (qualname && PyUnicode_Check(qualname.get())) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(qualname.get(), &size)) name.assign(data, static_cast<size_t>(size));
  }
  PyErr_Clear();
  return name + ": " + describe(exception);
}

PythonError::PythonError(Ref value, std::string text)
    : Error(std::move(text)), value_(std::make_shared<const Ref>(std::move(value))) {}

PythonError PythonError::fetch() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
    PyErr_Fetch(&type, &value, &traceback);
  }
  normalize(type, value, traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  Ref instance = Ref::steal(value);
  std::string text = describe(instance.get());
  return PythonError(std::move(instance), std::move(text));
}

void make_spare_memory_error() {
  if (spare_memory_error == nullptr) spare_memory_error = checked(PyObject_CallNoArgs(PyExc_MemoryError)).release();
}

void PythonError::restore() const {
  PyObject* value = this->value();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  PyObject* traceback = PyException_GetTraceback(value);  // new reference or nullptr
  Py_INCREF(type);
  Py_INCREF(value);
  PyErr_Restore(type, value, traceback);
}

void throw_python_error() { throw PythonError::fetch(); }

void attach_cause(const PythonError& cause) noexcept {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  normalize(type, value, traceback);
  if (value != nullptr && value != cause.value()) PyException_SetCause(value, Py_NewRef(cause.value()));
  PyErr_Restore(type, value, traceback);
}

bool stops_the_program(PyObject* type) noexcept {
  return type != nullptr && (PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt) ||
                             PyErr_GivenExceptionMatches(type, PyExc_SystemExit));
}

void clear_error_for_fallback() {
  PyObject* pending = PyErr_Occurred();
  if (pending == nullptr) return;
  if (stops_the_program(pending) || PyErr_GivenExceptionMatches(pending, PyExc_MemoryError)) throw_python_error();
  PyErr_Clear();
}

Ref exception_text(std::string_view message) {
  std::string escaped;
  if (message.find('\0') != std::string_view::npos) {
    escaped.reserve(message.size() + 8);
    for (char c : message) {
      if (c == '\0') {
        escaped += "\\0";
      } else {
        escaped += c;
      }
    }
    message = escaped;
  }
  return Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
}

std::string_view error_message(const std::exception& error) noexcept {
  if (const auto* ours = dynamic_cast<const Error*>(&error)) return ours->message();
  return error.what();
}

void set_error_text(PyObject* type, std::string_view message) noexcept {
  try {
    Ref text = exception_text(message);
    if (text) PyErr_SetObject(type, text.get());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
}

std::nullptr_t raise(PyObject* type, std::string_view message) {
  set_error_text(type, message);
  return nullptr;
}

void register_error_converter(ErrorConverter converter) { converters().push_back(std::move(converter)); }

void set_python_error(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const PythonError& python) {
    python.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& other) {
    // A conversion builds the exception's text, and so can run out of memory itself.
    try {
      const auto& list = converters();
      bool converted = false;
      for (auto it = list.rbegin(); it != list.rend() && !converted; ++it) converted = (*it)(other);
      if (!converted) set_error_text(PyExc_RuntimeError, error_message(other));
      if (const auto* caused = dynamic_cast<const CarriesPythonCause*>(&other); caused && caused->python_cause()) {
        attach_cause(*caused->python_cause());
      }
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (...) {  // not on a forced unwind's path: noexcept, which would end the process anyway
      PyErr_SetString(PyExc_SystemError, "a C++ exception could not be converted to a Python one");
    }
  } catch (...) {  // not on a forced unwind's path: noexcept, which would end the process anyway
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

void set_python_error_from_current() noexcept { set_python_error(std::current_exception()); }

}  // namespace ploven::py
