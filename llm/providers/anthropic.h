#pragma once
// The Anthropic messages API as a chat model: completions whole and streamed. Holds its resolved key, base
// URL, default model, a shared HTTP client and an optional retry configuration; a copy shares the client
// and the retry configuration. Immutable once built; calls run concurrently.

#include <memory>
#include <string>

#include "engine/run/retry.h"
#include "platform/http/http.h"
#include "llm/options/provider_options.h"
#include "llm/providers/anthropic_format.h"
#include "llm/providers/sse_chunk_stream.h"
#include "llm/types/model.h"

namespace ploven::llm::providers {

/// The Anthropic API's public root.
inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com/v1";
inline constexpr std::string_view kAnthropicDefaultModel = "claude-sonnet-4-5-20250929";
/// The API version every request names.
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

class AnthropicProvider final : public CompletionModel {
 public:
  /// Resolves the key ("anthropic", ANTHROPIC_API_KEY) and builds the client. Throws ServiceError::Auth
  /// when no key is found.
  static std::shared_ptr<AnthropicProvider> create(const ProviderOptions& options);

  AnthropicProvider(std::string api_key, std::string base_url, std::string model, std::shared_ptr<http::HttpClient> client)
      : api_key_(std::move(api_key)), base_url_(std::move(base_url)), model_(std::move(model)), client_(std::move(client)) {}

  std::string model_id() const override { return model_; }
  rt::Task<ModelResponse> complete(ModelRequest request) override;
  rt::Task<ChunkStreamPtr> stream(ModelRequest request) override;

  const std::string& base_url() const { return base_url_; }
  const std::shared_ptr<http::HttpClient>& http_client() const { return client_; }
  const std::shared_ptr<const engine::RetryConfig>& retry_config() const { return retry_config_; }
  /// A copy with `config` as its retry configuration, sharing the client.
  std::shared_ptr<AnthropicProvider> with_retry_config(engine::RetryConfig config) const;

  /// POST to base URL + "/messages" with "x-api-key", "anthropic-version" and "Content-Type", in that
  /// order, and the body of `request`. Throws ServiceError::Serialization for a body that cannot be written.
  http::HttpRequest messages_request(const ModelRequest& request, bool stream) const;

 private:
  std::string api_key_;
  std::string base_url_;
  std::string model_;
  std::shared_ptr<http::HttpClient> client_;
  std::shared_ptr<const engine::RetryConfig> retry_config_;
};

/// The chunks of a streaming reply, read as they arrive.
using AnthropicSseStream = SseChunkStream<AnthropicStreamDecoder>;

}  // namespace ploven::llm::providers
