#pragma once
// Values scoped to a task: visible to the code a task runs, wherever it is resumed.

#include <memory>
#include <type_traits>
#include <utility>

#include "platform/runtime/detail/core.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace ploven::rt {

namespace detail {

/// Sets a task-local value on the current task for its lifetime (inside the scope's coroutine frame).
class LocalScope {
 public:
  LocalScope(const void* key, std::shared_ptr<void> value, std::shared_ptr<void> (*clone)(const void*));
  ~LocalScope();
  LocalScope(const LocalScope&) = delete;
  LocalScope& operator=(const LocalScope&) = delete;

 private:
  TaskHeader* task_;
  const void* value_;
};

const void* find_local(const void* key) noexcept;

/// For tests: the next `count` scopes of the task local `key` that tasks set (on any thread) fail with
/// std::bad_alloc, as where the heap has no room for their entries; 0 ends the refusals left.
void refuse_local_scopes(const void* key, unsigned count) noexcept;

}  // namespace detail

/// A value each task may carry, set with `scope` for the duration of an awaited task. Tasks spawned
/// with `spawn_inheriting` (and tasks driven by a nested block_on) start with copies of the
/// spawning task's values. The TaskLocal object itself is a key: typically a namespace-scope
/// constant. Thread-safe (the values live in the tasks).
template <class T>
class TaskLocal {
 public:
  TaskLocal() = default;
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  /// The value in the current task, or nullptr when unset (or outside a task).
  T* get() const noexcept { return static_cast<T*>(const_cast<void*>(detail::find_local(this))); }

  /// A task that runs `task` with this local set to `value`.
  template <class R>
  Task<R> scope(T value, Task<R> task) const {
    return run_scoped<R>(this, std::move(value), std::move(task));
  }

  /// For tests: the next `count` scopes of this local fail as where the heap has no room for them.
  void refuse_scopes(unsigned count) const noexcept { detail::refuse_local_scopes(this, count); }

 private:
  static std::shared_ptr<void> clone(const void* value) {
    if constexpr (std::is_copy_constructible_v<T>) {
      return std::make_shared<T>(*static_cast<const T*>(value));
    } else {
      return nullptr;  // a move-only value is not inherited
    }
  }
  template <class R>
  static Task<R> run_scoped(const TaskLocal* self, T value, Task<R> task) {
    detail::LocalScope scope(self, std::make_shared<T>(std::move(value)), &TaskLocal::clone);
    co_return co_await std::move(task);
  }
};

}  // namespace ploven::rt
