#pragma once
// Running the calling thread inside a `contextvars.Context` for a scope, as `Context.run` does: for
// plain Python functions the engine calls on its own threads, so that they see the context variables of
// the call that started their run.

#include <utility>

#include "python/bind/error.h"
#include "python/bind/gil.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// Enters `context` on construction and leaves it on destruction. Interpreter lock held throughout;
/// thread-confined; not movable.
class EnteredContext {
 public:
  explicit EnteredContext(Ref context) : context_(std::move(context)) {
    if (PyContext_Enter(context_.get()) < 0) throw_python_error();
  }
  ~EnteredContext() {
    // Without the lock, the interpreter ended this thread at shutdown: the context is gone with it.
    if (!holds_gil()) return;
    if (PyContext_Exit(context_.get()) < 0) PyErr_WriteUnraisable(context_.get());
  }
  EnteredContext(const EnteredContext&) = delete;
  EnteredContext& operator=(const EnteredContext&) = delete;

 private:
  Ref context_;
};

}  // namespace ploven::py
