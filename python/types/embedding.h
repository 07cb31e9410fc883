#pragma once
// The Python `EmbeddingModel` (a text embedding model: an engine embedding model wrapped, or a Python
// subclass that implements `embed` itself) and `EmbeddingResponse`. Interpreter lock held throughout.

#include <cstdint>
#include <optional>
#include <string>

#include "llm/providers/descriptions.h"
#include "llm/types/model.h"
#include "python/bind/class.h"
#include "python/types/pricing.h"

namespace ploven::py {

/// What an `EmbeddingModel` holds: `inner` when it wraps an engine model, otherwise what `__init__` gave
/// (of `config`, `model_id`, `base_url`, `pricing` and `memory_estimate_bytes`).
struct EmbeddingModelValue {
  std::optional<std::uint64_t> dimensions;
  std::optional<llm::ProviderConfig> config;
  llm::EmbeddingModelPtr inner;
};

extern TypeSlot embedding_model_type;
extern TypeSlot embedding_response_type;

/// A new `EmbeddingModel` over `inner`.
Ref embedding_model_into_py(llm::EmbeddingModelPtr inner);
/// A new `EmbeddingResponse` holding `response`.
Ref embedding_response_into_py(llm::EmbeddingResponse response);

/// Whether `object` is an `EmbeddingModel` (or a subclass instance).
bool is_embedding_model(PyObject* object);
/// The engine model an `EmbeddingModel` wraps, or nullptr for one implemented in Python; TypeError naming
/// `where` for anything that is not an `EmbeddingModel`.
llm::EmbeddingModelPtr embedding_model_inner(PyObject* object, ArgName where);
/// The engine model of an `EmbeddingModel`: its inner model, or an adapter that calls the object's
/// `embed` coroutine on the caller's event loop (model id "subclass" and 0 dimensions unless `__init__`
/// gave them). Must be an `EmbeddingModel`.
llm::EmbeddingModelPtr embedding_model_as_engine(PyObject* object);

/// The awaitable of one `embed` on `model` resolving to an `EmbeddingResponse`; failures map as the model
/// layer's (ValueError, TimeoutError, RuntimeError "LLM error: ").
Ref embed_with_model(llm::EmbeddingModelPtr model, std::vector<std::string> texts);

/// The factories `EmbeddingModel.openai`, `together`, `cohere` and `fireworks`, which need the provider
/// options of a higher layer: that layer installs them. Each takes the call's arguments.
struct EmbeddingFactories {
  Ref (*openai)(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) = nullptr;
  Ref (*preset)(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) = nullptr;
};
void set_embedding_factories(EmbeddingFactories factories);
/// `EmbeddingModel.local`, which needs the local backends of a higher layer: that layer installs it.
void install_local_embedding_factory(Ref (*local)(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames));

/// Adds `EmbeddingResponse` and `EmbeddingModel`.
void add_embedding_entries(PyObject* module);

}  // namespace ploven::py
