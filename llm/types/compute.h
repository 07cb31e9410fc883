#pragma once
// Media capabilities and compute jobs: the provider-independent request and result records of image
// generation and upscaling, video, speech, music and sound effects, transcription, 3-D models,
// background removal and voice cloning; the records of raw compute jobs (request, handle, status,
// result); and the job interface `ComputeProvider` with its transcription extension.
//
// Every record has one serialized form, described once by its `record_spec` in compute_codec.h, which
// only the code that reads or writes them includes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "llm/types/media.h"
#include "llm/types/media_source.h"
#include "llm/types/response.h"
#include "platform/codec/json.h"
#include "platform/codec/time.h"
#include "platform/runtime/task.h"

namespace ploven::llm {

// ---- capability requests ----

struct ImageRequest {
  std::string prompt;
  std::optional<std::string> negative_prompt;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> num_images;
  std::optional<std::string> model;
  codec::Json parameters;
  friend bool operator==(const ImageRequest&, const ImageRequest&) = default;
};

struct UpscaleRequest {
  std::string image_url;
  /// The upscale factor.
  float scale = 0;
  std::optional<std::string> model;
  codec::Json parameters;
  friend bool operator==(const UpscaleRequest&, const UpscaleRequest&) = default;
};

struct VideoRequest {
  std::string prompt;
  std::optional<std::string> image_url;
  std::optional<float> duration_seconds;
  std::optional<std::string> negative_prompt;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> model;
  codec::Json parameters;
  friend bool operator==(const VideoRequest&, const VideoRequest&) = default;
};

struct SpeechRequest {
  std::string text;
  std::optional<std::string> voice;
  std::optional<std::string> voice_url;
  std::optional<std::string> language;
  std::optional<float> speed;
  std::optional<std::string> model;
  codec::Json parameters;
  friend bool operator==(const SpeechRequest&, const SpeechRequest&) = default;
};

/// Music and sound effects alike.
struct MusicRequest {
  std::string prompt;
  std::optional<float> duration_seconds;
  std::optional<std::string> model;
  codec::Json parameters;
  friend bool operator==(const MusicRequest&, const MusicRequest&) = default;
};

/// Speech to text. `audio_url` is empty for local files, whose path is in `audio_source`.
struct TranscriptionRequest {
  std::string audio_url;
  std::optional<ImageSource> audio_source;
  /// Spoken-language hint; absent lets the engine detect it.
  std::optional<std::string> language;
  /// Ask for speaker labels.
  bool diarize = false;
  std::optional<std::string> model;
  codec::Json parameters;

