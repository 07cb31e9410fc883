#pragma once
// Media capabilities and compute jobs: the provider-independent request and result records of image
// generation and upscaling, video, speech, music and sound effects, transcription, 3-D models,
// background removal and voice cloning; the records of raw compute jobs (request, handle, status,
// result); and the job interface `ComputeProvider` with its transcription extension.
//
// Every record has one serialized form, a map keyed by its field names in declared order (JSON towards
// user-defined providers and request hooks, Python mappings in the Python layer), described once by its
// `record_spec`. Writing leaves out an absent optional field and always writes `parameters` (null when
// unset); reading needs only the required fields, reads an absent `parameters` as null, ignores unknown
// keys and refuses a key given twice. A 32-bit float is written as the double equal to it, and as null
// when it is not finite.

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
#include "platform/codec/record.h"
#include "platform/codec/record_write.h"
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
  /// Polls the job once. `job` must stay alive until the task finishes.
  virtual rt::Task<JobStatus> status(const JobHandle& job) = 0;
  /// Waits until the job finishes and fetches its output.
  virtual rt::Task<ComputeResult> await_completion(JobHandle job) = 0;
  /// Asks the provider to stop the job. `job` must stay alive until the task finishes.
  virtual rt::Task<void> cancel(const JobHandle& job) = 0;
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

// ---- serialized forms ----

namespace detail {
/// A date and time written in RFC 3339 with "Z" and read with any offset.
struct UtcTimeField {
  template <class Source>
  void operator()(Source& in, codec::UtcTime& out) const {
    codec::read_into(in, out);
  }
  template <class Writer>
  void write(Writer& out, const codec::UtcTime& time) const {
    out.value(time.to_rfc3339_z());
  }
};
}  // namespace detail

inline const auto& record_spec(std::type_identity<ImageRequest>) {
  using codec::field;
  using codec::Presence;
  using R = ImageRequest;
  static const auto spec = codec::record<R>(
      "struct ImageRequest", field("prompt", &R::prompt), field("negative_prompt", &R::negative_prompt),
      field("width", &R::width), field("height", &R::height), field("num_images", &R::num_images),
      field("model", &R::model), field("parameters", &R::parameters, Presence::Defaulted));
  return spec;
}
inline const auto& record_spec(std::type_identity<UpscaleRequest>) {
  using codec::field;
  using codec::Presence;
  using R = UpscaleRequest;
  static const auto spec =
      codec::record<R>("struct UpscaleRequest", field("image_url", &R::image_url), field("scale", &R::scale),
                       field("model", &R::model), field("parameters", &R::parameters, Presence::Defaulted));
  return spec;
}
inline const auto& record_spec(std::type_identity<VideoRequest>) {
  using codec::field;
  using codec::Presence;
  using R = VideoRequest;
  static const auto spec = codec::record<R>(
      "struct VideoRequest", field("prompt", &R::prompt), field("image_url", &R::image_url),
      field("duration_seconds", &R::duration_seconds), field("negative_prompt", &R::negative_prompt),
      field("width", &R::width), field("height", &R::height), field("model", &R::model),
      field("parameters", &R::parameters, Presence::Defaulted));
  return spec;
}
inline const auto& record_spec(std::type_identity<SpeechRequest>) {
  using codec::field;
  using codec::Presence;
  using R = SpeechRequest;
  static const auto spec = codec::record<R>(
      "struct SpeechRequest", field("text", &R::text), field("voice", &R::voice), field("voice_url", &R::voice_url),
      field("language", &R::language), field("speed", &R::speed), field("model", &R::model),
      field("parameters", &R::parameters, Presence::Defaulted));
  return spec;
}
inline const auto& record_spec(std::type_identity<MusicRequest>) {
  using codec::field;
  using codec::Presence;
  using R = MusicRequest;
  static const auto spec = codec::record<R>("struct MusicRequest", field("prompt", &R::prompt),
                                            field("duration_seconds", &R::duration_seconds), field("model", &R::model),
                                            field("parameters", &R::parameters, Presence::Defaulted));
  return spec;
}
inline const auto& record_spec(std::type_identity<TranscriptionRequest>) {
  using codec::field;
  using codec::Presence;
  using R = TranscriptionRequest;
  static const auto spec = codec::record<R>(
      "struct TranscriptionRequest", field("audio_url", &R::audio_url), field("audio_source", &R::audio_source),
      field("language", &R::language), field("diarize", &R::diarize, Presence::Defaulted), field("model", &R::model),
      field("parameters", &R::parameters, Presence::Defaulted));
  return spec;
}
inline const auto& record_spec(std::type_identity<ThreeDRequest>) {
  using codec::field;
  using codec::Presence;
  using R = ThreeDRequest;
  static const auto spec = codec::record<R>(
      "struct ThreeDRequest", field("prompt", &R::prompt, Presence::Defaulted), field("image_url", &R::image_url),
      field("format", &R::format), field("model", &R::model), field("parameters", &R::parameters, Presence::Defaulted));
  return spec;
}
inline const auto& record_spec(std::type_identity<BackgroundRemovalRequest>) {
  using codec::field;
  using codec::Presence;
  using R = BackgroundRemovalRequest;
  static const auto spec =
      codec::record<R>("struct BackgroundRemovalRequest", field("image_url", &R::image_url), field("model", &R::model),
                       field("parameters", &R::parameters, Presence::Defaulted));
  return spec;
}
inline const auto& record_spec(std::type_identity<VoiceCloneRequest>) {
  using codec::field;
  using codec::Presence;
  using R = VoiceCloneRequest;
  static const auto spec = codec::record<R>(
      "struct VoiceCloneRequest", field("name", &R::name), field("reference_urls", &R::reference_urls),
      field("language", &R::language), field("description", &R::description),
      field("parameters", &R::parameters, Presence::Defaulted));
  return spec;
}

