/*
 * Packs each model call into a callable that the retry helper can run repeatedly, with a text
 * prefix that differs by operation.
 */
#include "llm/retry/retry_model.h"

namespace ploven::llm {

rt::Task<ModelResponse> RetryModel::complete(ModelRequest request) {
  // The lambda is not mutable, so its captured request stays intact and is copied for each
  // attempt. Capturing `inner` by value spares it any use of this wrapper.
  return retry::call_with_retries(config_, "", [inner = inner_, request = std::move(request)] { return inner->complete(request); });
}

rt::Task<ChunkStreamPtr> RetryModel::stream(ModelRequest request) {
  return retry::call_with_retries(config_, "stream: ",
                           [inner = inner_, request = std::move(request)] { return inner->stream(request); });
}

rt::Task<EmbeddingResponse> RetryEmbeddingModel::embed(std::vector<std::string> texts) {
  return retry::call_with_retries(config_, "embed ", [inner = inner_, texts = std::move(texts)] { return inner->embed(texts); });
}

}  // namespace ploven::llm
