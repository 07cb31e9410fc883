/*
 * Sends chat, streamed chat and embedding requests to services that speak the OpenAI formats. A
 * provider keeps its configuration and an HTTP client; each call builds a POST from them, sends
 * it, has the status checked and then reads the reply or hands the body to a stream. The factory
 * functions fill the configuration from a named preset, with the caller's options taking
 * precedence over the preset's root and model. Changing the retry policy yields a new object, so
 * one already in use stays as it was.
 */
#include "llm/providers/openai_compat_provider.h"

#include "llm/keys/keys.h"
#include "llm/providers/openai.h"
#include "llm/providers/openai_format.h"
#include "llm/providers/openai_http.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm::providers {

namespace {
constexpr std::string_view kTarget = "ploven_llm::providers::openai_compat";
using Clock = std::chrono::steady_clock;

// Serves the hosted chat providers and Bedrock. What is not set here keeps its default: Bearer
// authentication, no extra headers and no query parameters. The embedding preset does not pass
// through here, so its listing flag stays false.
OpenAiCompatConfig preset_config(std::string_view name, std::string root, std::string key, std::string model) {
  OpenAiCompatConfig config;
  config.provider_name = std::string(name);
  config.base_url = std::move(root);
  config.api_key = std::move(key);
  config.default_model = std::move(model);
  config.supports_model_listing = true;
  return config;
}
}  // namespace

// Chat and embedding requests both get their key here. Everything is appended: an extra header
// with the same name as the key header is added after it and does not replace it.
void openai_compat_auth_header(const OpenAiCompatConfig& config, http::HttpRequest& request) {
  request.headers.push_back(key_header(config.auth_method, config.api_key));
  for (const auto& header : config.extra_headers) request.headers.push_back(header);
  for (const auto& param : config.query_params) request.query.push_back(param);
}

OpenAiCompatProvider::OpenAiCompatProvider(OpenAiCompatConfig config)
    : config_(std::move(config)), client_(provider_http_client()) {}

// Copies the whole provider and changes the policy in the copy, so calls running on this object
// are unaffected. The policy sits behind a pointer to const and cannot be altered through it
// later.
std::shared_ptr<OpenAiCompatProvider> OpenAiCompatProvider::with_retry_config(retry::RetryConfig config) const {
  auto copy = std::make_shared<OpenAiCompatProvider>(*this);
  copy->retry_config_ = std::make_shared<const retry::RetryConfig>(config);
  return copy;
}

http::HttpRequest OpenAiCompatProvider::chat_request(const ModelRequest& request, bool stream) const {
  http::HttpRequest http(http::HttpMethod::Post, config_.base_url + "/chat/completions");
  set_json_body(http, openai_chat_request_body(config_.default_model, request, stream));
  openai_compat_auth_header(config_, http);
  return http;
}

rt::Task<ModelResponse> OpenAiCompatProvider::complete(ModelRequest request) {
  // This name is for the span and the event. The body builder receives the default model and the
  // request separately and does not see this variable.
  const std::string model = request.model.value_or(config_.default_model);
  const tracing::Span span = PLOVEN_SPAN(tracing::Level::Info, kTarget, "llm.complete",
                                         {"provider", config_.provider_name}, {"model", model});
  // Started before the request is built, so the time passed to the reply reader includes building
  // the body as well as the exchange.
  const auto started = Clock::now();
  http::HttpRequest http;
  {
    // The guard's block ends before the co_await, so the span is entered only while the request is
    // being built and not while the coroutine is suspended.
    auto entered = span.enter();
    PLOVEN_EVENT(tracing::Level::Debug, kTarget, "OpenAI-compat completion request", {"provider", config_.provider_name},
                 {"model", model});
    http = chat_request(request, false);
  }
  // Copied first because the request is moved into the client on the next line, and the status
  // check still needs the URL.
  const std::string url = http.url;
  http::HttpResponse response = co_await client_->send(std::move(http));
  // Comes before the parsing, so that an error status is dealt with before the body is taken for a
  // chat reply.
  check_reply_status(config_.provider_name, url, response);
  co_return read_chat_reply(response.body, ReplyForm::Extended, started, span);
}

