#pragma once
// The request and result records of the media capabilities, as providers exchange them: so far the
// speech request and the audio result (speech, music and sound effects). Plain values with one JSON
// form: optional members left out when absent, `parameters` always written and read as null when absent.

#include <optional>
#include <string>
#include <vector>

#include "llm/types/response.h"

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

}  // namespace ploven::llm
