#pragma once
// Method pairs: a blocking method and its awaitable twin (the same name with a leading "a") run one
// engine operation. The blocking form waits for it on the calling thread with the interpreter lock
// released (py::block_on); the awaitable form spawns it on the shared runtime and returns a future on the
// caller's running loop. Arguments are converted before either form starts, so argument errors are raised
// by the call itself. Interpreter lock held on entry and exit.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/runtime/task.h"
#include "python/bind/asyncio.h"

namespace ploven::py {

enum class Form : bool { Blocking, Awaitable };

/// Runs `operation` in the method's form; `to_python` turns its result into the method's value (called
/// with the interpreter lock held: on this thread when blocking, on the loop's thread when awaitable).
template <Form F, class T, class ToPython>
Ref run_in_form(rt::Task<T> operation, ToPython to_python) {
  if constexpr (F == Form::Awaitable) {
    return into_future(std::move(operation), std::move(to_python));
  } else if constexpr (std::is_void_v<T>) {
    py::block_on(std::move(operation));
    return to_python();
  } else {
    return to_python(py::block_on(std::move(operation)));
  }
}

/// A task that keeps `owner` alive until `task` has finished: for operations that are member functions
/// of a shared engine object.
template <class Owner, class T>
rt::Task<T> holding([[maybe_unused]] std::shared_ptr<Owner> owner, rt::Task<T> task) {
  co_return co_await std::move(task);
}

/// The docstring of one form: its text signature ("name($self, params)"), "--", an empty line, then
/// `text`. Kept for the process (type objects point into their docstrings).
const char* method_doc(const char* name, const char* params, const char* text);

}  // namespace ploven::py
