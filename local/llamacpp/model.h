#pragma once
// The llama.cpp provider behind the model layer's traits: `CompletionModel` (complete, stream) and
// `LocalModel` (load state, memory, adapters), so that whatever serves hosted models (Model, agents,
// batches, retries, the model manager) serves a local GGUF model too. Requests become text-only chat
// messages (the text parts of a message joined with "\n"; images, audio, video and files dropped) and
// the request's temperature, top_p and max_tokens. Errors of complete, load and the adapter operations
// become the provider error "llamacpp"; a failure inside a stream is its last item, the completion error
// of the stream kind. Thread-safe: no state of its own.

#include <memory>

#include "llm/types/local_model.h"
#include "llm/types/model.h"
#include "local/llamacpp/provider.h"

namespace ploven::local::llamacpp {

/// The text-only form of the model layer's messages, in order; never fails.
std::vector<ChatMessageInput> to_chat_inputs(const std::vector<llm::ChatMessage>& messages);

/// The model-layer error for a backend error: the provider error "llamacpp" with its display text.
ServiceError to_model_error(const LlamaCppError& error);

/// Whole milliseconds of `seconds`: the fraction dropped, negative or NaN 0, beyond 64 bits the
/// largest value.
std::uint64_t whole_milliseconds(double seconds) noexcept;

/// The model-layer response for a result.
llm::ModelResponse to_model_response(InferenceResult result);

class LlamaCppModel final : public llm::CompletionModel, public llm::LocalModel {
 public:
  explicit LlamaCppModel(LlamaCppProviderPtr provider) : provider_(std::move(provider)) {}

  const LlamaCppProviderPtr& provider() const noexcept { return provider_; }

  /// The configured model id, or "llamacpp".
  std::string model_id() const override;
  rt::Task<llm::ModelResponse> complete(llm::ModelRequest request) override;
  /// Never fails itself: every failure is an item of the stream.
  rt::Task<llm::ChunkStreamPtr> stream(llm::ModelRequest request) override;

  rt::Task<void> load() override;
  rt::Task<void> unload() override;
  rt::Task<bool> is_loaded() override;
  /// The options' device when it parses, else cpu.
  llm::Device device() const override;
  /// The weights' bytes while loaded.
  rt::Task<std::optional<std::uint64_t>> memory_bytes() override;
  /// Mounts a llama.cpp adapter: `dir` is the GGUF adapter file, or a directory holding exactly one
  /// ".gguf" file.
  rt::Task<llm::MountedAdapter> load_adapter(std::filesystem::path dir, std::string adapter_id, float scale) override;
  rt::Task<void> unload_adapter(std::string adapter_id) override;
  rt::Task<std::vector<llm::AdapterInfo>> list_adapters() override;

 private:
  LlamaCppProviderPtr provider_;
};

}  // namespace ploven::local::llamacpp
