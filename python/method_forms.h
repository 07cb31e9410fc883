#pragma once
// Method pairs: a blocking method and its awaitable twin (the same name with a leading "a") run one
// engine operation. The blocking form waits for it on the calling thread with the interpreter lock
// released (py::block_on). The awaitable form runs it on the calling thread until it first has to wait:
// one that finished (the usual case) gives an already-complete awaitable, as cheap as the blocking form;
// one that waits continues on the shared runtime behind a future on the caller's asyncio loop.
// Arguments are converted before either form starts, so argument errors are raised by the call itself;
// engine failures are raised when the awaitable is awaited. Interpreter lock held on entry and exit.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/forced_unwind.h"
#include "platform/runtime/task.h"
#include "python/bind/fastcall_args.h"
#include "python/bind/asyncio.h"
#include "python/bind/class.h"

namespace ploven::py {

enum class Form : bool { Blocking, Awaitable };

/// The signatures of one method pair, "Class.name" and "Class.aname", over the same parameters, so that
/// argument errors name the form that was called.
struct PairSignature {
  Signature blocking;
  Signature awaitable;

  template <Form F>
  constexpr const Signature& of() const {
    return F == Form::Blocking ? blocking : awaitable;
  }
};

/// Runs `operation` in the method's form; `to_python` turns its result into the method's value (called
/// with the interpreter lock held: on this thread, or on the asyncio loop's thread for an awaitable
/// whose operation had to wait).
template <Form F, class T, class ToPython>
Ref run_in_form(rt::Task<T> operation, ToPython to_python) {
  if constexpr (F == Form::Awaitable) {
    return into_awaitable(std::move(operation), std::move(to_python));
  } else if constexpr (std::is_void_v<T>) {
    py::block_on(std::move(operation));
    return to_python();
  } else {
    return to_python(py::block_on(std::move(operation)));
  }
}

/// Runs an operation that can finish on the calling thread, in the method's form: `make_progress()`
/// (lock held) makes it as far as it goes without waiting and returns a `Progress`. The blocking form
/// waits for what is left; the awaitable form (after `require_awaitable_loop`) answers with an
/// already-complete awaitable when nothing is, failures raised when it is awaited.
template <Form F, class MakeProgress, class ToPython>
Ref run_now_in_form(MakeProgress make_progress, ToPython to_python) {
  using Made = std::invoke_result_t<MakeProgress>;
  using T = typename std::variant_alternative_t<1, Made>::value_type;
  if constexpr (F == Form::Blocking) {
    if constexpr (std::is_void_v<T>) {
      finish_blocking<T>(make_progress());
      return to_python();
    } else {
      return to_python(finish_blocking<T>(make_progress()));
    }
  } else {
    require_awaitable_loop();
    std::optional<Made> progress;
    std::exception_ptr failed;
    try {
      progress.emplace(make_progress());
    } PLOVEN_CATCH_ALL {
      failed = std::current_exception();
    }
    if (failed) return detail::ready_from([&]() -> Ref { std::rethrow_exception(failed); });
    return into_awaitable<T>(std::move(*progress), std::move(to_python));
  }
}

/// A task that keeps `owner` alive until `task` has finished: for operations that are member functions
/// of a shared engine object.
template <class Owner, class T>
rt::Task<T> holding([[maybe_unused]] std::shared_ptr<Owner> owner, rt::Task<T> task) {
  co_return co_await std::move(task);
}

/// A static method (called on the class, or on an instance alike) of a fast-call body.
template <FastBody Body>
PyMethodDef static_method(const char* name, const char* doc) {
  PyMethodDef definition = method<Body>(name, doc);
  definition.ml_flags |= METH_STATIC;
  return definition;
}

/// A static method that takes no arguments.
template <NoArgsBody Body>
PyMethodDef static_noargs_method(const char* name, const char* doc) {
  PyMethodDef definition = noargs_method<Body>(name, doc);
  definition.ml_flags |= METH_STATIC;
  return definition;
}

/// `text`, kept for the process (for names and docstrings made at run time: type objects point into them).
const char* kept_text(std::string text);

/// The docstring of one form: its text signature ("name($self, params)"), "--", an empty line, then
/// `text`. Kept for the process (type objects point into their docstrings).
const char* method_doc(const char* name, const char* params, const char* text);

/// "a" + `name`, kept for the process.
const char* awaitable_name(const char* name);

/// Appends the table entries of a pair: `name` and its awaitable twin, both documented by `text`.
template <FastBody Blocking, FastBody Awaitable>
void add_method_pair(std::vector<PyMethodDef>& table, const char* name, const char* params, const char* text) {
  const char* twin = awaitable_name(name);
  table.push_back(method<Blocking>(name, method_doc(name, params, text)));
  table.push_back(method<Awaitable>(twin, method_doc(twin, params, text)));
}
template <NoArgsBody Blocking, NoArgsBody Awaitable>
void add_method_pair(std::vector<PyMethodDef>& table, const char* name, const char* text) {
  const char* twin = awaitable_name(name);
  table.push_back(noargs_method<Blocking>(name, method_doc(name, "", text)));
  table.push_back(noargs_method<Awaitable>(twin, method_doc(twin, "", text)));
}

}  // namespace ploven::py
