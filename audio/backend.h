#pragma once
// The local audio engines' common ground: the lifecycle interface every backend implements
// (`AudioBackend`), one capability interface per kind (speech synthesis, codec, music, speech
// recognition, voice conversion), the lifecycle form of the speech errors, and the records
// that cross the speech and music interfaces.
//
// Callers hold a backend as `std::shared_ptr<Backend>` and never see its concrete type. Every
// operation takes the backend by shared reference: a backend guards its own state. Failures are thrown
// as AudioError (audio/error.h); an asynchronous operation throws from its task.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "audio/error.h"
#include "llm/options/local_options.h"
#include "platform/codec/json.h"
#include "platform/runtime/task.h"

namespace ploven::audio {

/// The lifecycle form of a speech failure, for a speech backend that reports through a lifecycle
/// operation: TtsInvalidOptions becomes InvalidInput and TtsEngineNotAvailable and TtsUnsupported become
/// CapabilityNotSupported (the same payload), every other Tts kind Backend with the failure's whole text;
/// any other kind stays as it is.
AudioError tts_lifecycle_error(const AudioError& error);

/// The container of encoded audio; every backend here writes `Wav` (16-bit PCM).
enum class AudioFormat : std::uint8_t { Wav, Mp3, Flac, Opus, Pcm };
/// "wav", "mp3", "flac", "opus", "pcm".
std::string_view audio_format_text(AudioFormat format);
/// "Wav", "Mp3", "Flac", "Opus", "Pcm".
std::string_view audio_format_name(AudioFormat format);

/// One finished piece of audio.
struct AudioOutput {
  std::vector<std::uint8_t> bytes;
  std::optional<float> duration_seconds;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  AudioFormat format = AudioFormat::Wav;
  friend bool operator==(const AudioOutput&, const AudioOutput&) = default;
};

/// One piece of a streamed result.
struct AudioChunk {
  std::vector<float> samples;
  std::optional<float> latency_seconds;
  bool is_final = false;
  friend bool operator==(const AudioChunk&, const AudioChunk&) = default;
};

/// The models of the multi-model speech package: the model layer's speech models.
using llm::TtsModelKind;
/// The serialised names: "kokoro82m", "vibe_voice", "qwen3_tts".
std::string_view tts_model_serial_name(TtsModelKind kind);
/// The text forms: "kokoro", "vibevoice", "qwen3_tts".
std::string_view tts_model_text(TtsModelKind kind);

/// Speech options, per call and per backend; every field optional.
struct TtsOptions {
  std::optional<TtsModelKind> model;
  std::optional<std::string> model_id;
  std::optional<std::string> voice;
  std::optional<std::string> language;
  std::optional<std::uint32_t> sample_rate;
  std::optional<float> speed;
  std::optional<std::string> response_format;
  std::optional<std::filesystem::path> cache_dir;
  std::optional<std::uint32_t> speaker_id;
  friend bool operator==(const TtsOptions&, const TtsOptions&) = default;
};

/// Reads options from their serialised form, a JSON object: unknown keys are ignored, null means
/// absent, `model` is a serialised name or a one-key object holding one. Throws AudioError (Marshal)
/// for a value of the wrong type or an unknown model name.
TtsOptions tts_options_from_json(const codec::Json& value);

/// A pull stream of items; `next` yields the next item, nothing at the end, or throws the stream's
/// error (after which the stream has ended). One consumer at a time.
template <class T>
class AsyncStream {
 public:
  virtual ~AsyncStream() = default;
  virtual rt::Task<std::optional<T>> next() = 0;
};
template <class T>
using StreamPtr = std::unique_ptr<AsyncStream<T>>;

/// The lifecycle every audio backend shares.
class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  /// The stable identifier.
  virtual std::string_view id() const = 0;
  /// "tts", "codec", "music", "stt" or "voice-conversion".
  virtual std::string_view provider_kind() const = 0;
  /// Default: succeeds and loads nothing.
  virtual rt::Task<void> load();
  /// Default: succeeds and releases nothing.
  virtual rt::Task<void> unload();
  /// Default: true.
  virtual rt::Task<bool> is_loaded();
};

/// A voice of a speech backend. No backend here keeps voices; only the refusals are fixed.
struct TtsVoice {
  std::string id;
  std::string name;
};
struct VoiceCloneSpec {
  std::string name;
  std::vector<std::string> reference_paths;
};
struct VoiceDesignSpec {
  std::string name;
  std::string description;
};

class TtsBackend : public AudioBackend {
 public:
  std::string_view provider_kind() const override { return "tts"; }
  virtual rt::Task<AudioOutput> synthesize(std::string text, TtsOptions options) = 0;
  /// Defaults: AudioError TtsUnsupported "<op> not supported by backend `<id>`".
  virtual rt::Task<std::vector<TtsVoice>> list_voices();
  virtual rt::Task<TtsVoice> clone_voice(VoiceCloneSpec request);
  virtual rt::Task<TtsVoice> design_voice(VoiceDesignSpec request);
  virtual rt::Task<void> delete_voice(TtsVoice voice);
  /// Default: AudioError TtsUnsupported "streaming synthesis". `hint` is not read by the default.
  virtual rt::Task<StreamPtr<AudioChunk>> synthesize_stream(std::string text, std::string hint, TtsOptions options);
};

class CodecBackend : public AudioBackend {
 public:
  std::string_view provider_kind() const override { return "codec"; }
  virtual rt::Task<std::vector<std::uint32_t>> encode_pcm(std::vector<float> samples, std::uint32_t sample_rate) = 0;
  virtual rt::Task<std::vector<float>> decode_tokens(std::vector<std::uint32_t> tokens, std::size_t num_codebooks) = 0;
  virtual std::uint32_t sample_rate() const = 0;
  virtual std::size_t num_codebooks() const = 0;
};

class MusicBackend : public AudioBackend {
 public:
  std::string_view provider_kind() const override { return "music"; }
  virtual rt::Task<AudioOutput> generate_music(std::string prompt, float duration_seconds) = 0;
  virtual rt::Task<AudioOutput> generate_sfx(std::string prompt, float duration_seconds) = 0;
  virtual rt::Task<StreamPtr<AudioChunk>> stream_generate_music(std::string prompt, float duration_seconds) = 0;
  virtual rt::Task<StreamPtr<AudioChunk>> stream_generate_sfx(std::string prompt, float duration_seconds) = 0;
};

/// A prepared voice of a voice-conversion backend.
struct TargetVoice {
  std::string id;
  std::optional<std::string> label;
  std::uint32_t sample_rate_hz = 0;
};

class VoiceConversionBackend : public AudioBackend {
 public:
  std::string_view provider_kind() const override { return "voice-conversion"; }
  /// The converted audio as the bytes of a WAV file.
  virtual rt::Task<std::vector<std::uint8_t>> convert_voice(std::filesystem::path input_audio_path,
                                                            std::string target_voice_id) = 0;
  virtual rt::Task<std::vector<TargetVoice>> list_target_voices() = 0;
  virtual rt::Task<void> register_target_voice(std::string voice_id, std::filesystem::path reference_audio_path) = 0;
  virtual rt::Task<StreamPtr<AudioChunk>> stream_convert_pcm(std::vector<float> input_pcm,
                                                             std::string target_voice_id) = 0;
};

}  // namespace ploven::audio
