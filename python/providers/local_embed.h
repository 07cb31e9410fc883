#pragma once
// The Python classes of the local catalogue embedding models (`OnnxEmbedModel`, `OnnxInterpEmbedModel`,
// `OnnxInterpResponse`), `DiffusionProvider`, and the factory `EmbeddingModel.local`.

#include <Python.h>

#include "local/embed/text_encoder.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// Adds the classes in the module's order and installs `EmbeddingModel.local`.
void add_local_embed_entries(PyObject* module);

/// An `OnnxEmbedModel` / `OnnxInterpEmbedModel` built as its constructor builds one from `options`, with
/// another tokenizer loader and thread count. For the test hooks.
Ref onnx_embed_model_with_encoder(PyObject* options, local::embed::TextEncoderLoader loader, unsigned threads);
Ref onnx_interp_model_with_encoder(PyObject* options, local::embed::TextEncoderLoader loader, unsigned threads);

}  // namespace ploven::py
