#pragma once
// The Python classes of the fal provider, `FalProvider` and `FalEmbeddingModel`. Interpreter lock held.

#include <memory>

#include "llm/types/compute.h"
#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot fal_provider_type;
extern TypeSlot fal_embedding_model_type;

/// The compute-job interface over the engine provider of `provider`, a `FalProvider`; null for any other
/// object. What `Compute.from_fal` runs on.
std::shared_ptr<llm::ComputeProvider> fal_compute_of(PyObject* provider);

/// Adds FalProvider and FalEmbeddingModel to the module.
void add_fal_provider_entries(PyObject* module);

}  // namespace ploven::py
