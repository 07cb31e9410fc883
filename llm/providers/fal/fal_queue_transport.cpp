#include "llm/providers/fal/fal_provider.h"

#include "platform/runtime/time.h"

namespace ploven::llm::providers {
namespace {

using codec::Json;
using Clock = std::chrono::steady_clock;

/// Sends and checks one queue request; the 2xx body.
rt::Task<std::string> queue_send(const FalQueueClient& client, http::HttpRequest request) {
  request.headers.push_back(fal_key_header(client));
  std::string url = request.url;
  http::HttpResponse response = co_await client.http->send(std::move(request));
  fal_check_reply(url, response.status, response.headers, response.body);
  co_return std::move(response.body);
}

rt::Task<FalStatusResponse> read_status(const FalQueueClient& client, std::string url) {
  http::HttpRequest request{http::HttpMethod::Get, std::move(url)};
  std::string body = co_await queue_send(client, std::move(request));
  co_return read_fal_status_reply(body);
}

}  // namespace

// ---- queue ----

rt::Task<FalQueueSubmitResponse> fal_submit(FalQueueClientPtr client, std::string model, Json input,
                                            std::optional<std::string> webhook) {
  std::string body =
      co_await queue_send(*client, fal_json_request(fal_submit_url(client->queue_base_url, model, webhook), input));
  co_return read_fal_submit_reply(body);
}

rt::Task<FalStatusResponse> fal_status(FalQueueClientPtr client, std::string model, std::string request_id) {
  std::string url = fal_job_urls(client->queue_base_url, model, request_id).status;
  co_return co_await read_status(*client, std::move(url));
}

rt::Task<FalQueueResult> fal_poll(FalQueueClientPtr client, std::string model, std::string request_id,
                                  std::optional<std::string> status_url, std::optional<std::string> response_url,
                                  std::chrono::nanoseconds poll_interval, std::uint32_t max_polls) {
  const FalJobUrls built = fal_job_urls(client->queue_base_url, model, request_id);
  const std::string status_at = fal_trusted_url(client->queue_base_url, status_url, built.status);
  const std::string result_at = fal_trusted_url(client->queue_base_url, response_url, built.result);
  FalPollState poll(model, request_id, max_polls, Clock::now());
  while (true) {
    if (poll.exhausted()) throw poll.timeout_error(Clock::now());
    poll.count_read();
    co_await rt::sleep(poll_interval);
    FalStatusResponse reply = co_await read_status(*client, status_at);
    if (poll.on_status(reply, Clock::now()) == FalPollState::Step::Completed) break;
  }
  http::HttpRequest result_request{http::HttpMethod::Get, result_at};
  std::string body = co_await queue_send(*client, std::move(result_request));
  co_return FalQueueResult{read_fal_result_body(body), std::move(poll.status_json()), poll.timing()};
}

rt::Task<FalQueueOutput> fal_queue_run(FalQueueClientPtr client, std::string model, Json input,
                                       std::chrono::nanoseconds poll_interval, std::uint32_t max_polls) {
  FalQueueSubmitResponse submitted = co_await fal_submit(client, model, std::move(input), std::nullopt);
  FalQueueResult result = co_await fal_poll(client, std::move(model), std::move(submitted.request_id),
                                            std::move(submitted.status_url), std::move(submitted.response_url),
                                            poll_interval, max_polls);
  co_return FalQueueOutput{std::move(result.output), result.timing};
}

}  // namespace ploven::llm::providers
