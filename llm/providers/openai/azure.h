#pragma once
// Azure OpenAI: one deployment of the service, addressed by resource, deployment and API version, with
// the key in an "api-key" header and a chat body without a model.

#include <memory>
#include <string>

#include "engine/run/retry.h"
#include "platform/http/http.h"
#include "llm/options/provider_options.h"
#include "llm/providers/hosted/hosted_frame.h"
#include "llm/types/model.h"

namespace ploven::llm::providers {

using engine::RetryConfig;

/// The domain after the resource name in the service's host.
inline constexpr std::string_view kAzureOpenAiDomain = ".openai.azure.com";
inline constexpr std::string_view kAzureDefaultApiVersion = "2025-04-01-preview";

class AzureOpenAiProvider final : public HostedChatModel {
 public:
  /// Resolves the key ("azure", AZURE_OPENAI_API_KEY) and builds the client. Throws ServiceError::Auth.
  static std::shared_ptr<AzureOpenAiProvider> create(const AzureOptions& options);

  AzureOpenAiProvider(std::string api_key, std::string resource_name, std::string deployment_name,
                      std::string api_version, std::optional<std::string> base_url, std::shared_ptr<http::HttpClient> client)
      : HostedChatModel(kAzureChatFormat, std::move(client)), api_key_(std::move(api_key)),
        resource_name_(std::move(resource_name)), deployment_name_(std::move(deployment_name)),
        api_version_(std::move(api_version)), base_url_(std::move(base_url)) {}

  /// The deployment name.
  std::string model_id() const override { return deployment_name_; }

  /// "https://{resource}.openai.azure.com/openai/deployments/{deployment}/chat/completions?api-version=
  /// {version}", or the same path under the configured base URL; the names are percent-encoded.
  std::string chat_url() const;
  std::shared_ptr<AzureOpenAiProvider> with_retry_config(retry::RetryConfig config) const {
    return copy_with_retry(*this, config);
  }

 private:
  static const WireFormat kAzureChatFormat;

  std::string_view provider_name() const override { return "azure"; }
  http::HttpRequest wire_request(const std::string& model, const ModelRequest& request, bool stream) const override;
  /// Names the deployment rather than the model.
  void request_event(std::string_view message, const std::string& model) const override;

  std::string api_key_;
  std::string resource_name_;
  std::string deployment_name_;
  std::string api_version_;
  std::optional<std::string> base_url_;
};

}  // namespace ploven::llm::providers
