#pragma once
// fal's embeddings through its OpenAI-compatible router, as pure pieces: the request body and the
// reader of the queue job's result.

#include <string>
#include <string_view>
#include <vector>

#include "llm/types/response.h"
#include "platform/codec/json.h"

namespace ploven::llm::providers {

inline constexpr std::string_view kFalEmbeddingModel = "openai/text-embedding-3-small";
inline constexpr std::uint32_t kFalEmbeddingDimensions = 1536;

/// {"input": [texts], "model": model}; the dimensions are not sent.
codec::Json fal_embeddings_body(std::string_view model, const std::vector<std::string>& texts);
/// One vector per "data" entry in the reply's order (an entry without an "embedding" list gives an
/// empty one; non-numbers are skipped), `model`, and usage when "prompt_tokens" and "total_tokens" are
/// both non-negative integers. Throws ServiceError::Serialization "fal embeddings: missing 'data' field".
EmbeddingResponse fal_embeddings_response(std::string_view model, const codec::Json& result);

}  // namespace ploven::llm::providers
