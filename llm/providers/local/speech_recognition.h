#pragma once
// The speech-recognition compatibility provider: a local recognizer (whisper.cpp, behind the local
// backends' speech-recognition bridge) offered through the `Transcription` interface. The recognizer
// works synchronously and keeps no job queue, so the four job operations always refuse, and `run` fails
// with the refusal of `submit`; `transcribe` is the recognizer's, which takes local audio only.

#include <memory>
#include <string>

#include "llm/types/compute.h"

namespace ploven::llm {

/// What the compatibility provider delegates to: a local recognizer with one model slot. Thread-safe;
/// failures are thrown as ServiceError.
class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  virtual rt::Task<TranscriptionResult> transcribe(TranscriptionRequest request) = 0;
  /// Loads the model into the slot.
  virtual rt::Task<void> load() = 0;
  /// Empties the slot.
  virtual rt::Task<void> unload() = 0;
  virtual rt::Task<bool> is_loaded() = 0;
};

/// `Transcription` over a shared local recognizer; copies share it. Provider id "ploven-audio-stt".
class WhisperCppProvider final : public Transcription {
 public:
  static constexpr std::string_view kProviderId = "ploven-audio-stt";

  explicit WhisperCppProvider(std::shared_ptr<SpeechRecognizer> recognizer) : recognizer_(std::move(recognizer)) {}

  std::string provider_id() const override { return std::string(kProviderId); }
  /// Unsupported: the recognizer runs synchronously (use `transcribe`).
  rt::Task<JobHandle> submit(ComputeRequest request) override;
  /// Unsupported: there is no job queue.
  rt::Task<JobStatus> status(JobHandle job) override;
  /// Unsupported: there is no job queue.
  rt::Task<ComputeResult> await_completion(JobHandle job) override;
  /// Unsupported: a synchronous transcription cannot be cancelled.
  rt::Task<void> cancel(JobHandle job) override;
  /// The recognizer's result or error, unchanged: it reads local audio only (a file source, or a plain
  /// path in `audio_url`) and refuses remote URLs, other sources and diarization with its own texts.
  rt::Task<TranscriptionResult> transcribe(TranscriptionRequest request) override;

  rt::Task<void> load() { return recognizer_->load(); }
  rt::Task<void> unload() { return recognizer_->unload(); }
  rt::Task<bool> is_loaded() { return recognizer_->is_loaded(); }

 private:
  std::shared_ptr<SpeechRecognizer> recognizer_;
};

}  // namespace ploven::llm