rt::Task<ChunkStreamPtr> OpenAiCompatProvider::stream(ModelRequest request) {
  const std::string model = request.model.value_or(config_.default_model);
  const tracing::Span span = PLOVEN_SPAN(tracing::Level::Info, kTarget, "llm.stream",
                                         {"provider", config_.provider_name}, {"model", model});
  const auto started = Clock::now();
  http::HttpRequest http;
  {
    auto entered = span.enter();
    PLOVEN_EVENT(tracing::Level::Debug, kTarget, "OpenAI-compat streaming request", {"provider", config_.provider_name},
                 {"model", model});
    http = chat_request(request, true);
  }
  const std::string url = http.url;
  http::HttpStreamingResponse head = co_await client_->send_streaming(std::move(http));
  check_stream_status(config_.provider_name, url, head);
  // Recorded once the response head is there and its status checked, so it measures the opening of
  // the stream and not the time to read it.
  span.record("duration_ms", elapsed_ms(started));
  // The body moves into the stream object, which receives nothing else from the provider.
  co_return std::make_unique<OaiSseStream>(std::move(head.body));
}

std::shared_ptr<OpenAiCompatProvider> hosted_provider(std::string_view provider_name, const ProviderOptions& options) {
  const HostedPreset* preset = hosted_preset(provider_name);
  // "bedrock" does have a preset, but its root contains a region placeholder that nothing here
  // fills in, so it is refused like an unknown name. bedrock_provider builds it instead.
  if (preset == nullptr || provider_name == "bedrock") {
    throw ServiceError::unsupported("unknown hosted provider: " + std::string(provider_name));
  }
  // Looked up after the name check, so an unknown name is reported as such before any key is
  // sought.
  std::string key = resolve_api_key(provider_name, options.api_key);
  return std::make_shared<OpenAiCompatProvider>(
      preset_config(provider_name, options.base_url.value_or(std::string(preset->base_url)), std::move(key),
                    options.model.value_or(std::string(preset->default_model))));
}

std::shared_ptr<OpenAiCompatProvider> bedrock_provider(const BedrockOptions& options) {
  // A base URL in the options replaces the regional root entirely, and the region then has no
  // effect on the address. The preset pointer is used without a null check, which relies on
  // "bedrock" staying in the preset list.
  std::string key = resolve_api_key("bedrock", options.api_key);
  return std::make_shared<OpenAiCompatProvider>(
      preset_config("bedrock", options.base_url.value_or(bedrock_base_url(options.region)), std::move(key),
                    options.model.value_or(std::string(hosted_preset("bedrock")->default_model))));
}

// The model is held apart from the configuration: embed reads `model_` and never the
// configuration's default model.
OpenAiCompatEmbeddingModel::OpenAiCompatEmbeddingModel(OpenAiCompatConfig config, std::string model, std::uint32_t dimensions)
    : config_(std::move(config)), model_(std::move(model)), client_(provider_http_client()), dimensions_(dimensions) {}

std::shared_ptr<OpenAiCompatEmbeddingModel> OpenAiCompatEmbeddingModel::with_retry_config(retry::RetryConfig config) const {
  auto copy = std::make_shared<OpenAiCompatEmbeddingModel>(*this);
  copy->retry_config_ = std::make_shared<const retry::RetryConfig>(config);
  return copy;
}

// The whole list goes out in one request and is not split here, so its size is up to the caller.
rt::Task<EmbeddingResponse> OpenAiCompatEmbeddingModel::embed(std::vector<std::string> texts) {
  http::HttpRequest http(http::HttpMethod::Post, config_.base_url + "/embeddings");
  set_json_body(http, openai_embedding_body(model_, texts));
  openai_compat_auth_header(config_, http);
  const std::string url = http.url;
  http::HttpResponse response = co_await client_->send(std::move(http));
  check_reply_status(config_.provider_name, url, response);
  co_return read_embedding_reply(response.body);
}

std::shared_ptr<OpenAiCompatEmbeddingModel> embedding_provider_preset(std::string_view name,
                                                                      const ProviderOptions& options) {
  const EmbeddingPreset* preset = embedding_preset(name);
  if (preset == nullptr) throw ServiceError::unsupported("unknown embedding provider: " + std::string(name));
  std::string key = resolve_api_key(name, options.api_key);
  // The default model and the listing flag are left at their defaults; the chosen model goes to
  // the constructor instead.
  OpenAiCompatConfig config;
  config.provider_name = std::string(name);
  config.base_url = options.base_url.value_or(std::string(preset->base_url));
  config.api_key = std::move(key);
  return std::make_shared<OpenAiCompatEmbeddingModel>(
      std::move(config), options.model.value_or(std::string(preset->default_model)), preset->dimensions);
}

}  // namespace ploven::llm::providers
