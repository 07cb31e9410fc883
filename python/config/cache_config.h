#pragma once
// The Python response-cache configuration: `CacheStrategy` (an enumeration) and `CacheConfig` (a
// mutable record). Classes that take a `CacheConfig` copy its values through `PyConv`. Interpreter
// lock held.

#include "llm/cache/cache_config.h"
#include "python/types/record.h"

namespace ploven::py {

extern EnumSlot cache_strategy_type;
extern TypeSlot cache_config_type;

template <>
struct PyConv<llm::CacheStrategy> : EnumConv<llm::CacheStrategy, cache_strategy_type, "CacheStrategy"> {};
template <>
struct PyConv<llm::CacheConfig> : InstanceConv<llm::CacheConfig, cache_config_type, "CacheConfig"> {};

}  // namespace ploven::py
