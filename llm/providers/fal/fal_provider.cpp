/*
 * Creates the fal provider and its modified copies, and runs chat completions, whole or streamed.
 * Both paths choose an endpoint from the settings and the messages, then build the body in the
 * format that endpoint takes. `complete` sends it directly or through the queue, as the transport
 * says, and prices the reply; `stream` uses the direct host and returns a chunk stream matching
 * the format. Copies share one queue client, which holds the key and the HTTP client.
 */
#include "llm/providers/fal/fal_provider.h"

#include "llm/keys/keys.h"
#include "llm/pricing/pricing.h"
#include "llm/providers/fal/fal_reply.h"
#include "llm/providers/fal/fal_stream.h"
#include "llm/providers/openai/openai_http.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm::providers {
namespace {

using codec::Json;
using tracing::Level;
using Clock = std::chrono::steady_clock;

/// The prompt-string stream over a response body.
class PromptChunkStream final : public ChunkStream {
 public:
  explicit PromptChunkStream(http::ByteChunkStream body) : body_(std::move(body)) {}
  rt::Task<std::optional<StreamChunk>> next() override {
    while (true) {
      // Parsed chunks go out before more bytes are read, since one read may complete several
      // chunks or none.
      if (auto chunk = parser_.next()) co_return chunk;
      if (ended_) co_return std::nullopt;
      std::optional<std::string> bytes;
      try {
        bytes = co_await body_.next();
      } catch (const std::exception& e) {
        // Set before throwing, so that a further call ends the stream instead of reading the
        // failed body again.
        ended_ = true;
        throw ServiceError::request(std::string("fal sse read: ") + e.what());
      }
      if (bytes) {
        parser_.feed(*bytes);
        continue;
      }
      ended_ = true;
      // The loop turns once more after this, so that whatever the parser yields on finishing is
      // still delivered before the end is reported.
      parser_.finish();
    }
  }

 private:
  http::ByteChunkStream body_;
  FalPromptStreamParser parser_;
  bool ended_ = false;
};

bool is_prompt_string(const FalLlmEndpoint& endpoint) { return !endpoint.openai_format(); }

}  // namespace

std::pair<std::string, std::string> fal_key_header(const FalQueueClient& client) {
  // Direct, streamed and cancel requests add this header themselves, because `fal_json_request`
  // leaves the key out.
  return {"Authorization", "Key " + client.api_key};
}

http::HttpRequest fal_json_request(std::string url, const Json& body) {
  http::HttpRequest request{http::HttpMethod::Post, std::move(url)};
  set_json_body(request, body);
  return request;
}

// ---- provider ----

std::shared_ptr<FalProvider> FalProvider::create(FalOptions options) {
  // Comes first, so a missing key throws before a client is built.
  std::string key = resolve_api_key("fal", options.api_key);
  auto provider = std::make_shared<FalProvider>();
  http::HttpClientConfig config{std::chrono::seconds(60), std::chrono::seconds(10), std::nullopt};
  provider->queue_ = std::make_shared<const FalQueueClient>(FalQueueClient{
      std::move(key), options.base_url ? *options.base_url : std::string(kFalQueueBaseUrl),
      http::StockHttpClient::create(std::move(config))});
  provider->llm_.model = options.model ? *options.model : std::string(kFalDefaultModel);
  provider->llm_.auto_route_modality = options.auto_route_modality;
  // An explicit endpoint takes precedence, with the enterprise flag applied to it. The flag alone
  // promotes the default endpoint, and with neither option both endpoint and transport keep their
  // defaults.
  if (options.endpoint) {
    provider->llm_.endpoint = FalLlmEndpoint::of(*options.endpoint, options.enterprise);
    provider->transport_ = fal_transport_for(provider->llm_.endpoint);
  } else if (options.enterprise) {
    auto promoted = fal_enterprise_promotion(provider->llm_.endpoint);
    provider->llm_.endpoint = promoted.endpoint;
    provider->transport_ = promoted.transport;
  }
  return provider;
}

std::shared_ptr<FalProvider> FalProvider::with_retry_config(engine::RetryConfigRef config) const {
  auto copy = std::make_shared<FalProvider>(*this);
  copy->retry_config_ = std::move(config);
  return copy;
}

std::shared_ptr<FalProvider> FalProvider::with_poll_interval(std::chrono::nanoseconds interval) const {
  auto copy = std::make_shared<FalProvider>(*this);
  copy->default_poll_interval_ = interval;
  // The interval lives in two places, and `poll_interval` prefers the queue transport's. Setting
  // only the default would leave a provider with that transport polling at its old pace.
  if (copy->transport_.kind == FalLlmTransport::Kind::Queue) copy->transport_.poll_interval = interval;
  return copy;
}

std::shared_ptr<FalProvider> FalProvider::with_run_base_url(std::string url) const {
  auto copy = std::make_shared<FalProvider>(*this);
  copy->run_base_url_ = std::move(url);
  return copy;
}

std::chrono::nanoseconds FalProvider::poll_interval() const noexcept {
  return transport_.kind == FalLlmTransport::Kind::Queue ? transport_.poll_interval : default_poll_interval_;
}

