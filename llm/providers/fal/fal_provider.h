#pragma once
// The fal provider: chat completion and streaming over fal's language-model routers (direct run or
// queue), raw compute jobs through fal's queue (submit, status, await, cancel, run), and the image,
// video, 3-D and audio operations; and `FalEmbeddingModel`, embeddings as queue jobs. Immutable after
// construction and shared read-only by every task that uses it; copies share the HTTP client.
//
// The queue protocol: POST the input to "{queue}/{model}", then read "{queue}/{model}/requests/{id}/status"
// after each poll interval until "COMPLETED", within a bound of reads, then GET the result. URLs that a
// reply names are followed with the key only on the queue base's own origin; model paths refuse ".."
// segments and ids are percent-encoded, so no reply or argument can steer the key to another API path.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/run/retry.h"
#include "platform/http/http.h"
#include "llm/options/provider_options.h"
#include "llm/providers/fal/fal_body.h"
#include "llm/providers/fal/fal_queue.h"
#include "llm/types/compute.h"
#include "llm/types/model.h"

namespace ploven::llm::providers {

inline constexpr std::string_view kFalQueueBaseUrl = "https://queue.fal.run";
inline constexpr std::string_view kFalRunBaseUrl = "https://fal.run";

/// Bounds of the waiting operations.
inline constexpr std::uint32_t kFalComputeMaxPolls = 300;
inline constexpr std::uint32_t kFalLlmMaxPolls = 180;

/// What every queue request needs: the key, the queue's base URL and the shared client. Immutable.
struct FalQueueClient {
  std::string api_key;
  std::string queue_base_url;
  std::shared_ptr<http::HttpClient> http;
};
using FalQueueClientPtr = std::shared_ptr<const FalQueueClient>;

/// The "Authorization: Key {key}" header every fal request carries.
std::pair<std::string, std::string> fal_key_header(const FalQueueClient& client);
/// A POST of `body` as JSON to `url`, without the key.
http::HttpRequest fal_json_request(std::string url, const codec::Json& body);

/// The queue operations. Each request carries "Authorization: Key {key}"; each reply goes through
/// `fal_check_reply` and its reader. Failures are thrown as ServiceError.
rt::Task<FalQueueSubmitResponse> fal_submit(FalQueueClientPtr client, std::string model, codec::Json input,
                                            std::optional<std::string> webhook);
rt::Task<FalStatusResponse> fal_status(FalQueueClientPtr client, std::string model, std::string request_id);
/// Sleeps `poll_interval` before every status read, at most `max_polls` reads; reply URLs are used only
/// on the queue's origin.
rt::Task<FalQueueResult> fal_poll(FalQueueClientPtr client, std::string model, std::string request_id,
                                  std::optional<std::string> status_url, std::optional<std::string> response_url,
                                  std::chrono::nanoseconds poll_interval, std::uint32_t max_polls);
struct FalQueueOutput {
  codec::Json output;
  RequestTiming timing;
};
/// Submit (no webhook) and poll.
rt::Task<FalQueueOutput> fal_queue_run(FalQueueClientPtr client, std::string model, codec::Json input,
                                       std::chrono::nanoseconds poll_interval, std::uint32_t max_polls);

class FalProvider;
using FalProviderPtr = std::shared_ptr<const FalProvider>;

/// Thread-safe; immutable.
class FalProvider final : public CompletionModel, public std::enable_shared_from_this<FalProvider> {
 public:
  /// Resolves the key ("fal", then the resolver chain, then FAL_KEY) and builds the client. Throws the
  /// key resolution's ServiceError.
  static std::shared_ptr<FalProvider> create(FalOptions options);

  /// A copy with another retry configuration (the client stays shared).
  std::shared_ptr<FalProvider> with_retry_config(engine::RetryConfigRef config) const;
  /// A copy whose queue reads wait `interval` (1 s by default): the seam tests use to poll quickly.
  std::shared_ptr<FalProvider> with_poll_interval(std::chrono::nanoseconds interval) const;
  /// A copy whose direct-run calls go to `url` (fal's own host by default; no option changes it): the
  /// seam tests use to reach a local server.
  std::shared_ptr<FalProvider> with_run_base_url(std::string url) const;

  // ---- completion ----
  std::string model_id() const override { return llm_.model; }
  rt::Task<ModelResponse> complete(ModelRequest request) override;
  rt::Task<ChunkStreamPtr> stream(ModelRequest request) override;

