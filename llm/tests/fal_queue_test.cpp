// The pure half of fal's queue protocol: replies, URLs, the reply check and the poll's state machine.
#include <gtest/gtest.h>

#include <functional>

#include "llm/providers/fal/fal_queue.h"
#include "llm/tests/support/service_error.h"
#include "llm/tests/support/trace_capture.h"

namespace ploven::llm::providers {
namespace {

using testing::error_of;
using codec::Json;
using Clock = FalPollState::Clock;
using std::chrono::milliseconds;

// Gives the compact JSON text of a value, so that one comparison covers a whole object. Members
// come out in alphabetical order whatever order they were read in, and the expected texts have to
// follow that.
std::string text(const Json& value) { return codec::to_json_string(value); }

TEST(FalQueueReplies, SubmitAndStatusReplies) {
  auto submit = read_fal_submit_reply(R"({"request_id": "r1", "status_url": "https://q/s", "extra": 1})");
  EXPECT_EQ(submit.request_id, "r1");
  EXPECT_EQ(submit.status_url, "https://q/s");
  EXPECT_FALSE(submit.response_url);
  auto missing = error_of([] { read_fal_submit_reply(R"({"status_url": "x"})"); });
  EXPECT_EQ(missing.kind(), ServiceErrorKind::Serialization);
  // A field can be called missing only once the object has ended, so column 19 is the closing
  // brace of the 19-character text.
  EXPECT_STREQ(missing.what(), "serialization error: missing field `request_id` at line 1 column 19");

  auto status = read_fal_status_reply(
      R"({"status": "COMPLETED", "queue_position": 0, "metrics": {"inference_time": 2.5, "x": 1}, "logs": []})");
  // Absent members are written as null, while "logs" and the unknown "x" inside "metrics" do not
  // survive the reading.
  EXPECT_EQ(text(fal_status_json(status)),
            R"({"error":null,"metrics":{"inference_time":2.5},"queue_position":0,"response_url":null,"status":"COMPLETED"})");
  // An empty metrics object stays an object with a null member; it does not collapse to null.
  EXPECT_EQ(text(fal_status_json(read_fal_status_reply(R"({"status": "IN_QUEUE", "metrics": {}})"))),
            R"({"error":null,"metrics":{"inference_time":null},"queue_position":null,"response_url":null,"status":"IN_QUEUE"})");
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test
  // that leaves the line and column open.
  EXPECT_EQ(std::string(error_of([] { read_fal_status_reply("{}"); }).what()).rfind(
                "serialization error: missing field `status`", 0),
            0u);
  // A find result equal to the prefix's length means that "invalid value" follows the prefix
  // directly. The negative queue_position causes it.
  EXPECT_EQ(std::string(error_of([] { read_fal_status_reply(R"({"status": "X", "queue_position": -1})"); }).what())
                .find("invalid value"),
            std::string("serialization error: ").size());

  // A result may be any JSON value, here an array, and whitespace around it is accepted.
  EXPECT_EQ(text(read_fal_result_body(" [1, \"a\"]\n")), R"([1,"a"])");
  EXPECT_STREQ(error_of([] { read_fal_result_body("{} x"); }).what(),
               "serialization error: trailing characters at line 1 column 4");
}

TEST(FalQueueReplies, ReplyCheck) {
  const std::vector<HeaderPair> headers = {{"Retry-After", "3"}, {"x-fal-request-id", "req-9"}};
  EXPECT_NO_THROW(fal_check_reply("u", 204, headers, ""));
  auto auth = error_of([&] { fal_check_reply("u", 401, headers, "{}"); });
  EXPECT_STREQ(auth.what(), "authentication failed: authentication failed");
  // Retry-After counts seconds and the error holds milliseconds, so "3" becomes 3000.
  auto limited = error_of([&] { fal_check_reply("u", 429, headers, ""); });
  EXPECT_EQ(limited.kind(), ServiceErrorKind::RateLimited);
  EXPECT_EQ(limited.retry_after_ms(), 3000u);
  auto other = error_of([&] { fal_check_reply("https://q/m", 500, headers, R"({"detail": "down"})"); });
  // This has to be an ASSERT: the lines below dereference provider_http_error(), which belongs to
  // this kind of error.
  ASSERT_EQ(other.kind(), ServiceErrorKind::ProviderHttp);
  EXPECT_EQ(other.provider_http_error()->provider, "fal");
  EXPECT_EQ(other.provider_http_error()->endpoint, "https://q/m");
  EXPECT_EQ(other.provider_http_error()->request_id, "req-9");
  EXPECT_EQ(other.provider_http_error()->detail, "down");
}

TEST(FalQueueUrls, PathsAreBuiltSafely) {
  // The request id must stay one path segment. Its slashes and question mark are encoded, so the
  // ".." inside it cannot act as a step up the path.
  auto urls = fal_job_urls("https://queue.example", "fal-ai/flux/dev", "a/../b?c");
  EXPECT_EQ(urls.status, "https://queue.example/fal-ai/flux/dev/requests/a%2F..%2Fb%3Fc/status");
  EXPECT_EQ(urls.result, "https://queue.example/fal-ai/flux/dev/requests/a%2F..%2Fb%3Fc");
  EXPECT_EQ(urls.cancel, "https://queue.example/fal-ai/flux/dev/requests/a%2F..%2Fb%3Fc/cancel");
  EXPECT_EQ(fal_model_path("fal-ai/kling-video/v2.1/pro/image-to-video"), "fal-ai/kling-video/v2.1/pro/image-to-video");
  // Slashes separate segments and are kept; other reserved characters are encoded. The "%" of
  // "%2e" becomes "%25", so text that looks encoded already is not decoded into a dot later.
  EXPECT_EQ(fal_model_path("m x/a?b#c/%2e"), "m%20x/a%3Fb%23c/%252e");
  // Percent-encoding leaves dots as they are, so a ".." segment can't be neutralised that way and
  // is refused wherever it stands in the path.
  for (const char* bad : {"..", "fal-ai/../admin", "a/..", "../x"}) {
    auto error = error_of([&] { fal_model_path(bad); });
    EXPECT_EQ(error.kind(), ServiceErrorKind::Validation) << bad;
  }
  // Two dots inside a longer segment are ordinary characters; the refusal is for a segment that
  // equals "..".
  EXPECT_NO_THROW(fal_model_path("a/..b/c.."));
  // The hook's own "&" and "=" are encoded. Left bare, "&b=2" would read as a second parameter of
  // the submit URL.
  EXPECT_EQ(fal_submit_url("http://q", "m", std::string("https://hook/x?a=1&b=2")),
            "http://q/m?fal_webhook=https%3A%2F%2Fhook%2Fx%3Fa%3D1%26b%3D2");
  EXPECT_EQ(fal_submit_url("http://q", "m", std::nullopt), "http://q/m");
}

TEST(FalQueueUrls, ReplyUrlsAreTrustedOnlyOnTheQueueOrigin) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://queue.fal.run", "https://QUEUE.fal.run:443/x/y", true},
      {"http://127.0.0.1:8080/base", "http://127.0.0.1:8080/other?q", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8081/", false},
      {"https://queue.fal.run", "http://queue.fal.run/", false},
      {"https://queue.fal.run", "https://queue.fal.run.evil.com/", false},
      {"https://queue.fal.run", "https://user@queue.fal.run/", false},
      {"https://queue.fal.run", "https://evil.com\\@queue.fal.run/", false},
      {"https://queue.fal.run", "not a url", false},
      {"http://[::1]:80", "http://[::1]/", true},
  };
  // Scheme, host and port must agree. Host case is ignored and a default port equals an absent one
  // (443 for https, 80 for http), while user info before the host or text that is no URL gives
  // false.
  for (const auto& c : cases) EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " " << c.b;
  EXPECT_EQ(fal_trusted_url("https://q", std::string("https://q/s"), "built"), "https://q/s");
  // A reply URL on another origin is replaced by the URL built locally, just as an absent one is;
  // it raises no error.
  EXPECT_EQ(fal_trusted_url("https://q", std::string("https://other/s"), "built"), "built");
  EXPECT_EQ(fal_trusted_url("https://q", std::nullopt, "built"), "built");
}

FalStatusResponse status(std::string text, std::optional<std::string> error = std::nullopt,
                         std::optional<double> inference = std::nullopt) {
  FalStatusResponse out;
  out.status = std::move(text);
  out.error = std::move(error);
  if (inference) out.metrics = FalMetrics{inference};
  return out;
}

TEST(FalPoll, StateMachine) {
  // Starting an hour past the clock's epoch exposes a time measured from the epoch instead of from
  // start: it would be an hour too long.
  const auto start = Clock::time_point{} + std::chrono::hours(1);
  // in queue -> in progress -> completed
  FalPollState poll("m/x", "r1", 5, start);
  for (const char* s : {"IN_QUEUE", "IN_PROGRESS", "IN_PROGRESS"}) {
    ASSERT_FALSE(poll.exhausted());
    poll.count_read();
    // The fourth character tells the two words apart: 'Q' in "IN_QUEUE" gives 100 ms, 'P' in
    // "IN_PROGRESS" gives 400 ms.
    EXPECT_EQ(poll.on_status(status(s), start + milliseconds(s[3] == 'Q' ? 100 : 400)), FalPollState::Step::Continue);
  }
  poll.count_read();
  EXPECT_EQ(poll.on_status(status("COMPLETED"), start + milliseconds(1000)), FalPollState::Step::Completed);
  // The fields are queue, execution and total time. Progress was first seen at 400 ms and
  // completion at 1000 ms, so execution is 1000 - 400 = 600.
  EXPECT_EQ(poll.timing(), (RequestTiming{400, 600, 1000}));
  EXPECT_EQ(poll.status_json().as_object().find("status")->as_string(), "COMPLETED");

  // Unknown texts (any case) are logged and polling goes on until the bound.
  FalPollState unknown("m", "r2", 2, start);
  for (const char* s : {"FAILED", "completed"}) {
    poll.count_read();
    unknown.count_read();
    EXPECT_EQ(unknown.on_status(status(s), start), FalPollState::Step::Continue);
  }
  // The bound counts reads, not time: two count_read() calls use up a bound of 2. The error then
  // quotes the last status text exactly as received.
  EXPECT_TRUE(unknown.exhausted());
  EXPECT_STREQ(unknown.timeout_error(start + milliseconds(2500)).what(),
               "fal error: poll timeout after 2 iterations (2500ms), last seen status: completed, model: m, request_id: r2");
  int warns = 0;
  for (const auto& event : llm::testing::trace_capture().events()) {
    if (event.level == tracing::Level::Warn) {
      ++warns;
      EXPECT_EQ(event.message, "fal returned unexpected status");
    }
  }
  // The known statuses of the first poll add no warning, so the two here come from "FAILED" and
  // the lower-case "completed".
  EXPECT_EQ(warns, 2);

  // A bound of zero ends before any read.
  FalPollState none("m", "r3", 0, start);
  EXPECT_TRUE(none.exhausted());
  EXPECT_STREQ(none.timeout_error(start).what(),
               "fal error: poll timeout after 0 iterations (0ms), last seen status: <none received>, model: m, request_id: r3");

  // Completed with an error is the compute error, even with a response URL.
  FalPollState failed("m", "r4", 3, start);
  auto with_url = status("COMPLETED", "out of memory");
  with_url.response_url = "https://q/r";
  failed.count_read();
  try {
    // A failed job is reported by throwing, not by a returned step, so a caller of on_status()
    // needs no separate check for it.
    failed.on_status(with_url, start);
    ADD_FAILURE();
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.kind(), ServiceErrorKind::Compute);
    EXPECT_STREQ(e.what(), "compute error: job failed: out of memory");
  }
}

TEST(FalPoll, Timing) {
  using std::chrono::nanoseconds;
  // Straight from the queue to completed: no queue time, no execution time.
  EXPECT_EQ(fal_job_timing(milliseconds(900), std::nullopt, std::nullopt), (RequestTiming{std::nullopt, std::nullopt, 900}));
  // "inference_time" wins over the measured times; negative and NaN give 0; huge saturates.
  EXPECT_EQ(fal_job_timing(milliseconds(10), milliseconds(4), FalMetrics{2.5}).execution_ms, 2500u);
  EXPECT_EQ(fal_job_timing(milliseconds(10), std::nullopt, FalMetrics{-1.0}).execution_ms, 0u);
  EXPECT_EQ(fal_job_timing(milliseconds(10), std::nullopt, FalMetrics{std::nan("")}).execution_ms, 0u);
  // The result is clamped because converting a double that does not fit the integer type is
  // undefined behaviour in C++.
  EXPECT_EQ(fal_job_timing(milliseconds(10), std::nullopt, FalMetrics{1e300}).execution_ms, UINT64_MAX);
  // Metrics without a time fall back to the measured one: 10 ms in total less the 4 ms before
  // progress leaves 6.
  EXPECT_EQ(fal_job_timing(milliseconds(10), milliseconds(4), FalMetrics{std::nullopt}).execution_ms, 6u);
  // Part milliseconds are cut off, not rounded: 1.999999 ms counts as 1.
  EXPECT_EQ(whole_ms(nanoseconds(1'999'999)), 1u);
}

TEST(FalMergeParameters, ObjectsMergeOtherValuesDoNot) {
  codec::JsonObject body{{"image_size", Json("x")}, {"prompt", Json("p")}};
  // The same body goes through the whole loop, so a change made by one of these values would also
  // show up in the rounds after it.
  for (const char* none : {"null", "{}", "[1]", "\"s\"", "3"}) {
    fal_merge_parameters(body, codec::parse_json(none));
    EXPECT_EQ(text(Json(body)), R"({"image_size":"x","prompt":"p"})") << none;
  }
  // The merge is one level deep: "prompt" is replaced as a whole, "seed" is added and "image_size"
  // stays.
  fal_merge_parameters(body, codec::parse_json(R"({"prompt": {"a": 1}, "seed": 4})"));
  EXPECT_EQ(text(Json(body)), R"({"image_size":"x","prompt":{"a":1},"seed":4})");
}

}  // namespace
}  // namespace ploven::llm::providers
