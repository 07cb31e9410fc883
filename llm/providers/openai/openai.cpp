/*
 * Builds requests for chat, speech and embeddings from a base URL, a bearer key and a model fixed
 * at construction. Both `create` functions resolve the key first, then fill unset options with
 * defaults. Chat replies are handled through the wire format's functions, whereas speech sends its
 * request and checks the reply itself.
 */
#include "llm/providers/openai/openai.h"

#include "llm/keys/keys.h"
#include "llm/providers/hosted/http_errors.h"
#include "llm/providers/openai/openai_audio.h"
#include "llm/providers/openai/openai_format.h"
#include "llm/providers/openai/openai_http.h"
#include "platform/codec/text.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm::providers {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

const WireFormat kOpenAiChatFormat{
    .target = "ploven_llm::providers::openai",
    .complete_event = "OpenAI completion request",
    .stream_event = "OpenAI streaming request",
    .check_reply = &check_oai_reply,
    .check_stream = &check_stream_status,
    .read_reply = &read_plain_reply,
    .open_stream = &open_oai_stream,
};


std::shared_ptr<http::HttpClient> provider_http_client() {
  // Each call makes a new client, so providers built by separate `create` calls do not share one.
  return http::StockHttpClient::create(http::HttpClientConfig{std::chrono::seconds(60), std::chrono::seconds(10), std::nullopt});
}

std::shared_ptr<OpenAiProvider> OpenAiProvider::create(const ProviderOptions& options) {
  std::string key = resolve_api_key("openai", options.api_key);
  return std::make_shared<OpenAiProvider>(std::move(key), options.base_url.value_or(std::string(kOpenAiBaseUrl)),
                                          options.model.value_or("gpt-4.1"), provider_http_client());
}

http::HttpRequest OpenAiProvider::wire_request(const std::string&, const ModelRequest& request, bool stream) const {
  http::HttpRequest http(http::HttpMethod::Post, base_url_ + "/chat/completions");
  http.headers.emplace_back("Authorization", "Bearer " + api_key_);
  // The body names `model_`, not the model argument, which is left unnamed.
  set_json_body(http, openai_build_chat_body(model_, request, stream));
  return http;
}

rt::Task<AudioResult> OpenAiProvider::text_to_speech(SpeechRequest request) const {
  // Taken before the request is built, so the reported time covers preparation, sending and the
  // status check.
  const auto started = Clock::now();
  http::HttpRequest http(http::HttpMethod::Post, std::string(codec::trim_back(base_url_, "/")) + "/audio/speech");
  set_json_body(http, openai_speech_body(request));
  http.headers.emplace_back("Authorization", "Bearer " + api_key_);
  // Copied because `http` is moved into `send` below, while the status check still needs the
  // address.
  const std::string url = http.url;
  http::HttpResponse response = co_await http_client()->send(std::move(http));
  // Comes before the body is used, so an error reply is not returned as audio.
  check_reply_status("openai", url, response, NotFound::HttpError);
  // A view, so `response` must stay alive until the result is built.
  std::optional<std::string_view> content_type = http::find_header(response.headers, "content-type");
  co_return openai_speech_result(content_type, response.body, elapsed_ms(started));
}

std::shared_ptr<OpenAiEmbeddingModel> OpenAiEmbeddingModel::create(const ProviderOptions& options) {
  std::string key = resolve_api_key("openai", options.api_key);
  return std::make_shared<OpenAiEmbeddingModel>(std::move(key), options.base_url.value_or(std::string(kOpenAiBaseUrl)),
                                                options.model.value_or("text-embedding-3-small"), provider_http_client(),
                                                1536);
}

std::shared_ptr<OpenAiEmbeddingModel> OpenAiEmbeddingModel::with_model(std::string model, std::uint32_t dimensions) const {
  // Changes are made on a copy, leaving this model as it was for others who share it. Model and
  // dimensions are passed together because nothing here derives one from the other.
  auto copy = std::make_shared<OpenAiEmbeddingModel>(*this);
  copy->model_ = std::move(model);
  copy->dimensions_ = dimensions;
  return copy;
}

// Not a coroutine: the body is built from `texts` during the call, and the returned task receives
// the finished request, so it needs neither `texts` nor `model_` afterwards.
rt::Task<EmbeddingResponse> OpenAiEmbeddingModel::embed(std::vector<std::string> texts) {
  http::HttpRequest http(http::HttpMethod::Post, base_url_ + "/embeddings");
  http.headers.emplace_back("Authorization", "Bearer " + api_key_);
  set_json_body(http, openai_embedding_body(model_, texts));
  return send_embedding("openai", std::move(http));
}

}  // namespace ploven::llm::providers
