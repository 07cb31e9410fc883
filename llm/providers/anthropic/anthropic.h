#pragma once
// The Anthropic messages API as a chat model: completions whole and streamed. Holds its resolved key, base
// URL, default model, a shared HTTP client and an optional retry configuration; a copy shares the client
// and the retry configuration. Immutable once built; calls run concurrently.

#include <memory>
#include <string>

#include "engine/run/retry.h"
#include "platform/http/http.h"
#include "llm/options/provider_options.h"
#include "llm/providers/hosted/hosted_frame.h"
#include "llm/providers/anthropic/anthropic_format.h"
#include "llm/providers/hosted/sse_chunk_stream.h"
#include "llm/types/model.h"

namespace ploven::llm::providers {

/// The Anthropic API's public root.
inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com/v1";
inline constexpr std::string_view kAnthropicDefaultModel = "claude-sonnet-4-5-20250929";
/// The API version every request names.
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

/// The wire format's status checks, reply reader and stream decoder.
extern const WireFormat kAnthropicChatFormat;

class AnthropicProvider final : public HostedChatModel {
 public:
  /// Resolves the key ("anthropic", ANTHROPIC_API_KEY) and builds the client. Throws ServiceError::Auth
  /// when no key is found.
  static std::shared_ptr<AnthropicProvider> create(const ProviderOptions& options);

  AnthropicProvider(std::string api_key, std::string base_url, std::string model, std::shared_ptr<http::HttpClient> client)
      : HostedChatModel(kAnthropicChatFormat, std::move(client)), api_key_(std::move(api_key)), base_url_(std::move(base_url)),
        model_(std::move(model)) {}

  std::string model_id() const override { return model_; }

  const std::string& base_url() const { return base_url_; }
  /// A copy with `config` as its retry configuration, sharing the client.
  std::shared_ptr<AnthropicProvider> with_retry_config(engine::RetryConfig config) const {
    return copy_with_retry(*this, config);
  }

  /// POST to base URL + "/messages" with "x-api-key", "anthropic-version" and "Content-Type", in that
  /// order, and the body of `request`. Throws ServiceError::Serialization for a body that cannot be written.
  http::HttpRequest messages_request(const ModelRequest& request, bool stream) const;

 private:
  std::string_view provider_name() const override { return "anthropic"; }
  http::HttpRequest wire_request(const std::string& model, const ModelRequest& request, bool stream) const override;

  std::string api_key_;
  std::string base_url_;
  std::string model_;
};

/// The chunks of a streaming reply, read as they arrive.
using AnthropicSseStream = SseChunkStream<AnthropicStreamDecoder>;

}  // namespace ploven::llm::providers
