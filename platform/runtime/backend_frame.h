#pragma once
// The frame a local backend is built on: its engine slot, its load state and the road of its heavy work.
//
// A backend keeps one `BackendFrame<Engine, E>` (E: its own error type) made with the load of its engine,
// the failure policy of its work and that of its load and unload. The frame gives:
//
// - `lease(token)`: a lease on the engine, loaded first when the slot is empty (the slot's rules:
//   concurrent first callers share one load, a failed load leaves the slot empty and the next call tries
//   again; the lease is work in flight, and `token` is what a cancelling unload cancels). A load run
//   by a lease fails with the load's own error.
// - `load()`: loads when the slot is empty and lets the lease go; on a loaded backend it loads nothing.
// - `unload()`: empties the slot after the load in progress has ended, and deals with the work in flight
//   as the slot's `UnloadPolicy` says. Succeeds also when nothing is loaded.
// - `is_loaded()`: whether the slot holds an engine once the loads and unloads that came before the call
//   have ended. A call made while a load runs waits for that load and answers true when it succeeded,
//   false when it failed; after a failed load, or after an unload, it answers false. It never fails.
// - `run(token, work)`: runs `work` on the blocking pool as a native job under `token`
//   (`on_blocking_pool`: aborting the awaiting task cancels the token, which the work polls between its
//   steps). A cancellation (`Cancelled`, whoever threw it: the work, the refusal of a cancelled token or
//   of a shut-down job registry) always reaches the caller unchanged, and so does a std::bad_alloc (the
//   process ran out of memory: the caller sees MemoryError, not an engine failure). Every other failure
//   that is a std::exception goes through the backend's `Failures`: an error of type E passes as it is when the
//   policy lets it, and any other becomes the backend's error `wrap(prefix + what())`. (A failure that
//   is no std::exception passes as it is.) `Failures::rethrow` is that rule, for work run elsewhere.
// - A failure of `load()` or `unload()` goes through the backend's `LoadFailures`: an error of type E
//   that the policy rewraps becomes `rewrap(error)` (the error the backend's load reports, in its
//   family's words), any other failure passes as it is. `in_load(step)` puts a load of the backend's own
//   under the same policy.
//
// The slot is the frame's own, or one shared with other frames (a backend whose handles share one
// engine): the frames over one slot see one engine and one load state.
//
// Thread-safe, as the slot is. The frame may go while work it started runs: the leases and the jobs keep
// what they need. (Callers name a job before the co_await of `run`: coroutine rules, DEVELOPERS.md.)

#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/core/forced_unwind.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/engine_slot.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace ploven::rt {

/// How a backend reports a failure of its blocking work that is not a cancellation. A plain value.
template <class E>
struct Failures {
  /// Makes the backend's error from a failure's text (`prefix` + its `what()`); when not given, every
  /// failure passes as it is.
  E (*wrap)(std::string) = nullptr;
  std::string_view prefix{};
  /// Whether an error of the backend's own type passes as it is; when not given, every one does. One
  /// that does not pass is wrapped as any other failure.
  bool (*passes)(const E&) = nullptr;

  /// Throws what `failure` (of the backend's work) reaches the caller as: a cancellation unchanged, any
  /// other failure as the policy says.
  [[noreturn]] void rethrow(std::exception_ptr failure) const {
    std::string text;
    try {
      std::rethrow_exception(failure);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const E& error) {
      if (passes == nullptr || passes(error)) throw;
      text = error.what();
    } catch (const std::exception& error) {
      text = error.what();
    }
    if (wrap == nullptr) std::rethrow_exception(failure);  // a policy that wraps nothing
    throw wrap(std::string(prefix) + text);
  }
};

/// What a backend's failed load or unload reports. A plain value; when not given, every failure passes
/// as it is.
template <class E>
struct LoadFailures {
  /// Whether an error of the backend's own type is rewrapped; when not given, every one is.
  bool (*rewraps)(const E&) = nullptr;
  /// The error the load reports in place of such an error.
  E (*rewrap)(const E&) = nullptr;

  /// Throws what `failure` (of a load or an unload) reaches the caller as.
  [[noreturn]] void rethrow(std::exception_ptr failure) const {
    if (rewrap != nullptr) {
      try {
        std::rethrow_exception(failure);
      } catch (const E& error) {
        if (rewraps == nullptr || rewraps(error)) throw rewrap(error);
      } catch (...) {  // not on a forced unwind's path: a failure kept as an exception_ptr, rethrown here
      }
    }
    std::rethrow_exception(failure);
  }
};

