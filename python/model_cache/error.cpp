#include "python/model_cache/error.h"

#include "model-cache/error.h"

namespace ploven::py {

ExceptionSlot cache_exception = subsystem_exception("ploven.CacheException");

void register_model_cache_error_conversion() {
  register_error_converter([](const std::exception& error) {
    const auto* cache_error = dynamic_cast<const model_cache::ModelCacheError*>(&error);
    if (cache_error == nullptr) return false;
    PyErr_SetString(cache_exception.get(), cache_error->what());
    return true;
  });
}

}  // namespace ploven::py
