#pragma once
// The Python face of model-call tracing: `TracingConfig` (whether the spans carry the messages) and
// `wrap_with_tracing`, which puts a `Model` behind the engine's tracing wrapper.
// Interpreter lock held.

#include "python/bind/class.h"

namespace ploven::py {

/// What a `TracingConfig` holds. A plain value.
struct TracingSettings {
  bool capture_messages = false;
};

extern TypeSlot tracing_config_type;

/// Adds `TracingConfig` and `wrap_with_tracing`.
void add_tracing_model_entries(PyObject* module);

}  // namespace ploven::py
