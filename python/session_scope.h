#pragma once
// The step session scope: how Python code running inside a step finds its run's session-reference
// registry. The context variable `_ploven_session_registry` holds, while a step runs, an opaque
// `_SessionRegistryHandle` on the run's registry: a coroutine step's task starts in a copy of the
// caller's context in which the variable is already set, and any other awaitable the engine runs for a
// step (a `SubExecutable`'s) runs inside the compiled helper `_ploven_run_step`, which sets the variable
// first thing inside its own task. Neither the variable nor the handle class is a module attribute.
//
// Every function here needs the interpreter lock.

#include <memory>

#include "engine/state/session_ref.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// The process-wide `contextvars.ContextVar("_ploven_session_registry", default=None)`, made on first
/// use and kept for the process (a new reference). Throws PythonError with the exception of the import or
/// the constructor; nothing is kept then, so the next call tries again.
Ref session_registry_contextvar();

/// The coroutine function `_ploven_run_step(handle, coro)`, compiled on first use from its fixed
/// source and kept for the process (a new reference): it sets the context variable to `handle` inside
/// the calling task, then returns `await coro`. Throws PythonError: the compile or execution error, the
/// failure of `session_registry_contextvar`, or RuntimeError "failed to compile _ploven_run_step helper";
/// nothing is kept then, so the next call tries again.
Ref run_step_helper();

/// A new `_SessionRegistryHandle` holding a shared reference to `registry`. Throws PythonError.
Ref new_session_registry_handle(std::shared_ptr<engine::SessionRefRegistry> registry);

/// The registry of `object` when it is a `_SessionRegistryHandle` (or an instance of a subtype), else
/// nullptr. Never raises.
std::shared_ptr<engine::SessionRefRegistry> registry_of_handle(PyObject* object);

/// `registry_of_handle`, or the TypeError "argument '<param>': '<type>' object is not an instance of
/// '_SessionRegistryHandle'" (thrown as PythonError), for callers that take a handle as an argument.
std::shared_ptr<engine::SessionRefRegistry> extract_session_registry_handle(PyObject* object, const char* param);

/// The registry held by the context variable in the current Python context, or nullptr when it holds
/// anything else or cannot be read (such errors are discarded).
std::shared_ptr<engine::SessionRefRegistry> context_session_registry() noexcept;

}  // namespace ploven::py
