#pragma once
// The Python face of the metrics endpoint: `init_prometheus`. Interpreter lock held.

#include "python/bind/python.h"

namespace ploven::py {

/// Adds `init_prometheus`.
void add_prometheus_entries(PyObject* module);

}  // namespace ploven::py
