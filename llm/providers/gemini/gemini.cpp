/*
 * Supplies the Gemini side of a hosted chat model: how a request is built and which functions
 * check and read its reply. The constructor hands `kGeminiChatFormat` to the base class, and the
 * base class obtains requests through the `wire_request` override.
 */
#include "llm/providers/gemini/gemini.h"

#include "llm/keys/keys.h"
#include "llm/providers/hosted/completion_record.h"
#include "llm/providers/openai/openai_compat.h"
#include "llm/providers/openai/openai.h"
#include "llm/providers/openai/openai_http.h"

namespace ploven::llm::providers {

// The whole and streamed paths have separate status checks, because a streamed reply is checked
// before its body is read.
const WireFormat kGeminiChatFormat =
    OwnWireFormat<&gemini_status_error, &gemini_stream_status_error, &read_gemini_reply_body,
                  &gemini_model_response, GeminiSseStream>::format(
        kGeminiTarget, "Gemini completion request", "Gemini streaming request");

std::shared_ptr<GeminiProvider> GeminiProvider::create(const ProviderOptions& options) {
  std::string key = resolve_api_key("gemini", options.api_key);
  return std::make_shared<GeminiProvider>(std::move(key), options.base_url.value_or(std::string(kGeminiBaseUrl)),
                                          options.model.value_or(std::string(kGeminiDefaultModel)),
                                          provider_http_client());
}

http::HttpRequest GeminiProvider::generate_request(const std::string& model, const ModelRequest& request, bool stream) const {
  // "alt=sse" makes Gemini stream server-sent events, the form that `GeminiSseStream` decodes.
  http::HttpRequest http(http::HttpMethod::Post, base_url_ + "/models/" + percent_encode(model) +
                                         (stream ? ":streamGenerateContent?alt=sse" : ":generateContent"));
  http.headers.emplace_back("x-goog-api-key", api_key_);
  set_json_body(http, build_gemini_body(request));
  return http;
}

// Forwarding keeps the public builder and the base class's hook on one and the same request.
http::HttpRequest GeminiProvider::wire_request(const std::string& model, const ModelRequest& request, bool stream) const {
  return generate_request(model, request, stream);
}

}  // namespace ploven::llm::providers