// In the results `usage` and the billable counters may be left out in either form; `cost` and the
// other optional fields only in the object form.
inline const auto& record_spec(std::type_identity<ImageResult>) {
  using codec::field;
  using codec::Presence;
  using R = ImageResult;
  static const auto spec = codec::record<R>(
      "struct ImageResult", field("images", &R::images), field("timing", &R::timing), field("cost", &R::cost),
      field("usage", &R::usage, Presence::Defaulted), field("image_count", &R::image_count, Presence::Defaulted),
      field("metadata", &R::metadata));
  return spec;
}
inline const auto& record_spec(std::type_identity<VideoResult>) {
  using codec::field;
  using codec::Presence;
  using R = VideoResult;
  static const auto spec = codec::record<R>(
      "struct VideoResult", field("videos", &R::videos), field("timing", &R::timing), field("cost", &R::cost),
      field("usage", &R::usage, Presence::Defaulted), field("video_seconds", &R::video_seconds, Presence::Defaulted),
      field("metadata", &R::metadata));
  return spec;
}
inline const auto& record_spec(std::type_identity<AudioResult>) {
  using codec::field;
  using codec::Presence;
  using R = AudioResult;
  static const auto spec = codec::record<R>(
      "struct AudioResult", field("audio", &R::audio), field("timing", &R::timing), field("cost", &R::cost),
      field("usage", &R::usage, Presence::Defaulted), field("audio_seconds", &R::audio_seconds, Presence::Defaulted),
      field("metadata", &R::metadata));
  return spec;
}
inline const auto& record_spec(std::type_identity<ThreeDResult>) {
  using codec::field;
  using codec::Presence;
  using R = ThreeDResult;
  static const auto spec =
      codec::record<R>("struct ThreeDResult", field("models", &R::models), field("timing", &R::timing),
                       field("cost", &R::cost), field("usage", &R::usage, Presence::Defaulted),
                       field("metadata", &R::metadata));
  return spec;
}
inline const auto& record_spec(std::type_identity<TranscriptionSegment>) {
  using codec::field;
  using R = TranscriptionSegment;
  static const auto spec = codec::record<R>("struct TranscriptionSegment", field("text", &R::text),
                                            field("start", &R::start), field("end", &R::end),
                                            field("speaker", &R::speaker));
  return spec;
}
inline const auto& record_spec(std::type_identity<TranscriptionResult>) {
  using codec::field;
  using codec::Presence;
  using R = TranscriptionResult;
  static const auto spec = codec::record<R>(
      "struct TranscriptionResult", field("text", &R::text), field("segments", &R::segments),
      field("language", &R::language), field("timing", &R::timing), field("cost", &R::cost),
      field("usage", &R::usage, Presence::Defaulted), field("audio_seconds", &R::audio_seconds, Presence::Defaulted),
      field("metadata", &R::metadata));
  return spec;
}
inline const auto& record_spec(std::type_identity<VoiceHandle>) {
  using codec::field;
  using R = VoiceHandle;
  static const auto spec = codec::record<R>(
      "struct VoiceHandle", field("id", &R::id), field("name", &R::name), field("provider", &R::provider),
      field("language", &R::language), field("description", &R::description), field("metadata", &R::metadata));
  return spec;
}
inline const auto& record_spec(std::type_identity<ComputeRequest>) {
  using codec::field;
  using R = ComputeRequest;
  static const auto spec = codec::record<R>("struct ComputeRequest", field("model", &R::model),
                                            field("input", &R::input), field("webhook", &R::webhook));
  return spec;
}
inline const auto& record_spec(std::type_identity<JobHandle>) {
  using codec::field;
  using codec::Presence;
  using R = JobHandle;
  static const auto spec = codec::record<R>(
      "struct JobHandle", field("id", &R::id), field("provider", &R::provider), field("model", &R::model),
      field("submitted_at", &R::submitted_at, Presence::Required, detail::UtcTimeField{}));
  return spec;
}
inline const auto& record_spec(std::type_identity<ComputeResult>) {
  using codec::field;
  using R = ComputeResult;
  static const auto spec =
      codec::record<R>("struct ComputeResult", field("job", &R::job), field("output", &R::output),
                       field("timing", &R::timing), field("cost", &R::cost), field("metadata", &R::metadata));
  return spec;
}

/// The JSON object of a capability request as request hooks see it (keys sorted). Throws
/// ServiceError::serialization with the writer's message when it cannot be written (a file path that
/// is not UTF-8).
template <class Request>
codec::Json request_json(const Request& request) {
  try {
    return codec::to_json_value(request);
  } catch (const codec::JsonError& e) {
    throw ServiceError::serialization(e.message());
  }
}

/// A capability request read back from its JSON object (as a hook left it). Throws
/// ServiceError::serialization with the reader's message ("missing field `prompt`").
template <class Request>
Request request_from_json(const codec::Json& object) {
  try {
    return codec::read_json_value<Request>(object);
  } catch (const codec::JsonError& e) {
    throw ServiceError::serialization(e.message());
  }
}

}  // namespace ploven::llm
