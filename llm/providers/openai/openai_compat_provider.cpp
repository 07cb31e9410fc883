/*
 * Builds chat and embedding requests for services that speak the OpenAI format, driven by a
 * configuration value. The factory functions look up a preset, resolve the key, apply the caller's
 * overrides and construct a provider with its own HTTP client. For each call the provider joins
 * the base URL and a fixed path, sets the JSON body and then appends the authentication data.
 * Sending and reading the reply are left to the hosted base classes, which find the reply
 * functions in the wire format.
 */
#include "llm/providers/openai/openai_compat_provider.h"

#include "llm/keys/keys.h"
#include "llm/providers/openai/openai.h"
#include "llm/providers/openai/openai_format.h"
#include "llm/providers/openai/openai_http.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm::providers {

namespace {
// Leaves auth_method at its default, Bearer, and the extra headers and query parameters empty.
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

const WireFormat kOpenAiCompatChatFormat{
    .target = "ploven_llm::providers::openai_compat",
    .complete_event = "OpenAI-compat completion request",
    .stream_event = "OpenAI-compat streaming request",
    .check_reply = &check_oai_reply,
    .check_stream = &check_stream_status,
    .read_reply = &read_extended_reply,
    .open_stream = &open_oai_stream,
};

void openai_compat_auth_header(const OpenAiCompatConfig& config, http::HttpRequest& request) {
  // Headers are appended without a duplicate check, so an extra header with the same name as the
  // key header stands beside it in the list.
  request.headers.push_back(key_header(config.auth_method, config.api_key));
  for (const auto& header : config.extra_headers) request.headers.push_back(header);
  for (const auto& param : config.query_params) request.query.push_back(param);
}

OpenAiCompatProvider::OpenAiCompatProvider(OpenAiCompatConfig config)
    : HostedChatModel(kOpenAiCompatChatFormat, provider_http_client()), config_(std::move(config)) {}

// The model argument is unused: the body builder takes request.model when set and the configured
// default otherwise. The path is appended with its own slash, so base_url is expected without a
// trailing one.
http::HttpRequest OpenAiCompatProvider::wire_request(const std::string&, const ModelRequest& request, bool stream) const {
  http::HttpRequest http(http::HttpMethod::Post, config_.base_url + "/chat/completions");
  set_json_body(http, openai_chat_request_body(config_.default_model, request, stream));
  openai_compat_auth_header(config_, http);
  return http;
}

void OpenAiCompatProvider::request_event(std::string_view message, const std::string& model) const {
  // The fields are picked one by one, which keeps the key in config_ out of the event.
  PLOVEN_EVENT(tracing::Level::Debug, wire().target, message, {"provider", config_.provider_name}, {"model", model});
}

std::shared_ptr<OpenAiCompatProvider> hosted_provider(std::string_view provider_name, const ProviderOptions& options) {
  const HostedPreset* preset = hosted_preset(provider_name);
  // Bedrock has a row in the table, but its root still contains "{region}", and ProviderOptions is
  // not read for a region here. It has to go through bedrock_provider, which fills the marker.
  if (preset == nullptr || provider_name == "bedrock") {
    throw ServiceError::unsupported("unknown hosted provider: " + std::string(provider_name));
  }
  // Resolved after the name check, so an unknown name is reported as unsupported and not as a
  // missing key.
  std::string key = resolve_api_key(provider_name, options.api_key);
  return std::make_shared<OpenAiCompatProvider>(
      preset_config(provider_name, options.base_url.value_or(std::string(preset->base_url)), std::move(key),
                    options.model.value_or(std::string(preset->default_model))));
}

// A base URL in the options replaces the whole root, and the region then has no effect on the
// request. The regional root is still computed in that case, because value_or evaluates its
// argument first.
std::shared_ptr<OpenAiCompatProvider> bedrock_provider(const BedrockOptions& options) {
  std::string key = resolve_api_key("bedrock", options.api_key);
  return std::make_shared<OpenAiCompatProvider>(
      preset_config("bedrock", options.base_url.value_or(bedrock_base_url(options.region)), std::move(key),
                    options.model.value_or(std::string(hosted_preset("bedrock")->default_model))));
}

OpenAiCompatEmbeddingModel::OpenAiCompatEmbeddingModel(OpenAiCompatConfig config, std::string model, std::uint32_t dimensions)
    : HostedService(provider_http_client()), config_(std::move(config)), model_(std::move(model)), dimensions_(dimensions) {}

// An ordinary function, not a coroutine: the body and headers are complete before the task is
// returned, and an exception while building them leaves at the call itself.
rt::Task<EmbeddingResponse> OpenAiCompatEmbeddingModel::embed(std::vector<std::string> texts) {
  http::HttpRequest http(http::HttpMethod::Post, config_.base_url + "/embeddings");
  set_json_body(http, openai_embedding_body(model_, texts));
  openai_compat_auth_header(config_, http);
  return send_embedding(config_.provider_name, std::move(http));
}

std::shared_ptr<OpenAiCompatEmbeddingModel> embedding_provider_preset(std::string_view name,
                                                                      const ProviderOptions& options) {
  const EmbeddingPreset* preset = embedding_preset(name);
  if (preset == nullptr) throw ServiceError::unsupported("unknown embedding provider: " + std::string(name));
  std::string key = resolve_api_key(name, options.api_key);
  // default_model stays empty, since the embedding model keeps its model name apart from the
  // configuration.
  OpenAiCompatConfig config;
  config.provider_name = std::string(name);
  config.base_url = options.base_url.value_or(std::string(preset->base_url));
  config.api_key = std::move(key);
  // The dimension count comes from the preset even when the options name another model; it is
  // reported by dimensions() and not sent in the body.
  return std::make_shared<OpenAiCompatEmbeddingModel>(
      std::move(config), options.model.value_or(std::string(preset->default_model)), preset->dimensions);
}

}  // namespace ploven::llm::providers
