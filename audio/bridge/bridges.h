#pragma once
// The local audio backends behind the model layer: `AudioSttBackend` serves the model layer's
// transcription (the whisper.cpp compatibility provider delegates to it), `AudioTtsBackend` its
// text-to-speech. Both turn backend errors into ServiceError provider errors, named "ploven-audio-stt"
// and "ploven-audio-tts".

#include <memory>

#include "audio/backend.h"
#include "audio/stt/stt.h"
#include "llm/providers/local/speech_recognition.h"
#include "llm/types/compute.h"

namespace ploven::audio {

class AudioSttBackend final : public llm::SpeechRecognizer {
 public:
  explicit AudioSttBackend(std::shared_ptr<SttBackend> backend) : backend_(std::move(backend)) {}

  /// Local audio only (a file source, or a path in `audio_url`); refuses diarization, remote URLs and
  /// every other source with ServiceError Unsupported; a backend failure is the provider error with the
  /// recognition error's text.
  rt::Task<llm::TranscriptionResult> transcribe(llm::TranscriptionRequest request) override;
  /// A failure is the provider error "model load failed: <AudioError text>".
  rt::Task<void> load() override;
  rt::Task<void> unload() override;
  rt::Task<bool> is_loaded() override;

  const std::shared_ptr<SttBackend>& backend() const noexcept { return backend_; }

 private:
  std::shared_ptr<SttBackend> backend_;
};

class AudioTtsBackend {
 public:
  explicit AudioTtsBackend(std::shared_ptr<TtsBackend> backend) : backend_(std::move(backend)) {}

  /// Synthesises the request's text with its voice, language, model and speed; the audio comes back
  /// base64-encoded in one GeneratedAudio. Throws ServiceError (provider "ploven-audio-tts").
  rt::Task<llm::AudioResult> text_to_speech(llm::SpeechRequest request);

  const std::shared_ptr<TtsBackend>& backend() const noexcept { return backend_; }

 private:
  std::shared_ptr<TtsBackend> backend_;
};

}  // namespace ploven::audio
