#pragma once
// The Python model cache: ModelCache (a cache root, presence checks, asynchronous downloads) and
// ProgressCallback (the base of download progress receivers). Interpreter lock held.

#include <memory>
#include <optional>

#include "model-cache/cache.h"
#include "python/bind/class.h"

namespace ploven::py {

/// What a Python ModelCache holds: the engine record, and the hub settings its downloads use (none:
/// the user's defaults; the test hooks set others).
struct PyModelCache {
  model_cache::ModelCache cache;
  std::optional<model_cache::hub::HubConfig> hub;
};

extern TypeSlot model_cache_type;
extern TypeSlot progress_callback_type;

/// A new ModelCache object over `cache`.
Ref wrap_model_cache(PyModelCache cache);

/// Adds ModelCache, ProgressCallback and the exception CacheError, in that order.
void add_model_cache_entries(PyObject* module);

}  // namespace ploven::py
