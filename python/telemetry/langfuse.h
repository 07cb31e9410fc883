#pragma once
// The Python face of the Langfuse exporter: `LangfuseConfig` and `init_langfuse`. Interpreter lock held.

#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot langfuse_config_type;

/// Adds `LangfuseConfig` and `init_langfuse`.
void add_langfuse_entries(PyObject* module);

}  // namespace ploven::py
