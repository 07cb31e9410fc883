// `CacheStrategy` and `CacheConfig`. The Python members of the strategy are named as users read them
// (`Off` for the strategy that bypasses the cache); the `CacheConfig` repr shows the engine's own name
// of the stored strategy ("None" for `Off`).

#include "python/config/cache_config.h"

namespace ploven::py {

namespace {

using llm::CacheConfig;

const EnumSpec& cache_strategy_spec() {
  static const EnumSpec spec{
      "CacheStrategy", "", {{"Off", 0}, {"ContentHash", 1}, {"AnthropicEphemeral", 2}, {"Auto", 3}}, true};
  return spec;
}

void append_strategy(std::string& out, const CacheConfig& config) { out += llm::cache_strategy_name(config.strategy); }

const RecordClass<CacheConfig>& cache_config_class() {
  static const RecordClass<CacheConfig> c{
      .name = "CacheConfig",
      .value_name = "v",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&CacheConfig::strategy>("strategy").none_means_default("None").writable(),
                 attr<&CacheConfig::ttl_seconds>("ttl_seconds").or_default("300").writable(),
                 attr<&CacheConfig::max_entries>("max_entries").or_default("1000").writable()},
      .repr = {{"strategy", &append_strategy}, repr_of<&CacheConfig::ttl_seconds>("ttl_seconds"),
               repr_of<&CacheConfig::max_entries>("max_entries")},
  };
  return c;
}

}  // namespace

EnumSlot cache_strategy_type(&cache_strategy_spec);
TypeSlot cache_config_type(&record_class_spec<CacheConfig, cache_config_class>);

}  // namespace ploven::py
