/*
 * Sends chat requests to Gemini and returns the reply whole or as a stream of chunks. `complete`
 * and `stream` follow the same path: pick the model, open a tracing span, build the request with
 * `generate_request`, send it, and check the status before touching the reply. They part after
 * that, one parsing the full body and the other handing the open body to a stream object.
 */
#include "llm/providers/gemini.h"

#include "llm/keys/keys.h"
#include "llm/providers/completion_record.h"
#include "llm/providers/openai_compat.h"
#include "llm/providers/openai.h"
#include "llm/providers/openai_format.h"
#include "llm/providers/openai_http.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm::providers {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

std::shared_ptr<GeminiProvider> GeminiProvider::create(const ProviderOptions& options) {
  // The key is looked up first, so a lookup that throws leaves no provider half built.
  std::string key = resolve_api_key("gemini", options.api_key);
  return std::make_shared<GeminiProvider>(std::move(key), options.base_url.value_or(std::string(kGeminiBaseUrl)),
                                          options.model.value_or(std::string(kGeminiDefaultModel)),
                                          provider_http_client());
}

// The change is made on a copy with its own configuration object, so calls running on this
// provider keep the settings they started with.
std::shared_ptr<GeminiProvider> GeminiProvider::with_retry_config(engine::RetryConfig config) const {
  auto copy = std::make_shared<GeminiProvider>(*this);
  copy->retry_config_ = std::make_shared<const engine::RetryConfig>(config);
  return copy;
}

http::HttpRequest GeminiProvider::generate_request(const std::string& model, const ModelRequest& request, bool stream) const {
  // The model name is percent-encoded because it becomes part of the path; a slash in it must not
  // lead to another path.
  http::HttpRequest http(http::HttpMethod::Post, base_url_ + "/models/" + percent_encode(model) +
                                         (stream ? ":streamGenerateContent" : ":generateContent"));
  // Without this parameter Gemini streams a JSON array instead of the server-sent events that
  // `GeminiSseStream` reads.
  if (stream) http.query.emplace_back("alt", "sse");
  // The key travels in a header, which keeps it out of the URL passed to the status checks below.
  http.headers.emplace_back("x-goog-api-key", api_key_);
  set_json_body(http, build_gemini_body(request));
  return http;
}

// The request is taken by value so that the coroutine owns it across its suspension.
rt::Task<ModelResponse> GeminiProvider::complete(ModelRequest request) {
  const std::string model = request.model.value_or(model_);
  const tracing::Span span =
      PLOVEN_SPAN(tracing::Level::Info, kGeminiTarget, "llm.complete", {"provider", "gemini"}, {"model", model});
  const auto started = Clock::now();
  http::HttpRequest http;
  {
    // The guard ends with this block, before the `co_await`: a coroutine may resume on another
    // thread, where an entered span would not belong.
    auto entered = span.enter();
    PLOVEN_EVENT(tracing::Level::Debug, kGeminiTarget, "Gemini completion request", {"model", model});
    http = generate_request(model, request, false);
  }
  // Copied now because the request is moved into the client, and the status check still needs the
  // URL.
  const std::string url = http.url;
  http::HttpResponse response = co_await client_->send(std::move(http));
  if (auto error = gemini_status_error(url, response.status, response.headers, response.body)) throw *error;
  ModelResponse result = gemini_model_response(read_gemini_reply_body(response.body));
  finish_completion(result, span, started);
  co_return result;
}

rt::Task<ChunkStreamPtr> GeminiProvider::stream(ModelRequest request) {
  const std::string model = request.model.value_or(model_);
  const tracing::Span span =
      PLOVEN_SPAN(tracing::Level::Info, kGeminiTarget, "llm.stream", {"provider", "gemini"}, {"model", model});
  const auto started = Clock::now();
  http::HttpRequest http;
  {
    auto entered = span.enter();
    PLOVEN_EVENT(tracing::Level::Debug, kGeminiTarget, "Gemini streaming request", {"model", model});
    http = generate_request(model, request, true);
  }
  const std::string url = http.url;
  http::HttpStreamingResponse head = co_await client_->send_streaming(std::move(http));
  // The check works from the status and headers alone, since the body has not been read at this
  // point.
  if (auto error = gemini_stream_status_error(url, head.status, head.headers)) throw *error;
  // This measures the time until the reply's head arrived, not the length of the stream.
  span.record("duration_ms", elapsed_ms(started));
  // The stream object takes over the open body, so reading goes on after this coroutine has
  // finished.
  co_return std::make_unique<GeminiSseStream>(std::move(head.body));
}

}  // namespace ploven::llm::providers
