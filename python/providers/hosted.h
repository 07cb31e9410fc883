#pragma once
// The Python classes of the OpenAI-format providers and their embedding models. Interpreter lock held.

#include "llm/types/model.h"
#include "python/bind/python.h"

namespace ploven::py {

/// Adds `OpenAiProvider`, `OpenAiEmbeddingModel`, `AzureOpenAiProvider` and the ten hosted providers, in
/// the module's order.
void add_hosted_provider_entries(PyObject* module);
/// The engine provider behind an object of one of these provider classes, or nullptr for anything else.
llm::CompletionModelPtr completion_model_of(PyObject* provider);
/// Adds `OpenAiCompatProvider` and `OpenAiCompatEmbeddingModel` (after `OpenAiCompatConfig`).
void add_openai_compat_provider_entries(PyObject* module);

}  // namespace ploven::py
