#pragma once
// A thread that pthread_exit (or a cancellation) ends unwinds its stack with the exception
// `abi::__forced_unwind`. A handler may catch it, but must rethrow it: one that returns or goes on
// instead makes the C++ library end the process ("FATAL: exception not rethrown", SIGABRT).
//
// The Python interpreter ends a thread that way where the thread asks for the interpreter lock after
// the interpreter began to shut down (a daemon thread at `sys.exit`), and Python code gives the lock up
// and takes it back at any moment. So every catch-all on a path that Python code can run under starts
// with this one clause: `try { ... } PLOVEN_CATCH_ALL { ... }` is `catch (...)` that lets the unwinding
// through untouched. `scripts/check-forced-unwind` refuses a bare `catch (...)` in the code that Python
// threads run (python/, platform/runtime/), unless its handler always rethrows or its line says why no
// forced unwind reaches it ("not on a forced unwind's path: ...").

#include <cxxabi.h>

#define PLOVEN_CATCH_ALL                                                                                  \
  catch (abi::__forced_unwind&) {                                                                        \
    throw;                                                                                               \
  }                                                                                                      \
  catch (...)
