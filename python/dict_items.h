#pragma once
// Filling a result dict key by key. Interpreter lock held.

#include "python/bind/error.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// `dict[key] = value`. A null `value` (a conversion that failed, its error set) or a failed insert
/// propagates as PythonError.
inline void set_item(PyObject* dict, const char* key, const Ref& value) {
  if (!value || PyDict_SetItemString(dict, key, value.get()) < 0) throw_python_error();
}

}  // namespace ploven::py
