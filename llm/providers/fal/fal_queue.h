#pragma once
// The client side of fal's queue protocol as pure pieces: the submit and status replies, the URLs of a
// job (model paths checked, ids percent-encoded, reply URLs trusted with the key only on the queue's own
// origin), the reply check, the bounded poll's state machine with its timing, and the merge of extra
// parameters into an input body. The transport (fal_provider.h) drives them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "llm/providers/hosted/http_errors.h"
#include "platform/error/error.h"
#include "llm/types/response.h"
#include "platform/codec/json.h"

namespace ploven::llm::providers {

/// The reply of a submit; unknown keys are ignored.
struct FalQueueSubmitResponse {
  std::string request_id;
  std::optional<std::string> response_url;
  std::optional<std::string> status_url;
  std::optional<std::string> cancel_url;
  friend bool operator==(const FalQueueSubmitResponse&, const FalQueueSubmitResponse&) = default;
};

struct FalMetrics {
  std::optional<double> inference_time;
  friend bool operator==(const FalMetrics&, const FalMetrics&) = default;
};

/// The reply of a status read; unknown keys are ignored.
struct FalStatusResponse {
  std::string status;
  std::optional<std::uint32_t> queue_position;
  std::optional<std::string> response_url;
  std::optional<FalMetrics> metrics;
  std::optional<std::string> error;
  friend bool operator==(const FalStatusResponse&, const FalStatusResponse&) = default;
};

/// What a finished poll hands back: the result JSON, the last status reply as JSON, and the timing.
struct FalQueueResult {
  codec::Json output;
  codec::Json status;
  RequestTiming timing;
};

/// Reads a 2xx body. Throws ServiceError::Serialization carrying the reader's message and position.
FalQueueSubmitResponse read_fal_submit_reply(std::string_view body);
FalStatusResponse read_fal_status_reply(std::string_view body);
/// Any JSON value, whitespace around it allowed.
codec::Json read_fal_result_body(std::string_view body);

/// The status reply written back: "error", "metrics" ({"inference_time": number or null} or null),
/// "queue_position", "response_url" and "status", absent members as null.
codec::Json fal_status_json(const FalStatusResponse& status);

/// The reply check of every queue request: 2xx passes; 401 is the authentication error "authentication
/// failed"; 429 the rate-limit error with the header delay; anything else the provider HTTP error of
/// "fal" at `url`.
void fal_check_reply(std::string_view url, std::uint16_t status, HeaderSpan headers, std::string_view body);

// ---- URLs ----

/// A model path as it goes into a URL: its "/" separators kept, every segment percent-encoded. Throws
/// ServiceError::Validation for a ".." segment, which would move the request to another API path.
std::string fal_model_path(std::string_view model);
/// One URL path segment (ids): everything but the unreserved characters percent-encoded, "/" included.
std::string percent_encode_segment(std::string_view text);
/// A query value: everything but the unreserved characters percent-encoded.
std::string percent_encode_query(std::string_view text);

/// Whether two absolute URLs share scheme, host and port (default ports filled in; letter case of scheme
/// and host ignored). A URL that does not parse, or that carries user information, shares no origin.
bool same_origin(std::string_view a, std::string_view b);

/// The URLs of one job below a queue base URL.
struct FalJobUrls {
  std::string status;
  std::string result;
  std::string cancel;
};
/// "{base}/{model}/requests/{id}/status", "{base}/{model}/requests/{id}" and ".../cancel".
FalJobUrls fal_job_urls(std::string_view queue_base_url, std::string_view model, std::string_view request_id);
/// "{base}/{model}", with "?fal_webhook={webhook}" when a webhook is given.
std::string fal_submit_url(std::string_view queue_base_url, std::string_view model,
                           const std::optional<std::string>& webhook);
/// A URL taken from a reply, when it lies on the queue base's origin; else `built`.
std::string fal_trusted_url(std::string_view queue_base_url, const std::optional<std::string>& from_reply,
                            std::string built);

// ---- polling ----

/// The counters of one bounded poll: reads made, the last status seen, the instants that give the
/// timing. Not thread-safe; lives inside one poll.
class FalPollState {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Step : std::uint8_t { Continue, Completed };

  FalPollState(std::string model, std::string request_id, std::uint32_t max_polls, Clock::time_point start);

  /// Whether the bound is reached; then `timeout_error` ends the poll.
  bool exhausted() const noexcept { return polls_ >= max_polls_; }
  ServiceError timeout_error(Clock::time_point now) const;
  /// Counts one read (before its sleep).
  void count_read() noexcept { ++polls_; }
  /// Handles one status reply. Completed: `timing` and `status_json` hold the outcome. A completed job
  /// with an error throws the compute error carrying it; unknown statuses are logged and polling goes on.
  Step on_status(const FalStatusResponse& reply, Clock::time_point now);

  std::uint32_t polls() const noexcept { return polls_; }
  const RequestTiming& timing() const noexcept { return timing_; }
  codec::Json& status_json() noexcept { return status_json_; }

 private:
  std::string model_;
  std::string request_id_;
  std::uint32_t max_polls_;
  std::uint32_t polls_ = 0;
  Clock::time_point start_;
  std::optional<Clock::time_point> first_in_progress_;
  std::optional<std::string> last_status_;
  RequestTiming timing_;
  codec::Json status_json_;
};

/// Whole milliseconds of a duration (negative gives 0), saturating.
std::uint64_t whole_ms(std::chrono::nanoseconds duration) noexcept;
/// The timing of a completed job: total from the start, queue until the first IN_PROGRESS, execution
/// from "inference_time" when given, else total minus queue.
RequestTiming fal_job_timing(std::chrono::nanoseconds total, std::optional<std::chrono::nanoseconds> queue,
                             const std::optional<FalMetrics>& metrics);

/// Copies each member of a `parameters` object into `body`, replacing what is there; any other value
/// (null, an empty object, a list, a text, a number) changes nothing.
void fal_merge_parameters(codec::JsonObject& body, const codec::Json& parameters);

}  // namespace ploven::llm::providers
