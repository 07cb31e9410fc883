#pragma once
// CacheError: every model-cache failure, raised with the error's display text. Interpreter lock held.

#include "python/error.h"

namespace ploven::py {

/// "ploven.CacheException", a subclass of PlovenError, registered as `CacheError`.
extern ExceptionSlot cache_exception;

/// Registers the conversion of model_cache::ModelCacheError into CacheError.
void register_model_cache_error_conversion();

}  // namespace ploven::py
