#pragma once
// The serialized form of the media-capability and compute-job records (compute.h): a map keyed by the
// field names in declared order (JSON towards user-defined providers and request hooks, Python mappings
// in the Python layer). Writing leaves out an absent optional field and always writes `parameters`
// (null when unset); reading needs only the required fields, reads an absent `parameters` as null,
// ignores unknown keys and refuses a key given twice. A 32-bit float is written as the double equal to
// it, and as null when it is not finite. Included only where the records are read or written.

#include "llm/types/compute.h"
#include "llm/types/media_codec.h"
#include "llm/types/media_source_codec.h"
#include "llm/types/response_codec.h"
#include "platform/codec/json.h"
#include "platform/codec/record.h"
#include "platform/codec/record_write.h"
#include "platform/codec/time.h"
#include "platform/error/error.h"

namespace ploven::llm {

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
