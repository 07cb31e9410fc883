#pragma once
// Running the calling thread inside a `contextvars.Context` (context variables, not a run's engine
// `Context`) for a scope, as `contextvars.Context.run` does: for Python functions the engine calls, so
// that they see the context variables of the call that started their run.

#include <utility>

#include "python/bind/error.h"
#include "python/bind/gil.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// Enters `context_vars` on construction and leaves it on destruction. Interpreter lock held throughout;
/// thread-confined; not movable.
class EnteredContextVars {
 public:
  explicit EnteredContextVars(Ref context_vars) : context_vars_(std::move(context_vars)) {
    if (PyContext_Enter(context_vars_.get()) < 0) throw_python_error();
  }
  ~EnteredContextVars() {
    // Without the lock, the interpreter ended this thread at shutdown: the context variables are gone with it.
    if (!holds_gil()) return;
    if (PyContext_Exit(context_vars_.get()) < 0) PyErr_WriteUnraisable(context_vars_.get());
  }
  EnteredContextVars(const EnteredContextVars&) = delete;
  EnteredContextVars& operator=(const EnteredContextVars&) = delete;

 private:
  Ref context_vars_;
};

}  // namespace ploven::py