rt::Task<Json> FalProvider::run_direct(std::string url, Json body) const {
  http::HttpRequest request = fal_json_request(url, body);
  request.headers.push_back(fal_key_header(*queue_));
  http::HttpResponse response = co_await queue_->http->send(std::move(request));
  check_reply_status("fal", url, response, NotFound::HttpError);
  try {
    co_return codec::parse_json(response.body);
  } catch (const codec::JsonError& e) {
    // A 2xx reply that is not JSON counts as an invalid completion response; its message is the
    // text a serialization error would have.
    throw ServiceError::completion(
        CompletionErrorKind::invalid_response(ServiceError::serialization(e.what()).what()));
  }
}

rt::Task<ModelResponse> FalProvider::complete(ModelRequest request) {
  const std::string model(fal_body_model(llm_, request));
  auto span = tracing::Span::open(Level::Info, kFalTarget, "llm.complete",
                                  {{"provider", "fal"}, {"model", model}});
  const auto started = Clock::now();
  // Resolved once per request and reused for path, body and reply, which must all agree on the
  // format.
  const FalLlmEndpoint endpoint = resolve_llm_endpoint(llm_, request.messages);
  const std::string path(fal_llm_endpoint_path(endpoint));
  Json body = build_llm_body(llm_, request, endpoint);
  PLOVEN_EVENT(Level::Debug, kFalTarget, "fal completion request", {"endpoint", path});
  Json reply;
  RequestTiming timing;
  if (transport_.kind == FalLlmTransport::Kind::Sync) {
    reply = co_await run_direct(run_base_url_ + "/" + path, std::move(body));
    // A direct call has no queue phases, so the measured wall time fills both duration fields.
    const auto ms = whole_ms(Clock::now() - started);
    timing = RequestTiming{std::nullopt, ms, ms};
  } else {
    // The router path takes the place of the model in the queue URL. At 1 s per read, 180 reads
    // allow about 3 minutes of sleeping.
    FalQueueOutput out = co_await fal_queue_run(queue_, path, std::move(body), transport_.poll_interval, kFalLlmMaxPolls);
    reply = std::move(out.output);
    timing = out.timing;
  }
  // The model reported and priced is the one sent: the request's, else the provider's.
  ModelResponse response = fal_reply_to_response(model, endpoint, std::move(reply));
  // The transport's own total is preferred; the clock here fills in when the queue gave none.
  span.record("duration_ms", timing.total_ms.value_or(whole_ms(Clock::now() - started)));
  if (response.finish_reason) span.record("finish_reason", *response.finish_reason);
  // Without token usage there is nothing to price, so the cost is left as the reply conversion set
  // it.
  if (response.usage) {
    response.cost = pricing::completion_cost(model, response.usage->prompt_tokens, response.usage->completion_tokens);
  }
  response.model = model;
  response.timing = timing;
  co_return response;
}

rt::Task<ChunkStreamPtr> FalProvider::stream(ModelRequest request) {
  // The span is a local of this coroutine, so it covers opening the stream and not the chunks read
  // later.
  auto span = tracing::Span::open(Level::Info, kFalTarget, "llm.stream",
                                  {{"provider", "fal"}, {"model", std::string(fal_body_model(llm_, request))}});
  const FalLlmEndpoint endpoint = resolve_llm_endpoint(llm_, request.messages);
  const std::string path(fal_llm_endpoint_path(endpoint));
  const bool prompt = is_prompt_string(endpoint);
  PLOVEN_EVENT(Level::Debug, kFalTarget, "fal streaming request", {"endpoint", path},
               {"strategy", prompt ? "StreamSuffix" : "SseInline"});
  Json body;
  // Streaming goes to the direct host even when the transport is the queue. A prompt-string
  // endpoint is asked to stream by the "/stream" suffix, a chat endpoint by "stream": true in its
  // body.
  std::string url = run_base_url_ + "/" + path;
  if (prompt) {
    body = build_llm_body(llm_, request, endpoint);
    url += "/stream";
  } else {
    body = fal_openai_chat_body(llm_, request);
    body.as_object().insert_or_assign("stream", Json(true));
  }
  http::HttpRequest http = fal_json_request(url, body);
  http.headers.push_back(fal_key_header(*queue_));
  http::HttpStreamingResponse response = co_await queue_->http->send_streaming(std::move(http));
  // The status is checked before a stream is handed out, so these failures surface here and not in
  // the first `next`. 401 and 429 get their own error kinds ahead of the general range check.
  if (response.status == 401) throw ServiceError::auth("authentication failed");
  if (response.status == 429) throw ServiceError::rate_limited(parse_retry_after(response.headers));
  if (response.status < 200 || response.status > 299) {
    throw provider_status_error("fal", url, response.status, response.headers);
  }
  // The parser has to match the endpoint chosen above, as the two formats frame their chunks
  // differently.
  if (prompt) co_return std::make_unique<PromptChunkStream>(std::move(response.body));
  co_return std::make_unique<OaiSseStream>(std::move(response.body));
}

}  // namespace ploven::llm::providers