  /// A request for the local file `path`: no URL, the file source, no language or model, diarization
  /// off, parameters an empty object. The path is stored as given (not opened or resolved).
  static TranscriptionRequest from_file(std::string path);
  friend bool operator==(const TranscriptionRequest&, const TranscriptionRequest&) = default;
};

/// A 3-D model from a prompt (empty when absent) or an image.
struct ThreeDRequest {
  std::string prompt;
  std::optional<std::string> image_url;
  /// A free-form output-format name.
  std::optional<std::string> format;
  std::optional<std::string> model;
  codec::Json parameters;
  friend bool operator==(const ThreeDRequest&, const ThreeDRequest&) = default;
};

struct BackgroundRemovalRequest {
  std::string image_url;
  std::optional<std::string> model;
  codec::Json parameters;
  friend bool operator==(const BackgroundRemovalRequest&, const BackgroundRemovalRequest&) = default;
};

/// A reusable voice built from reference recordings; no built-in provider serves it.
struct VoiceCloneRequest {
  std::string name;
  std::vector<std::string> reference_urls;
  std::optional<std::string> language;
  std::optional<std::string> description;
  codec::Json parameters;
  friend bool operator==(const VoiceCloneRequest&, const VoiceCloneRequest&) = default;
};

// ---- capability results ----

/// Also the result of upscaling and background removal. `image_count` is the billable quantity.
struct ImageResult {
  std::vector<GeneratedImage> images;
  RequestTiming timing;
  /// US dollars, when the provider reports it.
  std::optional<double> cost;
  std::optional<TokenUsage> usage;
  std::uint32_t image_count = 0;
  codec::Json metadata;
  friend bool operator==(const ImageResult&, const ImageResult&) = default;
};

struct VideoResult {
  std::vector<GeneratedVideo> videos;
  RequestTiming timing;
  std::optional<double> cost;
  std::optional<TokenUsage> usage;
  double video_seconds = 0;
  codec::Json metadata;
  friend bool operator==(const VideoResult&, const VideoResult&) = default;
};

/// The result of speech, music and sound-effect generation.
struct AudioResult {
  std::vector<GeneratedAudio> audio;
  RequestTiming timing;
  std::optional<double> cost;
  std::optional<TokenUsage> usage;
  double audio_seconds = 0;
  codec::Json metadata;
  friend bool operator==(const AudioResult&, const AudioResult&) = default;
};

struct ThreeDResult {
  std::vector<Generated3DModel> models;
  RequestTiming timing;
  std::optional<double> cost;
  std::optional<TokenUsage> usage;
  codec::Json metadata;
  friend bool operator==(const ThreeDResult&, const ThreeDResult&) = default;
};

/// One timed piece of a transcript; times in seconds from the start of the audio.
struct TranscriptionSegment {
  std::string text;
  double start = 0;
  double end = 0;
  /// The speaker label when diarization ran.
  std::optional<std::string> speaker;
  friend bool operator==(const TranscriptionSegment&, const TranscriptionSegment&) = default;
};

struct TranscriptionResult {
  std::string text;
  std::vector<TranscriptionSegment> segments;
  /// The detected or requested language code ("en").
  std::optional<std::string> language;
  RequestTiming timing;
  std::optional<double> cost;
  std::optional<TokenUsage> usage;
  double audio_seconds = 0;
  codec::Json metadata;
  friend bool operator==(const TranscriptionResult&, const TranscriptionResult&) = default;
};

/// A persisted voice: made by cloning and listing voices, passed back to delete one.
struct VoiceHandle {
  /// The provider's own identifier of the voice.
  std::string id;
  std::string name;
  /// The provider that owns the voice.
  std::string provider;
  std::optional<std::string> language;
  std::optional<std::string> description;
  codec::Json metadata;
  friend bool operator==(const VoiceHandle&, const VoiceHandle&) = default;
};

// ---- compute jobs ----

/// A raw job: the provider's model or endpoint id, the raw request body, and a URL the provider calls
/// when the job finishes.
struct ComputeRequest {
  std::string model;
  codec::Json input;
  std::optional<std::string> webhook;
  friend bool operator==(const ComputeRequest&, const ComputeRequest&) = default;
};

/// A submitted job, as the provider's `submit` returned it.
struct JobHandle {
  std::string id;
  /// The provider's name ("fal").
  std::string provider;
  std::string model;
  codec::UtcTime submitted_at;
  friend bool operator==(const JobHandle&, const JobHandle&) = default;
};

/// The state of a job. `error` is the failure text of `Failed` (possibly empty), empty otherwise.
struct JobStatus {
  enum class Kind : std::uint8_t { Queued, Running, Completed, Failed, Cancelled };
  Kind kind = Kind::Queued;
  std::string error;

  static JobStatus queued() { return {Kind::Queued, {}}; }
  static JobStatus running() { return {Kind::Running, {}}; }
  static JobStatus completed() { return {Kind::Completed, {}}; }
  static JobStatus failed(std::string error) { return {Kind::Failed, std::move(error)}; }
  static JobStatus cancelled() { return {Kind::Cancelled, {}}; }
  /// "queued", "running", "completed", "failed", "cancelled".
  std::string_view kind_name() const noexcept;
  friend bool operator==(const JobStatus&, const JobStatus&) = default;
};

/// The untyped outcome of a finished job.
struct ComputeResult {
  /// The job that produced it, when known.
  std::optional<JobHandle> job;
  /// Model-specific output.
  codec::Json output;
  RequestTiming timing;
  std::optional<double> cost;
  /// The raw provider-specific metadata.
  codec::Json metadata;
  friend bool operator==(const ComputeResult&, const ComputeResult&) = default;
};

// ---- the job interface ----

/// A provider of raw compute jobs: submit, poll, wait, cancel. Shared by reference; every operation may
/// run concurrently with any other, on the same job or on others. Failures are thrown as ServiceError.
class ComputeProvider {
 public:
  virtual ~ComputeProvider() = default;
  /// The provider's name ("fal").
  virtual std::string provider_id() const = 0;
  /// Starts a job without waiting for it.
  virtual rt::Task<JobHandle> submit(ComputeRequest request) = 0;
  /// Polls the job once.
  virtual rt::Task<JobStatus> status(JobHandle job) = 0;
  /// Waits until the job finishes and fetches its output.
  virtual rt::Task<ComputeResult> await_completion(JobHandle job) = 0;
  /// Asks the provider to stop the job.
  virtual rt::Task<void> cancel(JobHandle job) = 0;
  /// Submits, then waits with the handle it got; a failed submit is returned without waiting, and
  /// nothing is cancelled on failure.
  virtual rt::Task<ComputeResult> run(ComputeRequest request);
  /// Reserved for providers that need a word after their last job; does nothing unless replaced.
  virtual void extension_hook() {}
};

/// Speech recognition: the job operations, then `transcribe`.
class Transcription : public ComputeProvider {
 public:
  virtual rt::Task<TranscriptionResult> transcribe(TranscriptionRequest request) = 0;
};

}  // namespace ploven::llm
