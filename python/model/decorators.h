#pragma once
// The standalone decorator classes (`RetryModel`, `CachedModel`, `FallbackModel`) and the middleware
// (`Middleware`, `MiddlewareStack`, `RetryMiddleware`, `CacheMiddleware`), all over the engine's
// completion-model wrappers. Interpreter lock held.

#include "python/bind/class.h"

namespace ploven::py {

/// Adds `RetryModel`, `CachedModel` and `FallbackModel`.
void add_model_decorator_entries(PyObject* module);

/// Adds `Middleware`, `MiddlewareStack`, `RetryMiddleware` and `CacheMiddleware`.
void add_middleware_entries(PyObject* module);

}  // namespace ploven::py
