#pragma once
// The Python face of an OpenAI-compatible endpoint: the enumeration `AuthMethod` and the configuration
// class `OpenAiCompatConfig`, which holds one engine configuration record. The key is never shown.
// Interpreter lock held.

#include "llm/providers/openai_compat.h"
#include "python/types/record.h"

namespace ploven::py {

extern EnumSlot auth_method_type;
extern TypeSlot openai_compat_config_type;

template <>
struct PyConv<llm::providers::OpenAiCompatConfig>
    : InstanceConv<llm::providers::OpenAiCompatConfig, openai_compat_config_type, "OpenAiCompatConfig"> {};

/// Adds `AuthMethod` and `OpenAiCompatConfig` in the module's order.
void add_openai_compat_entries(PyObject* module);

}  // namespace ploven::py