namespace detail {

/// Yields what `step` yields; its failure reaches the caller as `policy.rethrow` gives it.
template <class Policy, class T>
Task<T> under_policy(Policy policy, Task<T> step) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(step);
      co_return;
    } else {
      co_return co_await std::move(step);
    }
  } PLOVEN_CATCH_ALL {
    failure = std::current_exception();
  }
  policy.rethrow(failure);
}

}  // namespace detail

/// Runs `work` as `on_blocking_pool(token, work)` does and yields its result; a cancellation reaches the
/// caller unchanged, any other failure goes through `failures` (see the header's comment).
template <class E, class F>
Task<detail::NativeResult<F>> on_blocking_pool_as(Failures<E> failures, CancelToken token, F work) {
  Task<detail::NativeResult<F>> job = on_blocking_pool(std::move(token), std::move(work));
  return detail::under_policy(failures, std::move(job));
}

template <class Engine, class E>
class BackendFrame {
 public:
  using Slot = EngineSlot<Engine>;
  using Lease = typename Slot::Lease;
  /// Makes the engine (called with no arguments when the slot is empty); throws to fail the load.
  using Load = std::function<Task<std::shared_ptr<Engine>>()>;

  /// A frame over a slot of its own. `name` says what the engine is, in the refusal of a process forked
  /// after it was loaded.
  BackendFrame(UnloadPolicy policy, std::string name, Load load, Failures<E> failures,
               LoadFailures<E> load_failures = {})
      : BackendFrame(std::make_shared<Slot>(policy, nullptr, std::move(name)), std::move(load), failures,
                     load_failures) {}
  /// A frame over `slot`, which other frames may share.
  BackendFrame(std::shared_ptr<Slot> slot, Load load, Failures<E> failures, LoadFailures<E> load_failures = {})
      : slot_(std::move(slot)), load_(std::move(load)), failures_(failures), load_failures_(load_failures) {}
  BackendFrame(const BackendFrame&) = delete;
  BackendFrame& operator=(const BackendFrame&) = delete;

  Task<Lease> lease(CancelToken token = {}) { return slot_->get_or_load(load_, std::move(token)); }
  /// A lease whose load, when this call runs one, is `load` rather than the frame's (a load that hands
  /// something of its own back to the call that ran it).
  template <class L>
  Task<Lease> lease(CancelToken token, L load) {
    return slot_->get_or_load(std::move(load), std::move(token));
  }

  Task<void> load() {
    Task<void> loading = load_and_release(slot_, load_);
    return in_load(std::move(loading));
  }

  /// `in_turn`, when given, runs once the slot is empty and before any later load begins (what a load
  /// made beside the engine goes with it there).
  Task<void> unload(std::function<Task<void>()> in_turn = {}) {
    Task<void> unloading = slot_->unload(std::move(in_turn));
    return in_load(std::move(unloading));
  }

  Task<bool> is_loaded() { return slot_->is_loaded_in_turn(); }

  /// `step`, a load or an unload the backend runs itself, with its failure as `load()` reports one.
  template <class T>
  Task<T> in_load(Task<T> step) const {
    return detail::under_policy(load_failures_, std::move(step));
  }

  template <class F>
  Task<detail::NativeResult<F>> run(CancelToken token, F work) const {
    return on_blocking_pool_as(failures_, std::move(token), std::move(work));
  }
  /// `run` with a failure policy of its own (a backend whose jobs report failures of several kinds).
  template <class F>
  Task<detail::NativeResult<F>> run(CancelToken token, F work, Failures<E> failures) const {
    return on_blocking_pool_as(failures, std::move(token), std::move(work));
  }

  /// The slot itself, for what the frame does not say (`try_get`, `in_flight`, `waiting`).
  Slot& slot() noexcept { return *slot_; }
  const Slot& slot() const noexcept { return *slot_; }
  const std::shared_ptr<Slot>& shared_slot() const noexcept { return slot_; }
  const Failures<E>& failures() const noexcept { return failures_; }

 private:
  static Task<void> load_and_release(std::shared_ptr<Slot> slot, Load load) {
    Task<Lease> leasing = slot->get_or_load(std::move(load));
    (void)co_await std::move(leasing);
  }

  std::shared_ptr<Slot> slot_;
  Load load_;
  Failures<E> failures_;
  LoadFailures<E> load_failures_;
};

}  // namespace ploven::rt
