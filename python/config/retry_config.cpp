#include "python/config/retry_config.h"

#include "python/registry.h"
#include "python/types/record.h"

namespace ploven::py {

namespace {

using Config = engine::RetryConfig;

const RecordClass<Config>& retry_config_class() {
  static const RecordClass<Config> c{
      .name = "RetryConfig",
      .value_name = "v",
      .doc = "Create a new RetryConfig.\n\n"
             "max_retries: Maximum retry attempts (default: 3).\n"
             "initial_delay_ms: Delay before first retry (default: 1000).\n"
             "max_delay_ms: Maximum backoff delay (default: 30000).\n"
             "honor_retry_after: Honor server retry_after (default: True).\n"
             "jitter: Add random jitter (default: True).",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&Config::max_retries>("max_retries").or_default("3").writable(),
                 attr<&Config::initial_delay_ms>("initial_delay_ms").or_default("1000").writable(),
                 attr<&Config::max_delay_ms>("max_delay_ms").or_default("30000").writable(),
                 attr<&Config::honor_retry_after>("honor_retry_after").or_default("True").writable(),
                 attr<&Config::jitter>("jitter").or_default("True").writable()},
      .repr = {repr_of<&Config::max_retries>("max_retries"), repr_of<&Config::initial_delay_ms>("initial_delay_ms"),
               repr_of<&Config::max_delay_ms>("max_delay_ms")},
  };
  return c;
}

}  // namespace

TypeSlot retry_config_type(&record_class_spec<Config, retry_config_class>);

engine::RetryConfig extract_retry_config(PyObject* object, ArgName where) {
  return PyConv<Config>::from_py(object, {nullptr, where.name});
}

Ref wrap_retry_config(const engine::RetryConfig& config) { return PyConv<Config>::to_py(config); }

void add_retry_config_class(PyObject* module) { module_add_class(module, retry_config_type); }

}  // namespace ploven::py
