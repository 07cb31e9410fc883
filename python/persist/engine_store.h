#pragma once
// What the two Python classes over engine checkpoint stores (`EmbeddedDbCheckpointStore`,
// `ValkeyCheckpointStore`) share: their instance layout and their four asynchronous methods. Each method
// checks and converts its arguments during the call, then runs the engine operation on the shared
// runtime, holding its own share of the store until the operation ends. Interpreter lock held.

#include <memory>
#include <vector>

#include "persist/store.h"
#include "python/bind/class.h"
#include "python/convert.h"

namespace ploven::py {

/// The instance of a class over an engine store.
using EngineStoreInstance = Instance<persist::CheckpointStore>;

/// The ClassSpec of such a class, with its layout, deallocation, `__repr__` ("<name>(...)", nothing of the
/// store shown) and the methods `save`, `load`, `list` and `delete`. Checkpoints read back from the store
/// carry `loaded_trust`. `name` and `doc` must live for the process.
ClassSpec engine_store_spec(const char* name, const char* doc, Trust loaded_trust);

/// A new instance of `type` over `store`.
Ref wrap_engine_store(PyTypeObject* type, std::shared_ptr<persist::CheckpointStore> store);

}  // namespace ploven::py
