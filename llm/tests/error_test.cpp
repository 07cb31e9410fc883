#include "platform/error/error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ploven::llm {
namespace {

ProviderHttpError http_error(std::uint16_t status, std::string body = "",
                             std::optional<std::string> detail = std::nullopt,
                             std::optional<std::string> request_id = std::nullopt) {
  return ProviderHttpError{"openai", status, "https://api.example/v1/chat", std::move(request_id), std::move(detail),
                           std::move(body), std::nullopt};
}

TEST(ServiceError, DisplayTexts) {
  const struct {
    ServiceError error;
    ServiceErrorKind kind;
    const char* text;
  } cases[] = {
      {ServiceError::auth("no key"), ServiceErrorKind::Auth, "authentication failed: no key"},
      {ServiceError::rate_limited(), ServiceErrorKind::RateLimited, "rate limited"},
      {ServiceError::rate_limited(1500), ServiceErrorKind::RateLimited, "rate limited: retry after 1500ms"},
      {ServiceError::timeout(30000), ServiceErrorKind::Timeout, "timed out after 30000ms"},
      {ServiceError::provider("anthropic", "overloaded", 529), ServiceErrorKind::Provider, "anthropic error: overloaded"},
      {ServiceError::provider_http(http_error(503, "", "D", "R")), ServiceErrorKind::ProviderHttp,
       "openai HTTP 503 at https://api.example/v1/chat: D (request-id=R)"},
      {ServiceError::provider_http(http_error(400)), ServiceErrorKind::ProviderHttp,
       "openai HTTP 400 at https://api.example/v1/chat: "},
      {ServiceError::validation("bad", "hidden"), ServiceErrorKind::Validation, "invalid input: bad"},
      {ServiceError::content_policy("refused"), ServiceErrorKind::ContentPolicy, "content policy violation: refused"},
      {ServiceError::unsupported("video"), ServiceErrorKind::Unsupported, "unsupported: video"},
      {ServiceError::serialization("eof"), ServiceErrorKind::Serialization, "serialization error: eof"},
      {ServiceError::request("all retry attempts exhausted"), ServiceErrorKind::Request,
       "request failed: all retry attempts exhausted"},
      {ServiceError::completion(CompletionErrorKind::no_content()), ServiceErrorKind::Completion,
       "completion error: model returned no content"},
      {ServiceError::completion(CompletionErrorKind::model_not_found("gpt-x")), ServiceErrorKind::Completion,
       "completion error: model not found: gpt-x"},
      {ServiceError::completion(CompletionErrorKind::invalid_response("r")), ServiceErrorKind::Completion,
       "completion error: invalid response: r"},
      {ServiceError::completion(CompletionErrorKind::stream("s")), ServiceErrorKind::Completion,
       "completion error: stream error: s"},
      {ServiceError::compute(ComputeErrorKind::job_failed("gpu", "hidden", true)), ServiceErrorKind::Compute,
       "compute error: job failed: gpu"},
      {ServiceError::compute(ComputeErrorKind::cancelled()), ServiceErrorKind::Compute, "compute error: job cancelled"},
      {ServiceError::compute(ComputeErrorKind::quota_exceeded("q")), ServiceErrorKind::Compute,
       "compute error: quota exceeded: q"},
      {ServiceError::media(MediaErrorKind::invalid("png", "hidden")), ServiceErrorKind::Media,
       "media error: invalid media: png"},
      {ServiceError::media(MediaErrorKind::too_large(20, 10)), ServiceErrorKind::Media,
       "media error: media too large: 20 bytes (max 10)"},
      {ServiceError::tool("t", "hidden"), ServiceErrorKind::Tool, "tool error: t"},
      {ServiceError::caller("hook: boom"), ServiceErrorKind::Caller, "caller error: hook: boom"},
      {ServiceError::caller("boom", "before_request"), ServiceErrorKind::Caller, "caller error in `before_request`: boom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_STREQ(c.error.what(), c.text);
  }
}

TEST(ServiceError, BodyTailCutsCharactersNotBytes) {
  // 250 characters, each two bytes: the tail holds 200 of them, 400 bytes, never half a character.
  std::string body;
  for (int i = 0; i < 250; ++i) body += "\u00e9";
  EXPECT_EQ(ServiceError::body_tail(body, std::nullopt, std::nullopt), body.substr(0, 400));
  EXPECT_EQ(ServiceError::body_tail("short", std::nullopt, "r1"), "short (request-id=r1)");
  EXPECT_EQ(ServiceError::body_tail(body, "detail wins", std::nullopt), "detail wins");
  EXPECT_EQ(ServiceError::body_tail("", std::nullopt, std::nullopt), "");

  const std::string ascii(250, 'x');
  const ServiceError error = ServiceError::provider_http(http_error(500, ascii));
  EXPECT_EQ(std::string(error.what()), "openai HTTP 500 at https://api.example/v1/chat: " + std::string(200, 'x'));
}

TEST(ServiceError, RetryRule) {
  const struct {
    ServiceError error;
    bool retryable;
  } cases[] = {
      {ServiceError::rate_limited(), true},
      {ServiceError::timeout(1), true},
      {ServiceError::request("io"), true},
      {ServiceError::provider("p", "m"), true},
      {ServiceError::provider("p", "m", 502), true},
      {ServiceError::provider("p", "m", 500), true},
      {ServiceError::provider("p", "m", 404), false},
      {ServiceError::provider_http(http_error(429)), true},
      {ServiceError::provider_http(http_error(500)), true},
      {ServiceError::provider_http(http_error(503)), true},
      {ServiceError::provider_http(http_error(400)), false},
      {ServiceError::provider_http(http_error(401)), false},
      {ServiceError::provider_http(http_error(499)), false},
      {ServiceError::compute(ComputeErrorKind::job_failed("m", std::nullopt, true)), true},
      {ServiceError::compute(ComputeErrorKind::job_failed("m", std::nullopt, false)), false},
      {ServiceError::compute(ComputeErrorKind::cancelled()), false},
      {ServiceError::compute(ComputeErrorKind::quota_exceeded("q")), false},
      {ServiceError::auth("a"), false},
      {ServiceError::validation("v"), false},
      {ServiceError::content_policy("c"), false},
      {ServiceError::unsupported("u"), false},
      {ServiceError::serialization("s"), false},
      {ServiceError::completion(CompletionErrorKind::no_content()), false},
      {ServiceError::media(MediaErrorKind::too_large(2, 1)), false},
      {ServiceError::tool("t"), false},
      {ServiceError::caller("c"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.is_retryable(), c.retryable) << c.error.what();
}

TEST(ServiceError, RequestedDelay) {
  ProviderHttpError http = http_error(429);
  http.retry_after_ms = 2000;
  EXPECT_EQ(ServiceError::provider_http(http).retry_after_ms(), 2000u);
  EXPECT_EQ(ServiceError::rate_limited(1500).retry_after_ms(), 1500u);
  EXPECT_EQ(ServiceError::rate_limited().retry_after_ms(), std::nullopt);
  EXPECT_EQ(ServiceError::timeout(5).retry_after_ms(), std::nullopt);
}

TEST(ServiceError, CopiesAndCausesTravel) {
  const auto cause = std::make_exception_ptr(std::runtime_error("from python"));
  const ServiceError original = ServiceError::caller("cb: from python", std::nullopt, cause);
  ServiceError copy = original;
  EXPECT_STREQ(copy.what(), original.what());
  EXPECT_EQ(copy.get_if<service_error::Caller>()->source, cause);

  // Thrown and caught as the engine's root error, the variant and payload survive.
  try {
    throw ServiceError::provider_http(http_error(418, "teapot"));
  } catch (const Error& e) {
    const auto* model = dynamic_cast<const ServiceError*>(&e);
    ASSERT_NE(model, nullptr);
    ASSERT_NE(model->provider_http_error(), nullptr);
    EXPECT_EQ(model->provider_http_error()->status, 418);
    EXPECT_EQ(model->provider_http_error()->raw_body, "teapot");
  }
  EXPECT_EQ(ServiceError::auth("x").provider_http_error(), nullptr);
}

}  // namespace
}  // namespace ploven::llm
