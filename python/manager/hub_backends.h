#pragma once
// The local backends this module carries, plugged into the hub loader of `ModelManager.load_from_hf`:
// llama.cpp (one GGUF file of the repository, fetched through the model cache when the model first
// loads) and the tensor engine (the repository itself, listed and fetched by its own load). The
// in-process multimodal engine is not part of the module and stays out of the loader.

namespace ploven::py {

/// Registers the builders of the backends whose engines are built. Module set-up; registering again
/// replaces them.
void register_hub_backends();

}  // namespace ploven::py
