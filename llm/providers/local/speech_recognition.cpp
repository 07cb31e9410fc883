#include "llm/providers/local/speech_recognition.h"

#include <string_view>
#include <utility>

namespace ploven::llm {

namespace {

constexpr std::string_view kNoJobApi =
    "ploven-audio-stt runs synchronously and does not use the ComputeRequest job API; call "
    "`Transcription::transcribe` directly instead";
constexpr std::string_view kNoQueue = "ploven-audio-stt does not expose a job queue -- transcription is synchronous";
constexpr std::string_view kNoCancel = "ploven-audio-stt transcription is synchronous and cannot be cancelled";

// Whether `text` names a resource by a URL scheme ("https://...") rather than a local path.
bool is_url(std::string_view text) {
  const auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (const char c : text.substr(0, colon)) {
    const bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                             c == '-' || c == '.';
    if (!scheme_char) return false;
  }
  return true;
}

}  // namespace

rt::Task<JobHandle> WhisperCppProvider::submit(ComputeRequest) {
  throw ServiceError::unsupported(std::string(kNoJobApi));
  co_return JobHandle{};
}

rt::Task<JobStatus> WhisperCppProvider::status(const JobHandle&) {
  throw ServiceError::unsupported(std::string(kNoQueue));
  co_return JobStatus{};
}

rt::Task<ComputeResult> WhisperCppProvider::await_completion(JobHandle) {
  throw ServiceError::unsupported(std::string(kNoQueue));
  co_return ComputeResult{};
}

rt::Task<void> WhisperCppProvider::cancel(const JobHandle&) {
  throw ServiceError::unsupported(std::string(kNoCancel));
  co_return;
}

rt::Task<TranscriptionResult> WhisperCppProvider::transcribe(TranscriptionRequest request) {
  if (request.diarize) throw ServiceError::unsupported("ploven-audio-stt does not support speaker diarization");
  if (request.audio_source) {
    if (request.audio_source->kind() != ImageSource::Kind::File) {
      throw ServiceError::unsupported("ploven-audio-stt transcribes local audio files only; the audio source is not a file");
    }
  } else if (request.audio_url.empty()) {
    throw ServiceError::unsupported("ploven-audio-stt needs a local audio file; the request names none");
  } else if (is_url(request.audio_url)) {
    throw ServiceError::unsupported("ploven-audio-stt transcribes local audio files only, not remote URLs");
  }
  co_return co_await recognizer_->transcribe(std::move(request));
}

}  // namespace ploven::llm
