#pragma once
// The Python `CustomProvider` (see custom_provider.cpp). Interpreter lock held.

#include "python/bind/python.h"

namespace ploven::py {

/// Adds `CustomProvider` (run 41 of the registration table).
void add_custom_provider_entry(PyObject* module);

}  // namespace ploven::py
