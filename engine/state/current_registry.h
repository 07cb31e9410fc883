#pragma once
// The session-reference registry bound to the running task: how code polled inside a step's task or a
// run handler's wait finds the run's registry without a Context at hand (value conversion reads it).

#include <memory>
#include <utility>

#include "engine/state/session_ref.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_local.h"

namespace ploven::engine {

/// The task-local slot. Each task sees its own value; empty unless a scope below set it. Thread-safe.
inline const rt::TaskLocal<std::shared_ptr<SessionRefRegistry>> current_registry_scope;

/// A task that runs `task` with `registry` as the current registry; the previous value comes back when
/// it ends.
template <class R>
rt::Task<R> with_current_registry(std::shared_ptr<SessionRefRegistry> registry, rt::Task<R> task) {
  return current_registry_scope.scope(std::move(registry), std::move(task));
}

/// The registry bound to the running task, or nullptr (also outside any task).
inline std::shared_ptr<SessionRefRegistry> current_task_registry() noexcept {
  const auto* slot = current_registry_scope.get();
  return slot != nullptr ? *slot : nullptr;
}

}  // namespace ploven::engine
