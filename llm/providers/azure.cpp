/*
 * Sends chat requests to an Azure OpenAI deployment and returns either a whole reply or a stream
 * of chunks. Both paths get their request from chat_request, which combines chat_url, the key
 * header and the JSON body. They then send it once, check the status and pass the body to reply
 * readers shared with the OpenAI format.
 */
#include "llm/providers/azure.h"

#include "llm/keys/keys.h"
#include "llm/providers/openai.h"
#include "llm/providers/openai_compat.h"
#include "llm/providers/openai_format.h"
#include "llm/providers/openai_http.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm::providers {

namespace {
constexpr std::string_view kTarget = "ploven_llm::providers::azure";
using Clock = std::chrono::steady_clock;
}  // namespace

std::shared_ptr<AzureOpenAiProvider> AzureOpenAiProvider::create(const AzureOptions& options) {
  std::string key = resolve_api_key("azure", options.api_key);
  return std::make_shared<AzureOpenAiProvider>(std::move(key), options.resource_name, options.deployment_name,
                                               options.api_version.value_or(std::string(kAzureDefaultApiVersion)),
                                               options.base_url, provider_http_client());
}

std::shared_ptr<AzureOpenAiProvider> AzureOpenAiProvider::with_retry_config(retry::RetryConfig config) const {
  auto copy = std::make_shared<AzureOpenAiProvider>(*this);
  // Replaces the pointer on the copy only, so the provider this was called on keeps its own
  // configuration.
  copy->retry_config_ = std::make_shared<const retry::RetryConfig>(config);
  return copy;
}

std::string AzureOpenAiProvider::chat_url() const {
  // A configured base URL replaces the whole resource host. Trailing slashes are dropped because
  // the path below starts with one: a base ending in "/v1//" continues as
  // "/v1/openai/deployments/".
  std::string url = base_url_ ? *base_url_ : "https://" + percent_encode(resource_name_) + std::string(kAzureOpenAiDomain);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/openai/deployments/";
  url += percent_encode(deployment_name_);
  url += "/chat/completions?api-version=";
  url += percent_encode(api_version_);
  return url;
}

http::HttpRequest AzureOpenAiProvider::chat_request(const ModelRequest& request, bool stream) const {
  http::HttpRequest http(http::HttpMethod::Post, chat_url());
  http.headers.emplace_back("api-key", api_key_);
  set_json_body(http, azure_chat_body(request, stream));
  return http;
}

rt::Task<ModelResponse> AzureOpenAiProvider::complete(ModelRequest request) {
  // The request's model only labels the span here; the URL always names deployment_name_.
  const std::string model = request.model.value_or(deployment_name_);
  const tracing::Span span =
      PLOVEN_SPAN(tracing::Level::Info, kTarget, "llm.complete", {"provider", "azure"}, {"model", model});
  const auto started = Clock::now();
  http::HttpRequest http;
  {
    // The span is entered only while the request is built. The guard must be gone before the
    // co_await, or the span would stay entered while this coroutine is suspended.
    auto entered = span.enter();
    PLOVEN_EVENT(tracing::Level::Debug, kTarget, "Azure OpenAI completion request", {"deployment", deployment_name_});
    http = chat_request(request, false);
  }
  // Copied first because the request is moved into send, and the status check still needs the URL.
  const std::string url = http.url;
  http::HttpResponse response = co_await client_->send(std::move(http));
  check_reply_status("azure", url, response);
  co_return read_chat_reply(response.body, ReplyForm::Plain, started, span);
}

rt::Task<ChunkStreamPtr> AzureOpenAiProvider::stream(ModelRequest request) {
  const std::string model = request.model.value_or(deployment_name_);
  const tracing::Span span =
      PLOVEN_SPAN(tracing::Level::Info, kTarget, "llm.stream", {"provider", "azure"}, {"model", model});
  const auto started = Clock::now();
  http::HttpRequest http;
  {
    auto entered = span.enter();
    PLOVEN_EVENT(tracing::Level::Debug, kTarget, "Azure OpenAI streaming request", {"deployment", deployment_name_});
    http = chat_request(request, true);
  }
  const std::string url = http.url;
  http::HttpStreamingResponse head = co_await client_->send_streaming(std::move(http));
  check_stream_status("azure", url, head);
  // Measures the time until the response head has arrived and passed the status check, not the
  // length of the stream, which the caller reads later.
  span.record("duration_ms", elapsed_ms(started));
  co_return std::make_unique<OaiSseStream>(std::move(head.body));
}

}  // namespace ploven::llm::providers
