#pragma once
// `AuthMethod` and `OpenAiCompatConfig`: the configuration of an OpenAI-compatible service as Python
// builds it. The key can be given but never read back or shown. Interpreter lock held.

#include "llm/providers/openai/openai_compat_config.h"
#include "python/types/record.h"

namespace ploven::py {

extern EnumSlot auth_method_type;
extern TypeSlot openai_compat_config_type;

template <>
struct PyConv<llm::OpenAiCompatConfig>
    : InstanceConv<llm::OpenAiCompatConfig, openai_compat_config_type, "OpenAiCompatConfig"> {};

/// Registers `AuthMethod` and `OpenAiCompatConfig`, in the module's order.
void add_openai_compat_config_entries(PyObject* module);

}  // namespace ploven::py
