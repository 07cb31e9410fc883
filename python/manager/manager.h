#pragma once
// The Python `ModelManager`: models registered under ids in memory pools with byte budgets, loaded with
// least-recently-used eviction, dispatched by id, with adapters and hub loading. Every operation runs as
// a task on the shared runtime and returns an awaitable; errors of the model layer map as the model's
// (ValueError, TimeoutError, RuntimeError "LLM error: ...").

#include <memory>
#include <optional>
#include <string>

#include "manager/hub_loader.h"
#include "manager/registry.h"
#include "python/bind/class.h"

namespace ploven::py {

/// What a Python `ModelManager` holds: the engine manager, shared with every running operation, and
/// where `load_from_hf` reaches the hub.
struct ManagerValue {
  std::shared_ptr<manager::ModelManager> engine;
  manager::HubSite hub;
};

extern TypeSlot model_manager_type;

/// A new `ModelManager` over `value`.
Ref model_manager_into_py(ManagerValue value);

/// Adds `ModelManager` and the classes of its results and options.
void add_model_manager_classes(PyObject* module);

}  // namespace ploven::py
