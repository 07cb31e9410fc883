/*
 * Adapts the local speech backends to the model layer's request and result types. Each call first
 * refuses what the backend can't serve, then awaits the backend, then converts its output and
 * records the elapsed time. During transcription and synthesis, the matching family of AudioError
 * becomes a provider error, while other exceptions pass through unchanged. The bridges keep no
 * state of their own beyond the shared pointer to the backend.
 */
#include "audio/bridge/bridges.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/codec/base64.h"
#include "platform/tracing/tracing.h"

namespace ploven::audio {

namespace {

constexpr std::string_view kSttProvider = "ploven-audio-stt";
constexpr std::string_view kTtsProvider = "ploven-audio-tts";
constexpr std::string_view kTarget = "ploven_audio::bridge";

// The steady clock is unaffected by changes to the system time, so the difference can't be
// negative. Fractions are cut off: 1.9 ms counts as 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

ServiceError stt_error(std::string message) { return ServiceError::provider(std::string(kSttProvider), std::move(message)); }
ServiceError tts_error(std::string message) { return ServiceError::provider(std::string(kTtsProvider), std::move(message)); }

// Reduces a request to one local path or throws. `audio_source` wins when both fields are set, and
// `audio_url` is then not looked at. The path is not opened here, so a missing file shows up only
// once the backend is called.
std::string audio_path(const llm::TranscriptionRequest& request) {
  using Kind = llm::ImageSource::Kind;
  if (!request.audio_source) {
    if (request.audio_url.empty()) {
      throw stt_error("transcription request has neither `audio_source` nor `audio_url`");
    }
    // Anything without one of these two prefixes is taken as a path and returned unchanged, so
    // "clips/a.wav" goes straight to the backend.
    if (request.audio_url.starts_with("http://") || request.audio_url.starts_with("https://")) {
      throw ServiceError::unsupported(
          "ploven-audio-stt does not support remote URLs -- download the audio first and pass a local path via "
          "`TranscriptionRequest::from_file`");
    }
    return request.audio_url;
  }
  const llm::ImageSource& source = *request.audio_source;
  switch (source.kind()) {
    case Kind::Url:
      throw ServiceError::unsupported(
          "ploven-audio-stt does not support URL audio sources -- provide a local file via "
          "`TranscriptionRequest::from_file` or set `audio_source` to `MediaSource::File`");
    case Kind::Base64:
      throw ServiceError::unsupported(
          "ploven-audio-stt does not support base64 audio sources -- write the audio to a temporary file and use "
          "`MediaSource::File`");
    case Kind::File:
      // The pointer is used without a null test because kind() has already selected this
      // alternative; the two cases below rely on the same pairing.
      return source.get_if<llm::source::File>()->path;
    case Kind::ProviderFile: {
      const auto* file = source.get_if<llm::source::ProviderFile>();
      throw ServiceError::unsupported(
          "ploven-audio-stt: ProviderFile audio sources require a content store to materialize bytes; fetch and "
          "supply as File first (provider=" + std::string(llm::wire_name(file->provider)) + ", id=" + file->id + ")");
    }
    case Kind::Handle: {
      const auto* handle = source.get_if<llm::source::Handle>();
      throw ServiceError::unsupported(
          "ploven-audio-stt: ContentHandle audio sources require a wired ContentStore to materialize bytes "
          "(handle.id=" + handle->handle.id + ", handle.kind=" + std::string(llm::wire_name(handle->handle.kind)) + ")");
    }
  }
  // The cases above each return or throw, so this is reached only by a kind that has no case here.
  throw stt_error("unknown audio source");
}

llm::MediaType media_type(AudioFormat format) {
  using K = llm::MediaType::Kind;
  // There is no default label, so compilers that check enum switches can point out a new format.
  // Opus is reported as Ogg, and Pcm shares the Wav result below.
  switch (format) {
    case AudioFormat::Mp3:
      return {K::Mp3, {}};
    case AudioFormat::Flac:
      return {K::Flac, {}};
    case AudioFormat::Opus:
      return {K::Ogg, {}};
    case AudioFormat::Wav:
    case AudioFormat::Pcm:
      break;
  }
  return {K::Wav, {}};
}

std::optional<TtsModelKind> model_of(const std::string& name) {
  for (const TtsModelKind kind : {TtsModelKind::Kokoro82m, TtsModelKind::VibeVoice, TtsModelKind::Qwen3Tts}) {
    // Both spellings are accepted, so "vibe_voice" and "vibevoice" give the same kind. The match
    // is exact, including case.
    if (name == tts_model_serial_name(kind) || name == tts_model_text(kind)) return kind;
  }
  return std::nullopt;
}

}  // namespace

rt::Task<llm::TranscriptionResult> AudioSttBackend::transcribe(llm::TranscriptionRequest request) {
  // Checked before the path is resolved, so a diarization request is refused whatever its audio
  // source is.
  if (request.diarize) {
    throw ServiceError::unsupported("speaker diarization is not yet supported by ploven-audio-stt backends");
  }
  std::string path = audio_path(request);
  PLOVEN_EVENT(tracing::Level::Info, kTarget, "running ploven-audio-stt transcription", {"path", path},
               {"lang", request.language.value_or("")});
  const auto start = std::chrono::steady_clock::now();
  Transcript transcript;
  try {
    transcript = co_await backend_->transcribe(path, request.language);
  } catch (const AudioError& e) {
    // Only recognition errors take the provider's name; any other AudioError reaches the caller
    // with its own type and kind.
    if (!e.is_stt()) throw;
    throw stt_error(e.what());
  }
  llm::TranscriptionResult result;
  result.text = std::move(transcript.text);
  double latest_end = 0;
  // Starts at the largest double so that the first segment always replaces it. With no segments it
  // keeps that value, which is why the length below tests for an empty list first.
  double earliest_start = std::numeric_limits<double>::max();
  for (auto& segment : transcript.segments) {
    llm::TranscriptionSegment out;
    out.text = std::move(segment.text);
    out.start = static_cast<double>(segment.start_ms) / 1000.0;
    out.end = static_cast<double>(segment.end_ms) / 1000.0;
    latest_end = std::max(latest_end, out.end);
    earliest_start = std::min(earliest_start, out.start);
    result.segments.push_back(std::move(out));
  }
  // This is the span from the earliest start to the latest end, not the file's length, and the
  // segments need not be sorted. Segments of 500-1500 ms and 1500-4000 ms give 4.0 - 0.5 = 3.5
  // seconds. The clamp stops a segment that ends before it starts from giving a negative length.
  result.audio_seconds = result.segments.empty() ? 0 : std::max(0.0, latest_end - earliest_start);
  result.language = std::move(transcript.language);
  const std::uint64_t ms = elapsed_ms(start);
  result.timing.execution_ms = ms;
  result.timing.total_ms = ms;
  co_return result;
}

rt::Task<void> AudioSttBackend::load() {
  try {
    co_await backend_->load();
  } catch (const AudioError& e) {
    // The test is the reverse of the one in transcribe: a recognition error passes as it is, and
    // other kinds are first worded as a failed model load and then wrapped.
    if (e.is_stt()) throw;
    throw stt_error(AudioError::stt_model_load_failed(e.what()).what());
  }
}

rt::Task<void> AudioSttBackend::unload() {
  try {
    co_await backend_->unload();
  } catch (const AudioError& e) {
    if (e.is_stt()) throw;
    throw stt_error(AudioError::stt_model_load_failed(e.what()).what());
  }
}

rt::Task<bool> AudioSttBackend::is_loaded() { co_return co_await backend_->is_loaded(); }

rt::Task<llm::AudioResult> AudioTtsBackend::text_to_speech(llm::SpeechRequest request) {
  if (request.text.empty()) throw tts_error("text_to_speech request has empty `text`");
  if (request.voice_url) {
    PLOVEN_EVENT(tracing::Level::Warn, kTarget, "ploven-audio-tts: voice_url is not honored by this bridge; ignoring");
  }
  TtsOptions options;
  if (request.model) {
    // An unknown name is an error rather than a fall back to the backend's default; that default
    // applies only when the request names no model.
    options.model = model_of(*request.model);
    if (!options.model) {
      throw tts_error("unknown tts model `" + *request.model + "` (expected kokoro82m, vibe_voice or qwen3_tts)");
    }
  }
  options.voice = request.voice;
  options.language = request.language;
  options.speed = request.speed;
  const auto start = std::chrono::steady_clock::now();
  AudioOutput audio;
  try {
    // The text is moved out, so `request.text` must not be read after this line. Fields the
    // request doesn't supply, such as `sample_rate` and `cache_dir`, stay unset.
    audio = co_await backend_->synthesize(std::move(request.text), options);
  } catch (const AudioError& e) {
    if (!e.is_tts()) throw;
    throw tts_error(e.what());
  }
  // Taken before the encoding below, so the time covers synthesis only.
  const std::uint64_t ms = elapsed_ms(start);
  llm::GeneratedAudio generated;
  generated.media.base64 = codec::base64_encode(std::span<const std::uint8_t>(audio.bytes));
  generated.media.media_type = media_type(audio.format);
  // Counts the raw bytes, not the base64 text: 3000 bytes of audio become 4000 characters but are
  // reported as 3000.
  generated.media.file_size = audio.bytes.size();
  generated.media.metadata = codec::Json(codec::Json::Object{});
  generated.duration_seconds = audio.duration_seconds;
  generated.sample_rate = audio.sample_rate;
  // The result holds the count in 8 bits, where 256 would wrap to 0; counts of 256 and above are
  // reported as 1, and 2 stays 2.
  generated.channels = static_cast<std::uint8_t>(audio.channels < 256 ? audio.channels : 1);
  llm::AudioResult result;
  result.audio.push_back(std::move(generated));
  // The total has no empty state, so an unknown duration counts as 0 here while `duration_seconds`
  // on the audio itself stays unset.
  result.audio_seconds = audio.duration_seconds ? static_cast<double>(*audio.duration_seconds) : 0.0;
  result.timing.execution_ms = ms;
  result.timing.total_ms = ms;
  co_return result;
}

}  // namespace ploven::audio
