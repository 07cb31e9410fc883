/*
 * Sends chat requests to the Anthropic messages endpoint and turns the replies into a whole
 * response or a chunk stream. Both calls build their request through `messages_request`, await the
 * shared client, and check the status before anything reads the body. They touch the provider's
 * members as they run, so the provider has to outlive the task.
 */
#include "llm/providers/anthropic.h"

#include "llm/keys/keys.h"
#include "llm/providers/completion_record.h"
#include "llm/providers/openai.h"
#include "llm/providers/openai_format.h"
#include "llm/providers/openai_http.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm::providers {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

std::shared_ptr<AnthropicProvider> AnthropicProvider::create(const ProviderOptions& options) {
  // Resolved first, so a missing key throws before a client is asked for. Below, `value_or`
  // replaces only unset options: an empty base URL or model is kept as given.
  std::string key = resolve_api_key("anthropic", options.api_key);
  return std::make_shared<AnthropicProvider>(std::move(key), options.base_url.value_or(std::string(kAnthropicBaseUrl)),
                                             options.model.value_or(std::string(kAnthropicDefaultModel)),
                                             provider_http_client());
}

std::shared_ptr<AnthropicProvider> AnthropicProvider::with_retry_config(engine::RetryConfig config) const {
  auto copy = std::make_shared<AnthropicProvider>(*this);
  // Only the copy's pointer is replaced; the provider this was called on keeps its own
  // configuration.
  copy->retry_config_ = std::make_shared<const engine::RetryConfig>(config);
  return copy;
}

http::HttpRequest AnthropicProvider::messages_request(const ModelRequest& request, bool stream) const {
  http::HttpRequest http(http::HttpMethod::Post, base_url_ + "/messages");
  http.headers.emplace_back("x-api-key", api_key_);
  http.headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
  set_json_body(http, anthropic_request_body(model_, request, stream));
  return http;
}

rt::Task<ModelResponse> AnthropicProvider::complete(ModelRequest request) {
  const std::string model = request.model.value_or(model_);
  const tracing::Span span =
      PLOVEN_SPAN(tracing::Level::Info, kAnthropicTarget, "llm.complete", {"provider", "anthropic"}, {"model", model});
  const auto started = Clock::now();
  http::HttpRequest http;
  {
    // The span is entered for this block only, so the guard is gone before the `co_await` and
    // never lives across a suspension.
    auto entered = span.enter();
    PLOVEN_EVENT(tracing::Level::Debug, kAnthropicTarget, "Anthropic completion request", {"model", model});
    http = messages_request(request, false);
  }
  // Copied because the request is moved into the client on the next line, and the status error
  // still needs the URL.
  const std::string url = http.url;
  http::HttpResponse response = co_await client_->send(std::move(http));
  if (auto error = anthropic_status_error(url, response.status, response.headers, response.body)) throw *error;
  ModelResponse result = anthropic_model_response(read_anthropic_response(response.body));
  finish_completion(result, span, started);
  co_return result;
}

rt::Task<ChunkStreamPtr> AnthropicProvider::stream(ModelRequest request) {
  const std::string model = request.model.value_or(model_);
  const tracing::Span span =
      PLOVEN_SPAN(tracing::Level::Info, kAnthropicTarget, "llm.stream", {"provider", "anthropic"}, {"model", model});
  const auto started = Clock::now();
  http::HttpRequest http;
  {
    auto entered = span.enter();
    PLOVEN_EVENT(tracing::Level::Debug, kAnthropicTarget, "Anthropic streaming request", {"model", model});
    http = messages_request(request, true);
  }
  const std::string url = http.url;
  http::HttpStreamingResponse head = co_await client_->send_streaming(std::move(http));
  if (auto error = anthropic_stream_status_error(url, head.status, head.headers)) throw *error;
  // Recorded when the response head is in and before a chunk is read, so the duration leaves out
  // the time the body takes.
  span.record("duration_ms", elapsed_ms(started));
  // The stream takes over the body, so the caller can go on reading after this coroutine has
  // ended.
  co_return std::make_unique<AnthropicSseStream>(std::move(head.body));
}

}  // namespace ploven::llm::providers
