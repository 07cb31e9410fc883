/*
 * Runs raw compute jobs on fal's queue and offers them behind the generic job and transcription
 * interfaces. Submitting yields a handle, and later status, wait and cancel calls address the job
 * by the handle's model and id alone, so the provider keeps no record of its jobs. The run path
 * submits and waits in one coroutine, which lets it use the URLs named in the submit reply. Both
 * factories wrap the same adapter, which forwards to a shared provider.
 */
#include "llm/providers/fal/fal_provider.h"

#include "platform/codec/time.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm::providers {
namespace {

using codec::Json;
using tracing::Level;

JobHandle handle_of(const FalQueueSubmitResponse& reply, std::string model) {
  // The time is read from the local clock once the reply is in; it is not a time reported by fal.
  return JobHandle{reply.request_id, "fal", std::move(model), codec::UtcTime::now()};
}

ComputeResult compute_result(std::optional<JobHandle> job, FalQueueResult result) {
  ComputeResult out;
  out.job = std::move(job);
  out.output = std::move(result.output);
  out.timing = result.timing;
  // The final queue status becomes the result's metadata. The cost keeps its default, since
  // nothing is copied into it here.
  out.metadata = std::move(result.status);
  return out;
}

}  // namespace

// ---- compute jobs ----

rt::Task<JobHandle> FalProvider::submit(ComputeRequest request) const {
  FalQueueSubmitResponse reply = co_await fal_submit(queue_, request.model, std::move(request.input), request.webhook);
  PLOVEN_EVENT(Level::Debug, kFalTarget, "fal compute job submitted", {"request_id", reply.request_id},
               {"model", request.model});
  co_return handle_of(reply, std::move(request.model));
}

rt::Task<JobStatus> FalProvider::status(JobHandle job) const {
  FalStatusResponse reply = co_await fal_status(queue_, job.model, job.id);
  if (reply.status == "IN_QUEUE") co_return JobStatus{JobStatus::Kind::Queued, {}};
  if (reply.status == "IN_PROGRESS") co_return JobStatus{JobStatus::Kind::Running, {}};
  if (reply.status == "COMPLETED") {
    // A failed job also reports COMPLETED, so the error decides: COMPLETED with error "oom" gives
    // Failed carrying "oom", and without an error it gives Completed.
    if (reply.error) co_return JobStatus{JobStatus::Kind::Failed, *reply.error};
    co_return JobStatus{JobStatus::Kind::Completed, {}};
  }
  // An unknown status counts as unfinished, so a caller that loops on the status keeps asking
  // instead of taking the job as done or failed.
  PLOVEN_EVENT(Level::Warn, kFalTarget, "unknown fal queue status, treated as Queued", {"status", reply.status});
  co_return JobStatus{JobStatus::Kind::Queued, {}};
}

rt::Task<ComputeResult> FalProvider::await_completion(JobHandle job) const {
  // A handle stores no reply URLs, hence the two empty arguments. Model and id are copied because
  // the whole handle moves into the result afterwards. At the default interval of 1 s, 300 reads
  // mean about 300 s of sleeping before the bound is reached.
  FalQueueResult result =
      co_await fal_poll(queue_, job.model, job.id, std::nullopt, std::nullopt, poll_interval(), kFalComputeMaxPolls);
  co_return compute_result(std::move(job), std::move(result));
}

rt::Task<void> FalProvider::cancel(JobHandle job) const {
  const std::string url = fal_job_urls(queue_->queue_base_url, job.model, job.id).cancel;
  http::HttpRequest request{http::HttpMethod::Put, url};
  request.headers.push_back(fal_key_header(*queue_));
  http::HttpResponse response = co_await queue_->http->send(std::move(request));
  if (response.status >= 200 && response.status <= 299) {
    PLOVEN_EVENT(Level::Debug, kFalTarget, "fal job cancellation requested", {"request_id", job.id});
    co_return;
  }
  // A job that finished first leaves nothing to cancel, so 400 returns normally like 2xx; a 404,
  // for example, throws.
  if (response.status == 400) {
    PLOVEN_EVENT(Level::Debug, kFalTarget, "fal job already completed; cancel is a no-op", {"request_id", job.id});
    co_return;
  }
  throw provider_http_error("fal", url, response.status, response.headers, response.body);
}

rt::Task<ComputeResult> FalProvider::fal_run(ComputeRequest request, std::uint32_t max_polls) const {
  FalQueueSubmitResponse reply = co_await fal_submit(queue_, request.model, std::move(request.input), request.webhook);
  PLOVEN_EVENT(Level::Debug, kFalTarget, "fal compute job submitted via run", {"request_id", reply.request_id},
               {"model", request.model});
  // The handle copies the model because the poll below takes the original by move.
  JobHandle job = handle_of(reply, request.model);
  FalQueueResult result = co_await fal_poll(queue_, std::move(request.model), reply.request_id,
                                            std::move(reply.status_url), std::move(reply.response_url),
                                            poll_interval(), max_polls);
  co_return compute_result(std::move(job), std::move(result));
}

namespace {

// The job interface and the transcription interface over one provider: a fal provider stands wherever a
// generic transcriber is expected.
class FalCompute final : public Transcription {
 public:
  explicit FalCompute(FalProviderPtr fal) : fal_(std::move(fal)) {}
  std::string provider_id() const override { return "fal"; }
  // The forwarders are plain functions that return the provider's own task. That task works on the
  // provider object, so an owner, this adapter or another, has to outlive it.
  rt::Task<JobHandle> submit(ComputeRequest request) override { return fal_->submit(std::move(request)); }
  rt::Task<JobStatus> status(JobHandle job) override { return fal_->status(std::move(job)); }
  rt::Task<ComputeResult> await_completion(JobHandle job) override { return fal_->await_completion(std::move(job)); }
  rt::Task<void> cancel(JobHandle job) override { return fal_->cancel(std::move(job)); }
  rt::Task<ComputeResult> run(ComputeRequest request) override { return fal_->run(std::move(request)); }
  rt::Task<TranscriptionResult> transcribe(TranscriptionRequest request) override {
    return fal_->transcribe(std::move(request));
  }

 private:
  FalProviderPtr fal_;
};

}  // namespace

std::shared_ptr<ComputeProvider> fal_compute_provider(FalProviderPtr fal) {
  return std::make_shared<FalCompute>(std::move(fal));
}

std::shared_ptr<Transcription> fal_transcription_provider(FalProviderPtr fal) {
  return std::make_shared<FalCompute>(std::move(fal));
}

}  // namespace ploven::llm::providers
