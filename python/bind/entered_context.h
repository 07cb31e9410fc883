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

/// Sets the context variable `variable` of the current context to `value`, as PyContextVar_Set does,
/// and yields its token; throws PythonError. Safe where memory runs out: the interpreter's own makes
/// the token first and does not check it, and where the token could not be made and the setting then
/// failed too it released a null pointer (SIGSEGV). So the token's making must not fail: two blocks of
/// its size are had and the first freed before the call, the second after it. The object allocator
/// serves a size from a pool of it that has a free block without asking the system for memory, and the
/// second block keeps the first one's pool from being given back meanwhile (a pool whose last block is
/// freed may go, with its arena): only the setting itself can fail, with the MemoryError it raises.
inline Ref set_context_var(PyObject* variable, PyObject* value) {
  // A token is an object the collector tracks: its size and the collector's header (two pointers).
  const auto size = static_cast<size_t>(PyContextToken_Type.tp_basicsize) + 2 * sizeof(void*);
  void* const freed = PyObject_Malloc(size);
  void* const kept = freed != nullptr ? PyObject_Malloc(size) : nullptr;
  if (kept == nullptr) {
    PyObject_Free(freed);
    PyErr_NoMemory();
    throw_python_error();
  }
  PyObject_Free(freed);
  PyObject* const token = PyContextVar_Set(variable, value);
  PyObject_Free(kept);
  return checked(token);
}

}  // namespace ploven::py
