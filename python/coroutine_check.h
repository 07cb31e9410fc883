#pragma once
// Asking Python whether a callable is a coroutine function. Interpreter lock held.

#include "python/bind/error.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// `inspect.iscoroutinefunction(callable)` through the `inspect` module given; False when the call raises
/// (the error is cleared) or answers anything but True.
inline bool is_coroutine_function(PyObject* inspect, PyObject* callable) {
  Ref answer = Ref::steal(PyObject_CallMethod(inspect, "iscoroutinefunction", "O", callable));
  if (!answer) clear_error_for_fallback();
  return answer.get() == Py_True;
}

}  // namespace ploven::py
