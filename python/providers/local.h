#pragma once
// The Python classes of the local language-model providers: `LlamaCppProvider` (llama.cpp on a GGUF
// model), `TensorkitLlmProvider` (the tensor engine, with its `TensorkitInferenceResult`) and `OmniengineProvider` (the in-process multimodal engine this module does not carry), and
// the error their failures are raised as: the provider's own exception class with the failure's text.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "llm/types/local_model.h"
#include "llm/types/model.h"
#include "platform/runtime/task.h"
#include "python/bind/class.h"
#include "python/error.h"

namespace ploven::py {

/// A failure raised as one class of the exception family (`LlamaCppError`, `OmniengineError`) with its
/// text as the only argument. A plain value.
class LocalProviderError : public Error {
 public:
  LocalProviderError(ExceptionSlot& slot, std::string text) : Error(std::move(text)), slot_(&slot) {}
  ExceptionSlot& slot() const noexcept { return *slot_; }

 private:
  ExceptionSlot* slot_;
};

/// Registers the conversion of LocalProviderError. Interpreter lock held, module set-up.
void register_local_provider_error_conversion();

/// The embeddings of `texts` by a local embedding model; a model-layer failure is raised as `error`'s
/// class with the failure's text.
rt::Task<llm::EmbeddingResponse> embed_raising_as(llm::EmbeddingModelPtr model, std::vector<std::string> texts,
                                                  ExceptionSlot& error);

extern TypeSlot llama_cpp_provider_type;
extern TypeSlot omniengine_provider_type;
extern TypeSlot tensorkit_llm_provider_type;
extern TypeSlot tensorkit_inference_result_type;

/// The chat and local-model faces of a `LlamaCppProvider` or `OmniengineProvider` object, or nothing for
/// any other object.
std::optional<std::pair<llm::CompletionModelPtr, llm::LocalModelPtr>> local_provider_faces(PyObject* object);

/// A `LlamaCppProvider` whose generations use `threads` threads (0: the default), built as its constructor
/// builds one from `options` (None: the defaults). For the test hooks.
Ref llama_cpp_provider_with_threads(PyObject* options, unsigned threads);

/// Adds `LlamaCppProvider` and `OmniengineProvider`.
void add_local_provider_entries(PyObject* module);

}  // namespace ploven::py
