#pragma once
// `BlockingModel`: a `Model` driven from synchronous code. Interpreter lock held.

#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot blocking_model_type;

/// Adds `BlockingModel`.
void add_blocking_model_entry(PyObject* module);

}  // namespace ploven::py
