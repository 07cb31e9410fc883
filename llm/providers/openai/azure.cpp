/*
 * Adapts the shared hosted chat frame to a deployment-addressed service. `create` settles key,
 * version and client once; each request then combines the URL from `chat_url`, the key header and
 * a JSON body, while replies go through the OpenAI-format functions listed in the wire format.
 */
#include "llm/providers/openai/azure.h"

#include "llm/keys/keys.h"
#include "llm/providers/openai/openai.h"
#include "llm/providers/openai/openai_compat.h"
#include "llm/providers/openai/openai_format.h"
#include "llm/providers/openai/openai_http.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm::providers {

const WireFormat AzureOpenAiProvider::kAzureChatFormat{
    .target = "ploven_llm::providers::azure",
    .complete_event = "Azure OpenAI completion request",
    .stream_event = "Azure OpenAI streaming request",
    .check_reply = &check_oai_reply,
    .check_stream = &check_stream_status,
    .read_reply = &read_plain_reply,
    .open_stream = &open_oai_stream,
};

std::shared_ptr<AzureOpenAiProvider> AzureOpenAiProvider::create(const AzureOptions& options) {
  // Resolved before anything is built, so a missing key throws without creating a client.
  std::string key = resolve_api_key("azure", options.api_key);
  return std::make_shared<AzureOpenAiProvider>(std::move(key), options.resource_name, options.deployment_name,
                                               options.api_version.value_or(std::string(kAzureDefaultApiVersion)),
                                               options.base_url, provider_http_client());
}

std::string AzureOpenAiProvider::chat_url() const {
  std::string url = base_url_ ? *base_url_ : "https://" + percent_encode(resource_name_) + std::string(kAzureOpenAiDomain);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/openai/deployments/";
  url += percent_encode(deployment_name_);
  url += "/chat/completions?api-version=";
  url += percent_encode(api_version_);
  return url;
}

// The model argument is unnamed because the deployment in the URL selects the model.
http::HttpRequest AzureOpenAiProvider::wire_request(const std::string&, const ModelRequest& request, bool stream) const {
  http::HttpRequest http(http::HttpMethod::Post, chat_url());
  http.headers.emplace_back("api-key", api_key_);
  set_json_body(http, azure_chat_body(request, stream));
  return http;
}

void AzureOpenAiProvider::request_event(std::string_view message, const std::string&) const {
  PLOVEN_EVENT(tracing::Level::Debug, wire().target, message, {"deployment", deployment_name_});
}

}  // namespace ploven::llm::providers
