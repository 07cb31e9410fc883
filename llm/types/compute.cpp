/*
 * Builds transcription requests for local files, names job states and chains a job's submission to
 * the wait for its result.
 */
#include "llm/types/compute.h"
#include "llm/types/compute_codec.h"

#include <array>
#include <utility>

namespace ploven::llm {

TranscriptionRequest TranscriptionRequest::from_file(std::string path) {
  TranscriptionRequest request;
  request.audio_source = ImageSource::file(std::move(path));
  // Set explicitly because an unset Json is null, not an empty object.
  request.parameters = codec::Json(codec::JsonObject{});
  return request;
}

std::string_view JobStatus::kind_name() const noexcept {
  // Indexed by the enum value, so the order must follow Kind: Running is 1 and gives "running".
  static constexpr std::array<std::string_view, 5> kNames = {"queued", "running", "completed", "failed", "cancelled"};
  return kNames[static_cast<std::size_t>(kind)];
}

rt::Task<ComputeResult> ComputeProvider::run(ComputeRequest request) {
  JobHandle job = co_await submit(std::move(request));
  co_return co_await await_completion(std::move(job));
}

}  // namespace ploven::llm
