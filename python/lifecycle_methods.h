#pragma once
// The `load`, `unload` and `is_loaded` methods that every Python class over a local engine has. Each
// copies the engine reference into a task on the shared runtime and returns the awaitable at once;
// `load` and `unload` resolve to None, `is_loaded` to the engine's answer.
//
//     using Lifecycle = LifecycleMethods<&engine_of, &whisper_lifecycle_failure>;
//     Lifecycle::add_to(spec, {.load = "load($self)\n--\n\n...", .unload = "...", .is_loaded = "..."});

#include "python/bind/asyncio.h"
#include "python/bind/class.h"
#include "python/bind/fastcall_args.h"
#include "python/bind/stub.h"

namespace ploven::py {

/// The docstrings of the three methods, each starting with its text signature.
struct LifecycleDocs {
  const char* load;
  const char* unload;
  const char* is_loaded;
};

/// What a failed `load` (`loading` true) or `unload` becomes. Called inside the catch block that caught
/// the engine's error: it throws the error Python is to see, or returns to let the caught one go on.
using LifecycleFailure = void (*)(bool loading);

/// Lets every engine error go on unchanged.
inline void engine_error_unchanged(bool) {}

/// The three methods over the engine that `Of(self)` gives (a shared pointer to an object with the
/// tasks `load()`, `unload()` and `is_loaded()`); a failed load or unload is handed to `Fail`.
template <auto Of, LifecycleFailure Fail = &engine_error_unchanged>
struct LifecycleMethods {
  using EnginePtr = decltype(Of(nullptr));

  static rt::Task<void> run(EnginePtr engine, bool loading) {
    try {
      if (loading) {
        co_await engine->load();
      } else {
        co_await engine->unload();
      }
    } catch (...) {
      Fail(loading);
      throw;
    }
  }

  static rt::Task<bool> ask(EnginePtr engine) { co_return co_await engine->is_loaded(); }

  static Ref load(PyObject* self) { return into_future(run(Of(self), true), [] { return none(); }); }
  static Ref unload(PyObject* self) { return into_future(run(Of(self), false), [] { return none(); }); }
  static Ref is_loaded(PyObject* self) {
    return into_future(ask(Of(self)), [](bool loaded) { return to_python_bool(loaded); });
  }

  /// Appends the three methods, in the order load, unload, is_loaded, to the class's methods, and
  /// their stub records (`load()` and `unload()` awaiting None, `is_loaded()` a bool) to its records.
  static void add_to(ClassSpec& spec, const LifecycleDocs& docs) {
    spec.methods.push_back(noargs_method<&load>("load", docs.load));
    spec.methods.push_back(noargs_method<&unload>("unload", docs.unload));
    spec.methods.push_back(noargs_method<&is_loaded>("is_loaded", docs.is_loaded));
    using namespace stub;
    spec.stub.push_back(method("load", {}, awaitable(none_type())));
    spec.stub.push_back(method("unload", {}, awaitable(none_type())));
    spec.stub.push_back(method("is_loaded", {}, awaitable(boolean())));
  }
};

}  // namespace ploven::py
