#pragma once
// How Python code running inside a step carries its run's session-reference registry: the context
// variable `_ploven_session_registry` and the opaque `_SessionRegistryHandle` objects stored in it.
// Neither is a module attribute; the workflow layer sets the variable around each step, and the value
// conversion reads it.

#include <memory>

#include "engine/session_ref.h"
#include "python/bind/args.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// The process-wide `contextvars.ContextVar` named "_ploven_session_registry" (default None), made on
/// first use and kept for the process (a new reference). Throws PythonError with the exception of the
/// import or the constructor; nothing is kept then, so the next call tries again. Interpreter lock held.
Ref session_registry_contextvar();

/// A new `_SessionRegistryHandle` holding a shared reference to `registry`. Interpreter lock held;
/// throws PythonError.
Ref make_session_registry_handle(std::shared_ptr<engine::SessionRefRegistry> registry);

/// The registry of `object` when it is a `_SessionRegistryHandle` (or an instance of a subtype), else
/// nullptr. Interpreter lock held; never raises.
std::shared_ptr<engine::SessionRefRegistry> registry_of_handle(PyObject* object);

/// `registry_of_handle`, or the TypeError of a mismatch naming `_SessionRegistryHandle` and the
/// argument (thrown as PythonError), for callers that take a handle as an argument.
std::shared_ptr<engine::SessionRefRegistry> extract_session_registry_handle(PyObject* object, ArgName where);

/// The registry held by the context variable in the current Python context, or nullptr when it holds
/// anything else or cannot be read (such errors are discarded). Interpreter lock held.
std::shared_ptr<engine::SessionRefRegistry> context_session_registry() noexcept;

}  // namespace ploven::py
