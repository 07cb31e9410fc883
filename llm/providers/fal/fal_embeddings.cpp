/*
 * Turns a list of texts into embedding vectors through one fal queue job. embed builds the body,
 * waits for the job and hands its output to fal_embeddings_response, which checks the reply and
 * copies out vectors and token counts. A model object takes its queue, poll interval and retry
 * settings from the provider when it is built; the with methods return changed copies and leave
 * the original alone.
 */
#include "llm/providers/fal/fal_embeddings.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "llm/providers/fal/fal_provider.h"
#include "platform/error/error.h"

namespace ploven::llm::providers {
namespace {

using codec::Json;
using codec::JsonObject;

// Gives nothing for a missing key, a negative number, a fraction or a non-number, so the caller
// can tell "unknown" from zero.
std::optional<std::uint32_t> count_member(const JsonObject& usage, std::string_view key) {
  const Json* value = usage.find(key);
  if (value == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  if (value->is_u64()) {
    count = value->as_u64();
  } else if (value->is_i64() && value->as_i64() >= 0) {
    count = static_cast<std::uint64_t>(value->as_i64());
  } else {
    return std::nullopt;
  }
  // Saturates instead of wrapping: 5000000000 is reported as 4294967295.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

Json fal_embeddings_body(std::string_view model, const std::vector<std::string>& texts) {
  Json::Array input;
  input.reserve(texts.size());
  for (const auto& text : texts) input.emplace_back(text);
  return Json(JsonObject{{"input", Json(std::move(input))}, {"model", Json(model)}});
}

EmbeddingResponse fal_embeddings_response(std::string_view model, const Json& result) {
  const Json* data = result.is_object() ? result.as_object().find("data") : nullptr;
  // A reply that is no object, one without "data" and one whose "data" is no list all end in this
  // same error.
  if (data == nullptr || !data->is_array()) throw ServiceError::serialization("fal embeddings: missing 'data' field");
  EmbeddingResponse response;
  response.model = std::string(model);
  response.embeddings.reserve(data->as_array().size());
  for (const Json& entry : data->as_array()) {
    // Added before the entry is checked, so vector i still belongs to data entry i when an earlier
    // entry has no embedding.
    auto& vector = response.embeddings.emplace_back();
    const Json* embedding = entry.is_object() ? entry.as_object().find("embedding") : nullptr;
    if (embedding == nullptr || !embedding->is_array()) continue;
    vector.reserve(embedding->as_array().size());
    for (const Json& number : embedding->as_array()) {
      if (number.is_number()) vector.push_back(static_cast<float>(number.number_as_f64()));
    }
  }
  // as_object needs no new check: `data` could only be found if `result` is an object.
  const Json* usage = result.as_object().find("usage");
  if (usage != nullptr && usage->is_object()) {
    const auto prompt = count_member(usage->as_object(), "prompt_tokens");
    const auto total = count_member(usage->as_object(), "total_tokens");
    // Usage is set as a whole or left unset, never with one count filled in and the other at its
    // default.
    if (prompt && total) {
      TokenUsage counts;
      counts.prompt_tokens = *prompt;
      counts.total_tokens = *total;
      response.usage = counts;
    }
  }
  return response;
}

// ---- embeddings ----

FalEmbeddingModel::FalEmbeddingModel(const FalProvider& provider)
    : queue_(provider.queue()),
      model_(kFalEmbeddingModel),
      poll_interval_(provider.poll_interval()),
      retry_config_(provider.retry_config()),
      dimensions_(kFalEmbeddingDimensions) {}

std::shared_ptr<FalEmbeddingModel> FalEmbeddingModel::with(std::optional<std::string> model,
                                                           std::optional<std::uint64_t> dimensions) const {
  auto copy = std::make_shared<FalEmbeddingModel>(*this);
  if (model) copy->model_ = std::move(*model);
  // Changes only what this object records; the request body carries no dimensions.
  if (dimensions) copy->dimensions_ = *dimensions;
  return copy;
}

std::shared_ptr<FalEmbeddingModel> FalEmbeddingModel::with_retry_config(engine::RetryConfigRef config) const {
  auto copy = std::make_shared<FalEmbeddingModel>(*this);
  copy->retry_config_ = std::move(config);
  return copy;
}

// `texts` is taken by value, so the coroutine owns them even if it starts after the caller's list
// is gone. The model object itself must outlive the task, because model_ is read again once the
// job has finished.
rt::Task<EmbeddingResponse> FalEmbeddingModel::embed(std::vector<std::string> texts) {
  std::string path(fal_llm_endpoint_path({FalLlmEndpoint::Kind::OpenAiEmbeddings}));
  codec::Json body = fal_embeddings_body(model_, texts);
  FalQueueOutput out = co_await fal_queue_run(queue_, std::move(path), std::move(body), poll_interval_, kFalLlmMaxPolls);
  co_return fal_embeddings_response(model_, out.output);
}

}  // namespace ploven::llm::providers
