#pragma once
// The Python class `TensorkitEmbedModel`: a BERT sentence encoder from a Hugging Face hub repository on
// the tensor engine, with its engine slot's lifecycle (`load`, `unload`, `is_loaded`) and `embed`.

#include <Python.h>

#include "local/bert/embed_model.h"
#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot tensorkit_embed_model_type;

/// A `TensorkitEmbedModel` built as its constructor builds one from `options` (None: the defaults),
/// with other settings (hub client, thread count). For the test hooks and benchmarks.
Ref tensorkit_embed_model_with_settings(PyObject* options, local::bert::TensorkitEmbedSettings settings);

}  // namespace ploven::py
