#include "llm/providers/fal/fal_provider.h"

#include "llm/keys/keys.h"
#include "llm/pricing/pricing.h"
#include "llm/providers/fal/fal_embeddings.h"
#include "llm/providers/fal/fal_media.h"
#include "llm/providers/fal/fal_reply.h"
#include "llm/providers/fal/fal_stream.h"
#include "llm/providers/openai/openai_http.h"
#include "platform/codec/time.h"
#include "platform/runtime/time.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm::providers {
namespace {

using codec::Json;
using tracing::Level;
using Clock = std::chrono::steady_clock;

std::pair<std::string, std::string> key_header(const FalQueueClient& client) {
  return {"Authorization", "Key " + client.api_key};
}

http::HttpRequest json_request(std::string url, const Json& body) {
  http::HttpRequest request{http::HttpMethod::Post, std::move(url)};
  set_json_body(request, body);
  return request;
}

/// Sends and checks one queue request; the 2xx body.
rt::Task<std::string> queue_send(const FalQueueClient& client, http::HttpRequest request) {
  request.headers.push_back(key_header(client));
  std::string url = request.url;
  http::HttpResponse response = co_await client.http->send(std::move(request));
  fal_check_reply(url, response.status, response.headers, response.body);
  co_return std::move(response.body);
}

rt::Task<FalStatusResponse> read_status(const FalQueueClient& client, std::string url) {
  http::HttpRequest request{http::HttpMethod::Get, std::move(url)};
  std::string body = co_await queue_send(client, std::move(request));
  co_return read_fal_status_reply(body);
}

JobHandle handle_of(const FalQueueSubmitResponse& reply, std::string model) {
  return JobHandle{reply.request_id, "fal", std::move(model), codec::UtcTime::now()};
}

ComputeResult compute_result(std::optional<JobHandle> job, FalQueueResult result) {
  ComputeResult out;
  out.job = std::move(job);
  out.output = std::move(result.output);
  out.timing = result.timing;
  out.metadata = std::move(result.status);
  return out;
}

/// The prompt-string stream over a response body.
class PromptChunkStream final : public ChunkStream {
 public:
  explicit PromptChunkStream(http::ByteChunkStream body) : body_(std::move(body)) {}
  rt::Task<std::optional<StreamChunk>> next() override {
    while (true) {
      if (auto chunk = parser_.next()) co_return chunk;
      if (ended_) co_return std::nullopt;
      std::optional<std::string> bytes;
      try {
        bytes = co_await body_.next();
      } catch (const std::exception& e) {
        ended_ = true;
        throw ServiceError::request(std::string("fal sse read: ") + e.what());
      }
      if (bytes) {
        parser_.feed(*bytes);
        continue;
      }
      ended_ = true;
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

// ---- queue ----

rt::Task<FalQueueSubmitResponse> fal_submit(FalQueueClientPtr client, std::string model, Json input,
                                            std::optional<std::string> webhook) {
  std::string body =
      co_await queue_send(*client, json_request(fal_submit_url(client->queue_base_url, model, webhook), input));
  co_return read_fal_submit_reply(body);
}

rt::Task<FalStatusResponse> fal_status(FalQueueClientPtr client, std::string model, std::string request_id) {
  std::string url = fal_job_urls(client->queue_base_url, model, request_id).status;
  co_return co_await read_status(*client, std::move(url));
}

rt::Task<FalQueueResult> fal_poll(FalQueueClientPtr client, std::string model, std::string request_id,
                                  std::optional<std::string> status_url, std::optional<std::string> response_url,
                                  std::chrono::nanoseconds poll_interval, std::uint32_t max_polls) {
  const FalJobUrls built = fal_job_urls(client->queue_base_url, model, request_id);
  const std::string status_at = fal_trusted_url(client->queue_base_url, status_url, built.status);
  const std::string result_at = fal_trusted_url(client->queue_base_url, response_url, built.result);
  FalPollState poll(model, request_id, max_polls, Clock::now());
  while (true) {
    if (poll.exhausted()) throw poll.timeout_error(Clock::now());
    poll.count_read();
    co_await rt::sleep(poll_interval);
    FalStatusResponse reply = co_await read_status(*client, status_at);
    if (poll.on_status(reply, Clock::now()) == FalPollState::Step::Completed) break;
  }
  http::HttpRequest result_request{http::HttpMethod::Get, result_at};
  std::string body = co_await queue_send(*client, std::move(result_request));
  co_return FalQueueResult{read_fal_result_body(body), std::move(poll.status_json()), poll.timing()};
}

rt::Task<FalQueueOutput> fal_queue_run(FalQueueClientPtr client, std::string model, Json input,
                                       std::chrono::nanoseconds poll_interval, std::uint32_t max_polls) {
  FalQueueSubmitResponse submitted = co_await fal_submit(client, model, std::move(input), std::nullopt);
  FalQueueResult result = co_await fal_poll(client, std::move(model), std::move(submitted.request_id),
                                            std::move(submitted.status_url), std::move(submitted.response_url),
                                            poll_interval, max_polls);
  co_return FalQueueOutput{std::move(result.output), result.timing};
}

// ---- provider ----

std::shared_ptr<FalProvider> FalProvider::create(FalOptions options) {
  std::string key = resolve_api_key("fal", options.api_key);
  auto provider = std::make_shared<FalProvider>();
  http::HttpClientConfig config{std::chrono::seconds(60), std::chrono::seconds(10), std::nullopt};
  provider->queue_ = std::make_shared<const FalQueueClient>(FalQueueClient{
      std::move(key), options.base_url ? *options.base_url : std::string(kFalQueueBaseUrl),
      http::StockHttpClient::create(std::move(config))});
  provider->llm_.model = options.model ? *options.model : std::string(kFalDefaultModel);
  provider->llm_.auto_route_modality = options.auto_route_modality;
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
  http::HttpRequest request = json_request(url, body);
  request.headers.push_back(key_header(*queue_));
  http::HttpResponse response = co_await queue_->http->send(std::move(request));
  check_reply_status("fal", url, response, NotFound::HttpError);
  try {
    co_return codec::parse_json(response.body);
  } catch (const codec::JsonError& e) {
    throw ServiceError::completion(
        CompletionErrorKind::invalid_response(ServiceError::serialization(e.what()).what()));
  }
}

rt::Task<ModelResponse> FalProvider::complete(ModelRequest request) {
  const std::string model(fal_body_model(llm_, request));
  auto span = tracing::Span::open(Level::Info, kFalTarget, "llm.complete",
                                  {{"provider", "fal"}, {"model", model}});
  const auto started = Clock::now();
  const FalLlmEndpoint endpoint = resolve_llm_endpoint(llm_, request.messages);
  const std::string path(fal_llm_endpoint_path(endpoint));
  Json body = build_llm_body(llm_, request, endpoint);
  PLOVEN_EVENT(Level::Debug, kFalTarget, "fal completion request", {"endpoint", path});
  Json reply;
  RequestTiming timing;
  if (transport_.kind == FalLlmTransport::Kind::Sync) {
    reply = co_await run_direct(run_base_url_ + "/" + path, std::move(body));
    const auto ms = whole_ms(Clock::now() - started);
    timing = RequestTiming{std::nullopt, ms, ms};
  } else {
    FalQueueOutput out = co_await fal_queue_run(queue_, path, std::move(body), transport_.poll_interval, kFalLlmMaxPolls);
    reply = std::move(out.output);
    timing = out.timing;
  }
  // The model reported and priced is the one sent: the request's, else the provider's.
  ModelResponse response = fal_reply_to_response(model, endpoint, std::move(reply));
  span.record("duration_ms", timing.total_ms.value_or(whole_ms(Clock::now() - started)));
  if (response.finish_reason) span.record("finish_reason", *response.finish_reason);
  if (response.usage) {
    response.cost = pricing::completion_cost(model, response.usage->prompt_tokens, response.usage->completion_tokens);
  }
  response.model = model;
  response.timing = timing;
  co_return response;
}

rt::Task<ChunkStreamPtr> FalProvider::stream(ModelRequest request) {
  auto span = tracing::Span::open(Level::Info, kFalTarget, "llm.stream",
                                  {{"provider", "fal"}, {"model", std::string(fal_body_model(llm_, request))}});
  const FalLlmEndpoint endpoint = resolve_llm_endpoint(llm_, request.messages);
  const std::string path(fal_llm_endpoint_path(endpoint));
  const bool prompt = is_prompt_string(endpoint);
  PLOVEN_EVENT(Level::Debug, kFalTarget, "fal streaming request", {"endpoint", path},
               {"strategy", prompt ? "StreamSuffix" : "SseInline"});
  Json body;
  std::string url = run_base_url_ + "/" + path;
  if (prompt) {
    body = build_llm_body(llm_, request, endpoint);
    url += "/stream";
  } else {
    body = fal_openai_chat_body(llm_, request);
    body.as_object().insert_or_assign("stream", Json(true));
  }
  http::HttpRequest http = json_request(url, body);
  http.headers.push_back(key_header(*queue_));
  http::HttpStreamingResponse response = co_await queue_->http->send_streaming(std::move(http));
  if (response.status == 401) throw ServiceError::auth("authentication failed");
  if (response.status == 429) throw ServiceError::rate_limited(parse_retry_after(response.headers));
  if (response.status < 200 || response.status > 299) {
    throw provider_status_error("fal", url, response.status, response.headers);
  }
  if (prompt) co_return std::make_unique<PromptChunkStream>(std::move(response.body));
  co_return std::make_unique<OaiSseStream>(std::move(response.body));
}

// ---- compute jobs ----

rt::Task<JobHandle> FalProvider::submit(ComputeRequest request) const {
  FalQueueSubmitResponse reply = co_await fal_submit(queue_, request.model, std::move(request.input), request.webhook);
  PLOVEN_EVENT(Level::Debug, kFalTarget, "fal compute job submitted", {"request_id", reply.request_id},
               {"model", request.model});
  co_return handle_of(reply, std::move(request.model));
}

rt::Task<JobStatus> FalProvider::status(JobHandle job) const {
  FalStatusResponse reply = co_await fal_status(queue_, job.model, job.id);
  if (reply.status == "IN_QUEUE") co_return JobStatus{JobStatus::Kind::Queued, {}};
  if (reply.status == "IN_PROGRESS") co_return JobStatus{JobStatus::Kind::Running, {}};
  if (reply.status == "COMPLETED") {
    if (reply.error) co_return JobStatus{JobStatus::Kind::Failed, *reply.error};
    co_return JobStatus{JobStatus::Kind::Completed, {}};
  }
  PLOVEN_EVENT(Level::Warn, kFalTarget, "unknown fal queue status, treated as Queued", {"status", reply.status});
  co_return JobStatus{JobStatus::Kind::Queued, {}};
}

rt::Task<ComputeResult> FalProvider::await_completion(JobHandle job) const {
  FalQueueResult result =
      co_await fal_poll(queue_, job.model, job.id, std::nullopt, std::nullopt, poll_interval(), kFalComputeMaxPolls);
  co_return compute_result(std::move(job), std::move(result));
}

rt::Task<void> FalProvider::cancel(JobHandle job) const {
  const std::string url = fal_job_urls(queue_->queue_base_url, job.model, job.id).cancel;
  http::HttpRequest request{http::HttpMethod::Put, url};
  request.headers.push_back(key_header(*queue_));
  http::HttpResponse response = co_await queue_->http->send(std::move(request));
  if (response.status >= 200 && response.status <= 299) {
    PLOVEN_EVENT(Level::Debug, kFalTarget, "fal job cancellation requested", {"request_id", job.id});
    co_return;
  }
  if (response.status == 400) {
    PLOVEN_EVENT(Level::Debug, kFalTarget, "fal job already completed; cancel is a no-op", {"request_id", job.id});
    co_return;
  }
  throw provider_http_error("fal", url, response.status, response.headers, response.body);
}

rt::Task<ComputeResult> FalProvider::fal_run(ComputeRequest request, std::uint32_t max_polls) const {
  FalQueueSubmitResponse reply = co_await fal_submit(queue_, request.model, std::move(request.input), request.webhook);
  PLOVEN_EVENT(Level::Debug, kFalTarget, "fal compute job submitted via run", {"request_id", reply.request_id},
               {"model", request.model});
  JobHandle job = handle_of(reply, request.model);
  FalQueueResult result = co_await fal_poll(queue_, std::move(request.model), reply.request_id,
                                            std::move(reply.status_url), std::move(reply.response_url),
                                            poll_interval(), max_polls);
  co_return compute_result(std::move(job), std::move(result));
}

// ---- media ----

namespace {
// Runs the job of one media operation: the request's model, else the operation's default, with the
// operation's bound of polls.
rt::Task<ComputeResult> run_media(const FalProvider& fal, const std::optional<std::string>& model,
                                  const FalMediaOperation& op, Json body) {
  return fal.fal_run(ComputeRequest{model ? *model : std::string(op.default_model), std::move(body), std::nullopt},
                     op.max_polls);
}

// The upscalers of one model each: the request's model, else the operation's.
UpscaleRequest with_default_model(UpscaleRequest request, const FalMediaOperation& op) {
  if (!request.model) request.model = std::string(op.default_model);
  return request;
}
}  // namespace

rt::Task<ImageResult> FalProvider::generate_image(ImageRequest request) const {
  co_return fal_image_result(co_await run_media(*this, request.model, kFalGenerateImage, fal_image_body(request)));
}

rt::Task<ImageResult> FalProvider::upscale_image(UpscaleRequest request) const {
  co_return fal_upscale_result(co_await run_media(*this, request.model, kFalUpscale, fal_upscale_body(request)));
}

rt::Task<ImageResult> FalProvider::upscale_image_aura(UpscaleRequest request) const {
  return upscale_image(with_default_model(std::move(request), kFalUpscaleAura));
}
rt::Task<ImageResult> FalProvider::upscale_image_clarity(UpscaleRequest request) const {
  return upscale_image(with_default_model(std::move(request), kFalUpscaleClarity));
}
rt::Task<ImageResult> FalProvider::upscale_image_creative(UpscaleRequest request) const {
  return upscale_image(with_default_model(std::move(request), kFalUpscaleCreative));
}

rt::Task<ImageResult> FalProvider::remove_background(BackgroundRemovalRequest request) const {
  co_return fal_background_removal_result(
      co_await run_media(*this, request.model, kFalRemoveBackground, fal_background_removal_body(request)));
}

rt::Task<VideoResult> FalProvider::text_to_video(VideoRequest request) const {
  co_return fal_video_result(
      co_await run_media(*this, request.model, kFalTextToVideo, fal_text_to_video_body(request)));
}

rt::Task<VideoResult> FalProvider::image_to_video(VideoRequest request) const {
  co_return fal_video_result(
      co_await run_media(*this, request.model, kFalImageToVideo, fal_image_to_video_body(request)));
}

rt::Task<ThreeDResult> FalProvider::generate_3d(ThreeDRequest request) const {
  co_return fal_3d_result(co_await run_media(*this, request.model, kFalGenerate3d, fal_3d_body(request)));
}

rt::Task<AudioResult> FalProvider::text_to_speech(SpeechRequest request) const {
  co_return fal_audio_result(co_await run_media(*this, request.model, kFalTextToSpeech, fal_speech_body(request)));
}

rt::Task<AudioResult> FalProvider::generate_music(MusicRequest request) const {
  co_return fal_audio_result(co_await run_media(*this, request.model, kFalGenerateMusic, fal_music_body(request)));
}

rt::Task<TranscriptionResult> FalProvider::transcribe(TranscriptionRequest request) const {
  co_return fal_transcription_result(
      co_await run_media(*this, request.model, kFalTranscribe, fal_transcription_body(request)));
}

// ---- embeddings ----

FalEmbeddingModel::FalEmbeddingModel(const FalProvider& provider)
    : queue_(provider.queue()),
      model_(kFalEmbeddingModel),
      poll_interval_(provider.poll_interval()),
      retry_config_(provider.retry_config()),
      dimensions_(kFalEmbeddingDimensions) {}

std::shared_ptr<FalEmbeddingModel> FalEmbeddingModel::with(std::optional<std::string> model,
                                                           std::optional<std::uint64_t> dimensions) const {
  auto copy = std::make_shared<FalEmbeddingModel>(*this);
  if (model) copy->model_ = std::move(*model);
  if (dimensions) copy->dimensions_ = *dimensions;
  return copy;
}

std::shared_ptr<FalEmbeddingModel> FalEmbeddingModel::with_retry_config(engine::RetryConfigRef config) const {
  auto copy = std::make_shared<FalEmbeddingModel>(*this);
  copy->retry_config_ = std::move(config);
  return copy;
}

rt::Task<EmbeddingResponse> FalEmbeddingModel::embed(std::vector<std::string> texts) {
  std::string path(fal_llm_endpoint_path({FalLlmEndpoint::Kind::OpenAiEmbeddings}));
  Json body = fal_embeddings_body(model_, texts);
  FalQueueOutput out = co_await fal_queue_run(queue_, std::move(path), std::move(body), poll_interval_, kFalLlmMaxPolls);
  co_return fal_embeddings_response(model_, out.output);
}

namespace {

class FalCompute final : public ComputeProvider {
 public:
  explicit FalCompute(FalProviderPtr fal) : fal_(std::move(fal)) {}
  std::string provider_id() const override { return "fal"; }
  rt::Task<JobHandle> submit(ComputeRequest request) override { return fal_->submit(std::move(request)); }
  rt::Task<JobStatus> status(const JobHandle& job) override { return fal_->status(job); }
  rt::Task<ComputeResult> await_completion(JobHandle job) override { return fal_->await_completion(std::move(job)); }
  rt::Task<void> cancel(const JobHandle& job) override { return fal_->cancel(job); }
  rt::Task<ComputeResult> run(ComputeRequest request) override { return fal_->run(std::move(request)); }

 private:
  FalProviderPtr fal_;
};

}  // namespace

std::shared_ptr<ComputeProvider> fal_compute_provider(FalProviderPtr fal) {
  return std::make_shared<FalCompute>(std::move(fal));
}

}  // namespace ploven::llm::providers