  // ---- compute jobs ----
  rt::Task<JobHandle> submit(ComputeRequest request) const;
  rt::Task<JobStatus> status(JobHandle job) const;
  rt::Task<ComputeResult> await_completion(JobHandle job) const;
  rt::Task<void> cancel(JobHandle job) const;
  rt::Task<ComputeResult> run(ComputeRequest request) const { return fal_run(std::move(request), kFalComputeMaxPolls); }
  rt::Task<ComputeResult> fal_run(ComputeRequest request, std::uint32_t max_polls) const;

  // ---- media ----
  rt::Task<ImageResult> generate_image(ImageRequest request) const;
  rt::Task<ImageResult> upscale_image(UpscaleRequest request) const;
  rt::Task<ImageResult> upscale_image_aura(UpscaleRequest request) const;
  rt::Task<ImageResult> upscale_image_clarity(UpscaleRequest request) const;
  rt::Task<ImageResult> upscale_image_creative(UpscaleRequest request) const;
  rt::Task<ImageResult> remove_background(BackgroundRemovalRequest request) const;
  rt::Task<VideoResult> text_to_video(VideoRequest request) const;
  rt::Task<VideoResult> image_to_video(VideoRequest request) const;
  rt::Task<ThreeDResult> generate_3d(ThreeDRequest request) const;
  rt::Task<AudioResult> text_to_speech(SpeechRequest request) const;
  rt::Task<AudioResult> generate_music(MusicRequest request) const;
  rt::Task<AudioResult> generate_sfx(MusicRequest request) const { return generate_music(std::move(request)); }
  rt::Task<TranscriptionResult> transcribe(TranscriptionRequest request) const;

  // ---- fields ----
  const FalQueueClientPtr& queue() const noexcept { return queue_; }
  const std::string& run_base_url() const noexcept { return run_base_url_; }
  const FalLlmSettings& llm_settings() const noexcept { return llm_; }
  const FalLlmTransport& llm_transport() const noexcept { return transport_; }
  const engine::RetryConfigRef& retry_config() const noexcept { return retry_config_; }
  /// The interval of compute jobs and embeddings: the queue transport's, else the provider's default.
  std::chrono::nanoseconds poll_interval() const noexcept;

  /// Built by `create`; public for make_shared.
  FalProvider() = default;

 private:
  rt::Task<codec::Json> run_direct(std::string url, codec::Json body) const;

  FalQueueClientPtr queue_;
  std::string run_base_url_{kFalRunBaseUrl};
  FalLlmSettings llm_;
  FalLlmTransport transport_;
  std::chrono::nanoseconds default_poll_interval_{kFalQueuePollInterval};
  engine::RetryConfigRef retry_config_;
};

/// The compute-job interface over `fal`: submit, status, await, cancel and run (at most
/// `kFalComputeMaxPolls` status reads), sharing the provider.
std::shared_ptr<ComputeProvider> fal_compute_provider(FalProviderPtr fal);
/// The same jobs behind the transcription interface, whose `transcribe` is the provider's.
std::shared_ptr<Transcription> fal_transcription_provider(FalProviderPtr fal);

/// Embeddings through fal's OpenAI-compatible router, always as a queue job. Thread-safe; immutable.
class FalEmbeddingModel final : public EmbeddingModel {
 public:
  /// Key, queue base and client shared with the provider; model "openai/text-embedding-3-small", 1536
  /// dimensions, the provider's poll interval and retry configuration.
  explicit FalEmbeddingModel(const FalProvider& provider);

  std::string model_id() const override { return model_; }
  /// The configured dimensions, reported and never sent nor checked (saturated to 32 bits here).
  std::uint32_t dimensions() const override {
    return dimensions_ > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(dimensions_);
  }
  std::uint64_t configured_dimensions() const noexcept { return dimensions_; }
  rt::Task<EmbeddingResponse> embed(std::vector<std::string> texts) override;

  const FalQueueClientPtr& queue() const noexcept { return queue_; }
  const engine::RetryConfigRef& retry_config() const noexcept { return retry_config_; }
  /// Copies with another model id, dimensions or retry configuration.
  std::shared_ptr<FalEmbeddingModel> with(std::optional<std::string> model, std::optional<std::uint64_t> dimensions) const;
  std::shared_ptr<FalEmbeddingModel> with_retry_config(engine::RetryConfigRef config) const;

 private:
  FalQueueClientPtr queue_;
  std::string model_;
  std::chrono::nanoseconds poll_interval_;
  engine::RetryConfigRef retry_config_;
  std::uint64_t dimensions_;
};

}  // namespace ploven::llm::providers
