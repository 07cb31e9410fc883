#pragma once
// The request and result records of the media capabilities and of job-based compute providers, as
// providers exchange them. Plain values; the speech request and the audio result also have one JSON
// form: optional members left out when absent, `parameters` always written and read as null when absent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "llm/types/response.h"
#include "platform/codec/time.h"

namespace ploven::llm {

/// Text to speech.
struct SpeechRequest {
  std::string text;
  std::optional<std::string> voice;
  std::optional<std::string> voice_url;
  std::optional<std::string> language;
  std::optional<float> speed;
  std::optional<std::string> model;
  /// Provider-specific extra inputs, handed on.
  codec::Json parameters;
  friend bool operator==(const SpeechRequest&, const SpeechRequest&) = default;
};

/// The result of speech, music and sound-effect generation.
struct AudioResult {
  std::vector<GeneratedAudio> audio;
  RequestTiming timing;
  std::optional<double> cost;
  std::optional<TokenUsage> usage;
  /// The billable seconds of audio, when known.
  std::optional<double> audio_seconds;
  codec::Json metadata;
  friend bool operator==(const AudioResult&, const AudioResult&) = default;
};

inline const auto& record_spec(std::type_identity<SpeechRequest>) {
  using codec::Presence;
  using R = SpeechRequest;
  static const auto spec = codec::record<R>(
      "struct SpeechRequest", codec::field("text", &R::text), codec::field("voice", &R::voice, Presence::Defaulted),
      codec::field("voice_url", &R::voice_url, Presence::Defaulted),
      codec::field("language", &R::language, Presence::Defaulted), codec::field("speed", &R::speed, Presence::Defaulted),
      codec::field("model", &R::model, Presence::Defaulted),
      codec::field("parameters", &R::parameters, Presence::Defaulted));
  return spec;
}

inline const auto& record_spec(std::type_identity<AudioResult>) {
  using codec::Presence;
  using R = AudioResult;
  static const auto spec = codec::record<R>(
      "struct AudioResult", codec::field("audio", &R::audio), codec::field("timing", &R::timing),
      codec::field("cost", &R::cost, Presence::Defaulted), codec::field("usage", &R::usage, Presence::Defaulted),
      codec::field("audio_seconds", &R::audio_seconds, Presence::Defaulted), codec::field("metadata", &R::metadata));
  return spec;
}

// ---- compute jobs ----

/// A raw job for a job-based compute provider: the model (for fal also its queue path), the input sent
/// unchanged, and an optional webhook the provider is asked to call.
struct ComputeRequest {
  std::string model;
  codec::Json input;
  std::optional<std::string> webhook;
  friend bool operator==(const ComputeRequest&, const ComputeRequest&) = default;
};

/// What a caller keeps to read, await or cancel a submitted job, also from another process.
struct JobHandle {
  std::string id;
  std::string provider;
  std::string model;
  codec::UtcTime submitted_at;
  friend bool operator==(const JobHandle&, const JobHandle&) = default;
};

/// Where a job stands; `error` is set for `Failed` only.
struct JobStatus {
  enum class Kind : std::uint8_t { Queued, Running, Completed, Failed, Cancelled };
  Kind kind = Kind::Queued;
  std::string error;
  friend bool operator==(const JobStatus&, const JobStatus&) = default;
};

/// A finished job: its output, timing, cost (US dollars) and the provider's metadata.
struct ComputeResult {
  std::optional<JobHandle> job;
  codec::Json output;
  RequestTiming timing;
  std::optional<double> cost;
  codec::Json metadata;
  friend bool operator==(const ComputeResult&, const ComputeResult&) = default;
};

// ---- media requests ----
// `parameters` holds provider-specific extra inputs (null when unset); the providers merge an object
// into the body they send.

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
  float scale = 2.0F;
  std::optional<std::string> model;
  codec::Json parameters;
  friend bool operator==(const UpscaleRequest&, const UpscaleRequest&) = default;
};

struct BackgroundRemovalRequest {
  std::string image_url;
  std::optional<std::string> model;
  codec::Json parameters;
  friend bool operator==(const BackgroundRemovalRequest&, const BackgroundRemovalRequest&) = default;
};

/// The request of text-to-video and image-to-video.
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

struct ThreeDRequest {
  std::string prompt;
  std::optional<std::string> image_url;
  std::optional<std::string> format;
  std::optional<std::string> model;
  codec::Json parameters;
  friend bool operator==(const ThreeDRequest&, const ThreeDRequest&) = default;
};

/// The request of music and of sound-effect generation.
struct MusicRequest {
  std::string prompt;
  std::optional<float> duration_seconds;
  std::optional<std::string> model;
  codec::Json parameters;
  friend bool operator==(const MusicRequest&, const MusicRequest&) = default;
};

struct TranscriptionRequest {
  std::string audio_url;
  std::optional<ImageSource> audio_source;
  std::optional<std::string> language;
  bool diarize = false;
  std::optional<std::string> model;
  codec::Json parameters;
  friend bool operator==(const TranscriptionRequest&, const TranscriptionRequest&) = default;
};

// ---- media results ----

struct ImageResult {
  std::vector<GeneratedImage> images;
  RequestTiming timing;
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
  double video_seconds = 0.0;
  codec::Json metadata;
  friend bool operator==(const VideoResult&, const VideoResult&) = default;
};

struct ThreeDResult {
  std::vector<Generated3DModel> models;
  RequestTiming timing;
  std::optional<double> cost;
  std::optional<TokenUsage> usage;
  codec::Json metadata;
  friend bool operator==(const ThreeDResult&, const ThreeDResult&) = default;
};

/// One stretch of a transcript, in seconds from the start of the audio.
struct TranscriptionSegment {
  std::string text;
  double start = 0.0;
  double end = 0.0;
  std::optional<std::string> speaker;
  friend bool operator==(const TranscriptionSegment&, const TranscriptionSegment&) = default;
};

struct TranscriptionResult {
  std::string text;
  std::vector<TranscriptionSegment> segments;
  std::optional<std::string> language;
  RequestTiming timing;
  std::optional<double> cost;
  std::optional<TokenUsage> usage;
  double audio_seconds = 0.0;
  codec::Json metadata;
  friend bool operator==(const TranscriptionResult&, const TranscriptionResult&) = default;
};

}  // namespace ploven::llm
