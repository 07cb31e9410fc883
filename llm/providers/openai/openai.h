#pragma once
// The OpenAI API: chat completions (whole and streamed), speech, and the embedding model. Each holds its
// resolved key, base URL, default model, a shared HTTP client and an optional retry configuration; a
// copy shares the client and the retry configuration. Immutable once built; calls run concurrently.

#include <memory>
#include <string>

#include "engine/run/retry.h"
#include "platform/http/http.h"
#include "llm/options/provider_options.h"
#include "llm/providers/hosted/hosted_frame.h"
#include "llm/types/compute.h"
#include "llm/types/model.h"

namespace ploven::llm::providers {

using engine::RetryConfig;

/// The OpenAI API's public root.
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";

/// The HTTP client every hosted provider builds for itself: 60 s per request, 10 s to connect.
std::shared_ptr<http::HttpClient> provider_http_client();

/// The OpenAI chat-completions format: the status checks, the plain reply form and the stream of chunks.
extern const WireFormat kOpenAiChatFormat;

class OpenAiProvider final : public HostedChatModel {
 public:
  /// Resolves the key ("openai", OPENAI_API_KEY) and builds the client; the model defaults to "gpt-4.1".
  /// Throws ServiceError::Auth when no key is found.
  static std::shared_ptr<OpenAiProvider> create(const ProviderOptions& options);

  OpenAiProvider(std::string api_key, std::string base_url, std::string model, std::shared_ptr<http::HttpClient> client)
      : HostedChatModel(kOpenAiChatFormat, std::move(client)), api_key_(std::move(api_key)), base_url_(std::move(base_url)),
        model_(std::move(model)) {}

  std::string model_id() const override { return model_; }
  /// Speech from text through "/audio/speech".
  rt::Task<AudioResult> text_to_speech(SpeechRequest request) const;

  const std::string& base_url() const { return base_url_; }
  /// A copy with `config` as its retry configuration, sharing the client.
  std::shared_ptr<OpenAiProvider> with_retry_config(retry::RetryConfig config) const { return copy_with_retry(*this, config); }

 private:
  std::string_view provider_name() const override { return "openai"; }
  http::HttpRequest wire_request(const std::string& model, const ModelRequest& request, bool stream) const override;

  std::string api_key_;
  std::string base_url_;
  std::string model_;
};

class OpenAiEmbeddingModel final : public EmbeddingModel, public HostedService {
 public:
  /// Resolves the key ("openai") and builds the client; model "text-embedding-3-small", 1536 dimensions.
  static std::shared_ptr<OpenAiEmbeddingModel> create(const ProviderOptions& options);

  OpenAiEmbeddingModel(std::string api_key, std::string base_url, std::string model, std::shared_ptr<http::HttpClient> client,
                       std::uint32_t dimensions)
      : HostedService(std::move(client)), api_key_(std::move(api_key)), base_url_(std::move(base_url)),
        model_(std::move(model)), dimensions_(dimensions) {}

  std::string model_id() const override { return model_; }
  std::uint32_t dimensions() const override { return dimensions_; }
  rt::Task<EmbeddingResponse> embed(std::vector<std::string> texts) override;

  /// A copy with another model and dimension count (the Python constructor's overrides).
  std::shared_ptr<OpenAiEmbeddingModel> with_model(std::string model, std::uint32_t dimensions) const;
  std::shared_ptr<OpenAiEmbeddingModel> with_retry_config(retry::RetryConfig config) const {
    return copy_with_retry(*this, config);
  }

 private:
  std::string api_key_;
  std::string base_url_;
  std::string model_;
  std::uint32_t dimensions_;
};

}  // namespace ploven::llm::providers
