#pragma once
// What the workflow API needs of the Python context area: the `Context` object handed to each step,
// the session scope a step runs in, and the Python face of a run's session registry. The context
// area provides these; until it lands, context_seam_fallback.cpp stands in with the least that runs
// steps (a step's `ctx` is then None). Interpreter lock held for all of them.

#include <memory>

#include "engine/context.h"
#include "engine/session_ref.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// The Python `Context` for one step invocation, sharing `context`.
Ref new_context(engine::Context context);
/// The compiled coroutine function `_ploven_run_step(handle, coro)`: sets `_ploven_session_registry`
/// to the handle inside its own task, then awaits the step's coroutine. Borrowed; lives for the process.
Ref run_step_helper();
/// A new `_SessionRegistryHandle` for `registry`.
Ref new_session_registry_handle(std::shared_ptr<engine::SessionRefRegistry> registry);
/// The Python `SessionRefRegistry` sharing `registry`.
Ref wrap_session_ref_registry(std::shared_ptr<engine::SessionRefRegistry> registry);
/// The registry behind a Python `SessionRefRegistry`, or nullptr when `object` is not one.
std::shared_ptr<engine::SessionRefRegistry> registry_of(PyObject* object);

}  // namespace ploven::py
