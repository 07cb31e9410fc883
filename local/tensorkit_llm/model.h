#pragma once
// The tensor-engine provider behind the model layer's traits: `CompletionModel` (complete, stream) and
// `LocalModel` (load state, memory, adapters). Requests become text-only chat turns (the text parts of
// a message joined with "\n"; other parts dropped) and generation parameters (max_tokens 512 when the
// request has none). Failures become the provider error "tensorkit-llm"; a failure inside a stream is
// its last item, the completion error of the stream kind. Thread-safe: no state of its own.

#include <memory>
#include <string>
#include <vector>

#include "llm/types/local_model.h"
#include "llm/types/model.h"
#include "local/tensorkit_llm/provider.h"

namespace ploven::local::tensorkit_llm {

std::vector<ChatTurn> to_chat_turns(const std::vector<llm::ChatMessage>& messages);
GenerationParams generation_params(const llm::ModelRequest& request);
::ploven::ServiceError to_model_error(const TensorkitLlmError& error);
/// The model-layer stream of a generation's channel: its pieces, then the closing chunk (or the error);
/// a channel that closes without either ends with an error item.
llm::ChunkStreamPtr chunk_stream(PieceReceiver receiver);

class TensorkitLlmModel final : public llm::CompletionModel, public llm::LocalModel {
 public:
  TensorkitLlmModel(TensorkitLlmProviderPtr provider, std::string model_id)
      : provider_(std::move(provider)), model_id_(std::move(model_id)) {}

  const TensorkitLlmProviderPtr& provider() const noexcept { return provider_; }

  std::string model_id() const override { return model_id_; }
  rt::Task<llm::ModelResponse> complete(llm::ModelRequest request) override;
  /// Fails at once when the model cannot be loaded; otherwise text chunks, then one closing chunk with
  /// the finish reason ("stop", or "length" when max_tokens ended it), or one error item.
  rt::Task<llm::ChunkStreamPtr> stream(llm::ModelRequest request) override;

  rt::Task<void> load() override;
  rt::Task<void> unload() override;
  rt::Task<bool> is_loaded() override;
  llm::Device device() const override;
  rt::Task<std::optional<std::uint64_t>> memory_bytes() override;
  /// Registers a PEFT adapter directory; it is merged when the engine is next built (an unload, then a
  /// load).
  rt::Task<llm::MountedAdapter> load_adapter(std::filesystem::path dir, std::string adapter_id,
                                                      float scale) override;
  rt::Task<void> unload_adapter(std::string adapter_id) override;
  rt::Task<std::vector<llm::AdapterInfo>> list_adapters() override;

 private:
  TensorkitLlmProviderPtr provider_;
  std::string model_id_;
};

}  // namespace ploven::local::tensorkit_llm
