#pragma once
// Work the module does when the interpreter exits: each piece is a module-level function registered
// with Python's `atexit`, so that it runs before the interpreter and the native libraries go.

#include "python/bind/python.h"

namespace ploven::py {

/// Registers `definition` (a function without arguments, living for the process) with `atexit`, once
/// per process however often it is called. Interpreter lock held; throws `PythonError` on failure.
void register_at_exit_once(PyMethodDef& definition);

}  // namespace ploven::py
