#pragma once
// The provider of any service that speaks the OpenAI chat and embeddings formats, made from an
// `OpenAiCompatConfig`; the ten hosted chat services and three embedding services are the same provider
// with a preset configuration.

#include <memory>
#include <string>

#include "engine/run/retry.h"
#include "platform/http/http.h"
#include "llm/options/provider_options.h"
#include "llm/providers/hosted/hosted_frame.h"
#include "llm/providers/openai/openai_compat.h"
#include "llm/types/model.h"

namespace ploven::llm::providers {

using engine::RetryConfig;

/// Appends to `request` the key header of the configured method, every extra header and every query
/// parameter, in that order; nothing already there is replaced.
void openai_compat_auth_header(const OpenAiCompatConfig& config, http::HttpRequest& request);

/// The OpenAI chat-completions format with the extended reply form of the compatible services.
extern const WireFormat kOpenAiCompatChatFormat;

class OpenAiCompatProvider final : public HostedChatModel {
 public:
  /// Builds the client; checks nothing and resolves no key.
  explicit OpenAiCompatProvider(OpenAiCompatConfig config);
  OpenAiCompatProvider(OpenAiCompatConfig config, std::shared_ptr<http::HttpClient> client)
      : HostedChatModel(kOpenAiCompatChatFormat, std::move(client)), config_(std::move(config)) {}

  /// The configured default model.
  std::string model_id() const override { return config_.default_model; }

  const OpenAiCompatConfig& config() const { return config_; }
  std::shared_ptr<OpenAiCompatProvider> with_retry_config(retry::RetryConfig config) const {
    return copy_with_retry(*this, config);
  }

 private:
  std::string_view provider_name() const override { return config_.provider_name; }
  http::HttpRequest wire_request(const std::string& model, const ModelRequest& request, bool stream) const override;
  /// Names the service and the model.
  void request_event(std::string_view message, const std::string& model) const override;

  OpenAiCompatConfig config_;
};

/// The hosted chat service `provider_name` ("xai", "groq", "cohere", "mistral", "deepseek", "together",
/// "fireworks", "openrouter" or "perplexity"): the key resolved under that name, the options' model or
/// the preset's, the options' base URL or the preset's root, Bearer, model listing on. Throws
/// ServiceError::Auth without a key, ServiceError::Unsupported for another name.
std::shared_ptr<OpenAiCompatProvider> hosted_provider(std::string_view provider_name, const ProviderOptions& options);
/// Bedrock's OpenAI-compatible endpoint in `options.region` (key "bedrock", AWS_ACCESS_KEY_ID).
std::shared_ptr<OpenAiCompatProvider> bedrock_provider(const BedrockOptions& options);

class OpenAiCompatEmbeddingModel final : public EmbeddingModel, public HostedService {
 public:
  OpenAiCompatEmbeddingModel(OpenAiCompatConfig config, std::string model, std::uint32_t dimensions);

  std::string model_id() const override { return model_; }
  std::uint32_t dimensions() const override { return dimensions_; }
  rt::Task<EmbeddingResponse> embed(std::vector<std::string> texts) override;

  std::shared_ptr<OpenAiCompatEmbeddingModel> with_retry_config(retry::RetryConfig config) const {
    return copy_with_retry(*this, config);
  }

 private:
  OpenAiCompatConfig config_;
  std::string model_;
  std::uint32_t dimensions_;
};

/// The embedding service `name` ("together", "cohere" or "fireworks"): the key resolved under that name,
/// the options' base URL and model or the preset's, the preset's dimensions. Throws
/// ServiceError::Unsupported ("unknown embedding provider: " and the name) or ServiceError::Auth.
std::shared_ptr<OpenAiCompatEmbeddingModel> embedding_provider_preset(std::string_view name,
                                                                      const ProviderOptions& options);

}  // namespace ploven::llm::providers
