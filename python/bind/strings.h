#pragma once
// Interned attribute names and cached functions that the bridge calls on every hop. Each is made
// on first use and kept for the life of the process. Interpreter lock held.

#include "python/bind/python.h"

namespace ploven::py::interned {

PyObject* add_reader();
PyObject* remove_reader();
PyObject* call_soon();
PyObject* create_future();
PyObject* create_task();
PyObject* add_done_callback();
PyObject* remove_done_callback();
PyObject* set_result();
PyObject* set_exception();
PyObject* cancel();
PyObject* cancelled();
PyObject* done();
PyObject* result();
PyObject* exception();
/// Made as the module loads: closing a coroutine that will never run must not need memory.
PyObject* close();
/// The keyword-name tuple ("context",).
PyObject* context_kwnames();
/// The keyword-name tuple ("context", "name").
PyObject* context_name_kwnames();

/// asyncio.get_running_loop (raises when none runs) and asyncio._get_running_loop (None).
PyObject* get_running_loop();
PyObject* get_running_loop_or_none();

}  // namespace ploven::py::interned
