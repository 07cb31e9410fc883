#include "llm/providers/fal/fal_queue.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "platform/codec/record.h"
#include "platform/codec/text.h"
#include "platform/tracing/tracing.h"
#include "llm/providers/fal/fal_endpoints.h"
#include "llm/providers/openai/openai_compat.h"

namespace ploven::llm::providers {

inline const auto& record_spec(std::type_identity<FalQueueSubmitResponse>) {
  using R = FalQueueSubmitResponse;
  static const auto spec = codec::record<R>(
      "struct FalQueueSubmitResponse", codec::field("request_id", &R::request_id),
      codec::field("response_url", &R::response_url), codec::field("status_url", &R::status_url),
      codec::field("cancel_url", &R::cancel_url));
  return spec;
}
inline const auto& record_spec(std::type_identity<FalMetrics>) {
  static const auto spec =
      codec::record<FalMetrics>("struct FalMetrics", codec::field("inference_time", &FalMetrics::inference_time));
  return spec;
}
inline const auto& record_spec(std::type_identity<FalStatusResponse>) {
  using R = FalStatusResponse;
  static const auto spec = codec::record<R>(
      "struct FalStatusResponse", codec::field("status", &R::status),
      codec::field("queue_position", &R::queue_position), codec::field("response_url", &R::response_url),
      codec::field("metrics", &R::metrics), codec::field("error", &R::error));
  return spec;
}

namespace {

using codec::Json;
using codec::JsonObject;

template <class T>
T read_body(std::string_view body) {
  try {
    return codec::read_json_text<T>(body);
  } catch (const codec::JsonError& e) {
    throw ServiceError::serialization(e.what());
  }
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

std::optional<Origin> origin_of(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Origin origin{codec::ascii_lower(url.substr(0, colon)), {}, {}};
  std::string_view rest = url.substr(colon + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  const auto bracket = authority.rfind(']');
  const auto port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
  }
  if (host.empty()) return std::nullopt;
  origin.host = codec::ascii_lower(host);
  if (port.empty()) {
    if (origin.scheme == "https") port = "443";
    else if (origin.scheme == "http") port = "80";
  }
  if (port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (!port.empty()) origin.port = std::to_string(std::stoul(std::string(port)));
  return origin;
}

std::string join(std::string_view base, std::string_view path) {
  std::string url(base);
  url.push_back('/');
  url.append(path);
  return url;
}

}  // namespace

FalQueueSubmitResponse read_fal_submit_reply(std::string_view body) { return read_body<FalQueueSubmitResponse>(body); }
FalStatusResponse read_fal_status_reply(std::string_view body) { return read_body<FalStatusResponse>(body); }

codec::Json read_fal_result_body(std::string_view body) {
  try {
    return codec::parse_json(body);
  } catch (const codec::JsonError& e) {
    throw ServiceError::serialization(e.what());
  }
}

codec::Json fal_status_json(const FalStatusResponse& status) {
  Json metrics;
  if (status.metrics) {
    const auto& time = status.metrics->inference_time;
    metrics = Json(JsonObject{{"inference_time", time && std::isfinite(*time) ? Json(*time) : Json()}});
  }
  return Json(JsonObject{
      {"error", optional_text(status.error)},
      {"metrics", std::move(metrics)},
      {"queue_position", status.queue_position ? Json(std::uint64_t{*status.queue_position}) : Json()},
      {"response_url", optional_text(status.response_url)},
      {"status", Json(status.status)},
  });
}

void fal_check_reply(std::string_view url, std::uint16_t status, HeaderSpan headers, std::string_view body) {
  if (status >= 200 && status <= 299) return;
  if (status == 401) throw ServiceError::auth("authentication failed");
  if (status == 429) throw ServiceError::rate_limited(parse_retry_after(headers));
  throw provider_http_error("fal", url, status, headers, body);
}

std::string fal_model_path(std::string_view model) {
  std::string out;
  out.reserve(model.size());
  std::size_t at = 0;
  while (true) {
    const auto slash = model.find('/', at);
    const std::string_view segment = model.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (segment == "..") {
      throw ServiceError::validation("fal model path may not contain a \"..\" segment: " + std::string(model));
    }
    out.append(percent_encode(segment));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    at = slash + 1;
  }
  return out;
}

std::string percent_encode_segment(std::string_view text) { return percent_encode(text); }
std::string percent_encode_query(std::string_view text) { return percent_encode(text); }

bool same_origin(std::string_view a, std::string_view b) {
  const auto left = origin_of(a);
  const auto right = origin_of(b);
  return left && right && *left == *right;
}

FalJobUrls fal_job_urls(std::string_view queue_base_url, std::string_view model, std::string_view request_id) {
  std::string result = join(queue_base_url, fal_model_path(model));
  result.append("/requests/").append(percent_encode_segment(request_id));
  return {result + "/status", result, result + "/cancel"};
}

std::string fal_submit_url(std::string_view queue_base_url, std::string_view model,
                           const std::optional<std::string>& webhook) {
  std::string url = join(queue_base_url, fal_model_path(model));
  if (webhook) url.append("?fal_webhook=").append(percent_encode_query(*webhook));
  return url;
}

std::string fal_trusted_url(std::string_view queue_base_url, const std::optional<std::string>& from_reply,
                            std::string built) {
  if (from_reply && same_origin(*from_reply, queue_base_url)) return *from_reply;
  return built;
}

std::uint64_t whole_ms(std::chrono::nanoseconds duration) noexcept {
  if (duration.count() <= 0) return 0;
  return static_cast<std::uint64_t>(duration.count()) / 1'000'000;
}

RequestTiming fal_job_timing(std::chrono::nanoseconds total, std::optional<std::chrono::nanoseconds> queue,
                             const std::optional<FalMetrics>& metrics) {
  RequestTiming timing;
  timing.total_ms = whole_ms(total);
  if (queue) timing.queue_ms = whole_ms(*queue);
  if (metrics && metrics->inference_time) {
    const double ms = *metrics->inference_time * 1000.0;
    if (std::isnan(ms) || ms <= 0.0) {
      timing.execution_ms = 0;
    } else if (ms >= 18446744073709551616.0) {
      timing.execution_ms = std::numeric_limits<std::uint64_t>::max();
    } else {
      timing.execution_ms = static_cast<std::uint64_t>(ms);
    }
  } else if (timing.queue_ms) {
    timing.execution_ms = *timing.total_ms >= *timing.queue_ms ? *timing.total_ms - *timing.queue_ms : 0;
  }
  return timing;
}

FalPollState::FalPollState(std::string model, std::string request_id, std::uint32_t max_polls, Clock::time_point start)
    : model_(std::move(model)), request_id_(std::move(request_id)), max_polls_(max_polls), start_(start) {}

ServiceError FalPollState::timeout_error(Clock::time_point now) const {
  return ServiceError::provider(
      "fal", "poll timeout after " + std::to_string(max_polls_) + " iterations (" + std::to_string(whole_ms(now - start_)) +
                 "ms), last seen status: " + last_status_.value_or("<none received>") + ", model: " + model_ +
                 ", request_id: " + request_id_);
}

FalPollState::Step FalPollState::on_status(const FalStatusResponse& reply, Clock::time_point now) {
  last_status_ = reply.status;
  PLOVEN_EVENT(tracing::Level::Debug, kFalTarget, "fal poll", {"model", model_}, {"request_id", request_id_},
               {"status", reply.status}, {"elapsed_ms", whole_ms(now - start_)});
  if (reply.status == "IN_QUEUE") return Step::Continue;
  if (reply.status == "IN_PROGRESS") {
    if (!first_in_progress_) first_in_progress_ = now;
    return Step::Continue;
  }
  if (reply.status != "COMPLETED") {
    PLOVEN_EVENT(tracing::Level::Warn, kFalTarget, "fal returned unexpected status", {"model", model_},
                 {"request_id", request_id_}, {"status", reply.status});
    return Step::Continue;
  }
  if (reply.error) throw ServiceError::compute(ComputeErrorKind::job_failed(cut_raw_body(*reply.error), std::nullopt, false));
  std::optional<std::chrono::nanoseconds> queue;
  if (first_in_progress_) queue = *first_in_progress_ - start_;
  timing_ = fal_job_timing(now - start_, queue, reply.metrics);
  status_json_ = fal_status_json(reply);
  return Step::Completed;
}

void fal_merge_parameters(codec::JsonObject& body, const codec::Json& parameters) {
  if (!parameters.is_object()) return;
  for (const auto& [key, value] : parameters.as_object()) body.insert_or_assign(key, value);
}

}  // namespace ploven::llm::providers
