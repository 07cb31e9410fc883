#pragma once
// The Python classes of the fal provider, `FalProvider` and `FalEmbeddingModel`. Interpreter lock held.

#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot fal_provider_type;
extern TypeSlot fal_embedding_model_type;

/// Adds FalProvider and FalEmbeddingModel to the module.
void add_fal_provider_entries(PyObject* module);

}  // namespace ploven::py
