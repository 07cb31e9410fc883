/*
 * Writes the embeddings request and reads its reply. The record specifications map JSON fields to
 * struct members, and the reader decodes through them, restores the input order and moves the
 * vectors into the provider-neutral response.
 */
#include "llm/providers/openai/openai_format.h"

#include <algorithm>

#include "platform/codec/record.h"

namespace ploven::llm::providers {

using codec::Json;
using codec::JsonObject;

// The type_identity argument selects the overload for a struct. The return type is deduced from
// the body, so the definition must come before any use. The static is built once, on first use,
// and later calls share it.
const auto& record_spec(std::type_identity<OaiEmbeddingData>) {
  static const auto spec = codec::record<OaiEmbeddingData>(
      "struct OaiEmbeddingData", codec::field("embedding", &OaiEmbeddingData::embedding),
      codec::field("index", &OaiEmbeddingData::index));
  return spec;
}
const auto& record_spec(std::type_identity<OaiEmbeddingUsage>) {
  static const auto spec = codec::record<OaiEmbeddingUsage>(
      "struct OaiEmbeddingUsage", codec::field("prompt_tokens", &OaiEmbeddingUsage::prompt_tokens),
      codec::field("total_tokens", &OaiEmbeddingUsage::total_tokens));
  return spec;
}
const auto& record_spec(std::type_identity<OaiEmbeddingResponse>) {
  static const auto spec = codec::record<OaiEmbeddingResponse>(
      "struct OaiEmbeddingResponse", codec::field("data", &OaiEmbeddingResponse::data),
      codec::field("model", &OaiEmbeddingResponse::model), codec::field("usage", &OaiEmbeddingResponse::usage));
  return spec;
}

// ---- embeddings ----

codec::Json openai_embedding_body(std::string_view model, const std::vector<std::string>& texts) {
  // Input is an array even for a single text, and an empty list gives an empty array.
  Json::Array input;
  input.reserve(texts.size());
  for (const std::string& text : texts) input.emplace_back(text);
  return JsonObject{{"input", Json(std::move(input))}, {"model", Json(model)}};
}

EmbeddingResponse read_embedding_reply(std::string_view body) {
  OaiEmbeddingResponse reply;
  try {
    reply = codec::read_json_text<OaiEmbeddingResponse>(body);
  } catch (const codec::JsonError& e) {
    // Both a syntax error and a field mismatch raised as JsonError end here: the serialization
    // message is wrapped as an invalid-response completion error, so callers see a ServiceError.
    throw ServiceError::completion(CompletionErrorKind::invalid_response(ServiceError::serialization(e.what()).what()));
  }
  // Callers match vectors to texts by position, so entries arriving with index 1, 0 are put back
  // as 0, 1. Entries with equal indexes keep their order of arrival.
  std::stable_sort(reply.data.begin(), reply.data.end(),
                   [](const OaiEmbeddingData& a, const OaiEmbeddingData& b) { return a.index < b.index; });
  EmbeddingResponse response;
  response.embeddings.reserve(reply.data.size());
  for (OaiEmbeddingData& entry : reply.data) response.embeddings.push_back(std::move(entry.embedding));
  response.model = std::move(reply.model);
  // A reply without usage leaves response.usage unset, which keeps "not reported" distinct from
  // zero tokens.
  if (reply.usage) {
    TokenUsage usage;
    usage.prompt_tokens = reply.usage->prompt_tokens;
    usage.total_tokens = reply.usage->total_tokens;
    response.usage = usage;
  }
  return response;
}

}  // namespace ploven::llm::providers
