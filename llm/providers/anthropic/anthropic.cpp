/*
 * Supplies the Anthropic-specific parts of a hosted chat model: how a provider is built, how its
 * request is written, and which functions read the reply. The class has no `complete` or `stream`
 * of its own; the base receives the wire format and the client in the constructor.
 */
#include "llm/providers/anthropic/anthropic.h"

#include "llm/keys/keys.h"
#include "llm/providers/hosted/completion_record.h"
#include "llm/providers/openai/openai.h"
#include "llm/providers/openai/openai_http.h"

namespace ploven::llm::providers {

// Status checks, reader, converter and stream type are bound as template arguments; the trace
// target and the two request messages are passed as values.
const WireFormat kAnthropicChatFormat =
    OwnWireFormat<&anthropic_status_error, &anthropic_stream_status_error, &read_anthropic_response,
                  &anthropic_model_response, AnthropicSseStream>::format(
        kAnthropicTarget, "Anthropic completion request", "Anthropic streaming request");

std::shared_ptr<AnthropicProvider> AnthropicProvider::create(const ProviderOptions& options) {
  std::string key = resolve_api_key("anthropic", options.api_key);
  return std::make_shared<AnthropicProvider>(std::move(key), options.base_url.value_or(std::string(kAnthropicBaseUrl)),
                                             options.model.value_or(std::string(kAnthropicDefaultModel)),
                                             provider_http_client());
}

http::HttpRequest AnthropicProvider::messages_request(const ModelRequest& request, bool stream) const {
  http::HttpRequest http(http::HttpMethod::Post, base_url_ + "/messages");
  http.headers.emplace_back("x-api-key", api_key_);
  http.headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
  set_json_body(http, anthropic_request_body(model_, request, stream));
  return http;
}

// The model name goes unused here, because the body is composed from `model_` and the request
// itself.
http::HttpRequest AnthropicProvider::wire_request(const std::string&, const ModelRequest& request, bool stream) const {
  return messages_request(request, stream);
}

}  // namespace ploven::llm::providers
