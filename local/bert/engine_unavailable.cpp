// The tensor-engine embedding model in a build without tensorkit: every load fails with the
// engine-unavailable error.

#include "local/bert/embed_model.h"

namespace ploven::local::bert {

struct TensorkitEmbedEngine::Impl {};

TensorkitEmbedEngine::TensorkitEmbedEngine(std::unique_ptr<Impl> impl, std::size_t dimensions, EmbedDevice device)
    : impl_(std::move(impl)), dimensions_(dimensions), device_(device) {}

TensorkitEmbedEngine::~TensorkitEmbedEngine() = default;

rt::Task<TensorkitEmbedEnginePtr> TensorkitEmbedEngine::load(llm::TensorkitEmbedOptions,
                                                             TensorkitEmbedSettings) {
  throw TensorkitEmbedError::engine_unavailable();
  co_return nullptr;
}

std::vector<std::vector<float>> TensorkitEmbedEngine::embed(std::span<const std::string>, const rt::CancelToken&) {
  throw TensorkitEmbedError::engine_unavailable();
}

}  // namespace ploven::local::bert
