/*
 * Answers the job interface with fixed refusals and passes transcription straight to the shared
 * recognizer. No job state is kept, so the refusals ignore their arguments and never touch the
 * recognizer.
 */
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

}  // namespace

rt::Task<JobHandle> WhisperCppProvider::submit(ComputeRequest) {
  throw ServiceError::unsupported(std::string(kNoJobApi));
  // Never reached, but `co_return` makes this function a coroutine: the throw is captured by the
  // task's promise rather than leaving the body as an ordinary exception. The other refusals rely
  // on the same form.
  co_return JobHandle{};
}

rt::Task<JobStatus> WhisperCppProvider::status(JobHandle) {
  throw ServiceError::unsupported(std::string(kNoQueue));
  co_return JobStatus{};
}

rt::Task<ComputeResult> WhisperCppProvider::await_completion(JobHandle) {
  throw ServiceError::unsupported(std::string(kNoQueue));
  co_return ComputeResult{};
}

rt::Task<void> WhisperCppProvider::cancel(JobHandle) {
  throw ServiceError::unsupported(std::string(kNoCancel));
  co_return;
}

// The request is taken by value, so it lives in this coroutine's frame until it is moved on.
rt::Task<TranscriptionResult> WhisperCppProvider::transcribe(TranscriptionRequest request) {
  // The recognizer checks the request (diarization, remote URLs, sources it cannot read) with its own
  // texts; they reach the caller unchanged.
  co_return co_await recognizer_->transcribe(std::move(request));
}

}  // namespace ploven::llm
