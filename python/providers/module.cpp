// Registration of the provider configuration classes, in the module's order.

#include "python/add_classes.h"
#include "python/config/retry_config.h"
#include "python/config/cache_config.h"
#include "python/providers/options.h"
#include "python/registry.h"
#include "python/retry/retry.h"

namespace ploven::py {

// The calls run as written, and that sequence is the registration order, so enums and classes are
// interleaved on purpose. Grouping them by sort would change the order. A new enum needs
// `module_add_enum`, a new class one of the other two forms.
void add_provider_option_entries(PyObject* module) {
  module_add_class(module, provider_options_type);
  module_add_enum(module, fal_llm_endpoint_kind_type);
  module_add_classes(module, {&fal_options_type, &azure_options_type, &bedrock_options_type});
  module_add_enum(module, device_type);
  module_add_class(module, embed_options_type);
  module_add_enum(module, quantization_type);
  module_add_class(module, omniengine_options_type);
  module_add_enum(module, whisper_model_type);
  module_add_classes(module, {&whisper_options_type, &llama_cpp_options_type, &tensorkit_llm_options_type,
                              &tensorkit_embed_options_type, &tts_options_type});
  module_add_enum(module, diffusion_scheduler_type);
  module_add_classes(module, {&diffusion_options_type, &onnx_embed_options_type, &onnx_interp_options_type});
  module_add_enum(module, cache_strategy_type);
  // This class comes with its own registration function, not a slot, and has to sit between the
  // cache strategy and the cache configuration to keep the order.
  add_retry_config_class(module);
  module_add_class(module, cache_config_type);
}

// A separate step, so the caller can place these three independently of the options.
void add_retry_entries(PyObject* module) {
  module_add_classes(module, {&retry_stack_type, &retry_embedding_model_type, &retry_http_client_type});
}

}  // namespace ploven::py
