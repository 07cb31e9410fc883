#pragma once
// The openai protocol of the custom provider: a host that speaks the OpenAI-compatible chat format
// itself, through an `OpenAiCompatProvider` made from the configuration. It answers completion and
// streaming; every other capability is the host's unsupported default.

#include <memory>
#include <string>

#include "llm/providers/custom/custom.h"
#include "llm/providers/openai/openai_compat_provider.h"

namespace ploven::llm {

class OpenAiProtocolHost final : public CustomProviderHost {
 public:
  OpenAiProtocolHost(std::string provider_id, std::shared_ptr<providers::OpenAiCompatProvider> provider)
      : provider_id_(std::move(provider_id)), provider_(std::move(provider)) {}

  std::string provider_id() const override { return provider_id_; }
  /// The configuration's default model.
  std::string model_id() const override { return provider_->model_id(); }
  std::shared_ptr<const retry::RetryConfig> retry_config() const override { return provider_->retry_config(); }
  std::shared_ptr<http::HttpClient> http_client() const override { return provider_->http_client(); }
  rt::Task<ModelResponse> complete(ModelRequest request) override { return provider_->complete(std::move(request)); }
  rt::Task<ChunkStreamPtr> stream(ModelRequest request) override { return provider_->stream(std::move(request)); }

 private:
  std::string provider_id_;
  std::shared_ptr<providers::OpenAiCompatProvider> provider_;
};

/// The openai mode: the provider over a new `OpenAiProtocolHost` (its own HTTP client) for `config`,
/// with the protocol's configuration.
CustomProvider openai_protocol_provider(std::string provider_id, OpenAiCompatConfig config);

}  // namespace ploven::llm
