// The tensor engine of a build without ggml: every engine build fails with the engine-unavailable
// error, so nothing that needs the engine can be reached.

#include "local/tensorkit_llm/provider.h"

namespace ploven::local::tensorkit_llm {

std::shared_ptr<tensorkit::Backend> TensorkitLlmProvider::backend() { return nullptr; }

rt::Task<Engine> TensorkitLlmProvider::load_gguf(Repository&, std::vector<AdapterRegistration>) {
  throw TensorkitLlmError::engine_unavailable();
  co_return Engine{};
}

rt::Task<Engine> TensorkitLlmProvider::load_safetensors(Repository&, std::vector<AdapterRegistration>) {
  throw TensorkitLlmError::engine_unavailable();
  co_return Engine{};
}

GenerationOutput generate(Engine&, const std::vector<ChatTurn>&, const GenerationParams&, const PieceSink*,
                          const rt::CancelToken&) {
  throw TensorkitLlmError::engine_unavailable();
}

std::uint64_t forward_passes() noexcept { return 0; }

std::size_t TransformerModel::weight_bytes() const noexcept { return 0; }

}  // namespace ploven::local::tensorkit_llm
