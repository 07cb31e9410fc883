/*
 * Creates the model cache's Python exception type and registers the engine's cache error for
 * conversion into it.
 */
#include "python/model_cache/error.h"

#include "model-cache/error.h"

namespace ploven::py {

ExceptionSlot cache_exception = subsystem_exception("ploven.CacheException");

void register_model_cache_error_conversion() { register_subsystem_error<model_cache::ModelCacheError>(cache_exception); }

}  // namespace ploven::py
