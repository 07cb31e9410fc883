#pragma once
// Python exceptions as C++ errors and back: a fetched exception travels through engine code as a
// `PythonError`, and any C++ exception that reaches the interpreter becomes a Python exception
// through the converters each area registers.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/forced_unwind.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// A Python exception carried as a C++ error; `what()` is its `str()`, taken when it was fetched.
/// Copies share the exception and need no interpreter lock: an engine thread copies errors (rethrowing
/// them, exception_ptr machinery), and waiting for the lock there could end the thread mid-task when the
/// interpreter exits. May be dropped on any thread (its references are queued).
class PythonError : public Error {
 public:
  /// Takes the pending Python exception (the interpreter lock must be held and an error be set;
  /// with none set, a SystemError describing that is taken instead).
  static PythonError fetch();

  PythonError(PythonError&&) noexcept = default;
  PythonError& operator=(PythonError&&) noexcept = default;
  PythonError(const PythonError&) = default;
  PythonError& operator=(const PythonError&) = default;

  /// The exception instance (with its traceback in `__traceback__`).
  PyObject* value() const { return value_ ? value_->get() : nullptr; }
  /// Makes it the pending Python exception again, the very same instance.
  void restore() const;

 private:
  PythonError(Ref value, std::string text);
  std::shared_ptr<const Ref> value_;
};

/// The user's Python exception an engine error came from. Shared, so that the error stays copyable
/// without the interpreter lock.
using PythonCause = std::shared_ptr<const PythonError>;

/// Implemented by errors that came from a user's Python exception: the Python exception such an error
/// becomes gets that exception as its `__cause__`, so that its type and traceback survive.
class CarriesPythonCause {
 public:
  virtual const PythonCause& python_cause() const noexcept = 0;

 protected:
  ~CarriesPythonCause() = default;
};

/// Makes `cause` the `__cause__` of the pending exception. Lock held.
void attach_cause(const PythonError& cause) noexcept;

/// The one-line form of a Python exception used in engine messages: the qualified name of its type,
/// ": " and its `str()` ("<exception str() failed>" when that fails; "<failed to extract type name>"
/// for a type whose name cannot be read). Interpreter lock held; never raises.
std::string exception_display(PyObject* exception);

/// Makes the MemoryError that `PythonError::fetch` takes where the pending exception cannot be made an
/// instance for want of memory. Lock held; called as the module loads.
void make_spare_memory_error();

/// Fetches the pending Python exception and throws it as a `PythonError`.
[[noreturn]] void throw_python_error();

/// Takes over the new reference a C API call returned; nullptr means the call failed and left its
/// exception pending, which is thrown as `PythonError`. Lock held.
inline Ref checked(PyObject* created) {
  if (created == nullptr) throw_python_error();
  return Ref::steal(created);
}

/// Whether an exception of `type` asks the program to stop (KeyboardInterrupt, SystemExit): it must
/// reach the running asyncio loop or the caller, never end up as a message. Lock held.
bool stops_the_program(PyObject* type) noexcept;

/// For a fallback that replaces a failed lookup (a name that cannot be read, a method that is absent):
/// clears the pending exception, unless it is one no fallback may swallow (KeyboardInterrupt,
/// SystemExit, MemoryError), which is thrown on as `PythonError`. Lock held.
void clear_error_for_fallback();

/// The `str` an exception shows for an engine message: the whole message, bytes that are not UTF-8
/// replaced and a NUL byte shown as the two characters "\\0" (a NUL from outside data must neither cut
/// the text nor hide in it). Null with the Python error set when even that fails (memory). Lock held.
Ref exception_text(std::string_view message);

/// An engine error's whole message: `message()` of a `ploven::Error` (which may hold NUL bytes that
/// `what()` would stop at), `what()` of any other exception.
std::string_view error_message(const std::exception& error) noexcept;

/// Sets a Python exception of `type` with `message` (through `exception_text`). Lock held.
void set_error_text(PyObject* type, std::string_view message) noexcept;

/// Sets a Python exception of `type` with `message`; returns nullptr for `return raise(...)`.
std::nullptr_t raise(PyObject* type, std::string_view message);

/// One area's rule for turning its C++ errors into Python exceptions: returns true when it
/// recognised `error` and set the Python exception. Runs with the interpreter lock held.
using ErrorConverter = std::function<bool(const std::exception& error)>;

/// Adds a converter; converters added later are asked first. Call with the interpreter lock held,
/// during module set-up.
void register_error_converter(ErrorConverter converter);

/// Sets the Python exception for `error`: a `PythonError` is restored as it was, a
/// `std::bad_alloc` becomes MemoryError, the registered converters are asked, and anything else
/// becomes RuntimeError with its `what()`; an error that carries a Python cause attaches it.
/// Interpreter lock held.
void set_python_error(std::exception_ptr error) noexcept;

/// `set_python_error` for the exception being handled; call inside a catch block.
void set_python_error_from_current() noexcept;

/// Runs a C++ body for the interpreter: returns its result, or sets the Python exception for
/// whatever it threw and returns `on_error`. Only the forced unwind that ends the thread at the
/// interpreter's shutdown passes (into the interpreter's frames above, which it ends too): so it is
/// not `noexcept`, which would end the process there.
template <class Body, class Result = std::invoke_result_t<Body>>
Result guarded(Body&& body, Result on_error) {
  try {
    return body();
  } PLOVEN_CATCH_ALL {
    set_python_error_from_current();
    return on_error;
  }
}

/// Keeps the pending Python exception aside for its lifetime and puts it back afterwards, so that
/// Python code called from a destructor or callback cannot clobber it. Interpreter lock held.
class ErrorStateGuard {
 public:
  ErrorStateGuard() { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~ErrorStateGuard() { PyErr_Restore(type_, value_, traceback_); }
  ErrorStateGuard(const ErrorStateGuard&) = delete;
  ErrorStateGuard& operator=(const ErrorStateGuard&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

}  // namespace ploven::py
