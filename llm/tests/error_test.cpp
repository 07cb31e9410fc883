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

TEST(PlovenError, DisplayTexts) {
  const struct {
    PlovenError error;
    PlovenErrorKind kind;
    const char* text;
  } cases[] = {
      {PlovenError::auth("no key"), PlovenErrorKind::Auth, "authentication failed: no key"},
      {PlovenError::rate_limited(), PlovenErrorKind::RateLimited, "rate limited"},
      {PlovenError::rate_limited(1500), PlovenErrorKind::RateLimited, "rate limited: retry after 1500ms"},
      {PlovenError::timeout(30000), PlovenErrorKind::Timeout, "timed out after 30000ms"},
      {PlovenError::provider("anthropic", "overloaded", 529), PlovenErrorKind::Provider, "anthropic error: overloaded"},
      {PlovenError::provider_http(http_error(503, "", "D", "R")), PlovenErrorKind::ProviderHttp,
       "openai HTTP 503 at https://api.example/v1/chat: D (request-id=R)"},
      {PlovenError::provider_http(http_error(400)), PlovenErrorKind::ProviderHttp,
       "openai HTTP 400 at https://api.example/v1/chat: "},
      {PlovenError::validation("bad", "hidden"), PlovenErrorKind::Validation, "invalid input: bad"},
      {PlovenError::content_policy("refused"), PlovenErrorKind::ContentPolicy, "content policy violation: refused"},
      {PlovenError::unsupported("video"), PlovenErrorKind::Unsupported, "unsupported: video"},
      {PlovenError::serialization("eof"), PlovenErrorKind::Serialization, "serialization error: eof"},
      {PlovenError::request("all retry attempts exhausted"), PlovenErrorKind::Request,
       "request failed: all retry attempts exhausted"},
      {PlovenError::completion(CompletionErrorKind::no_content()), PlovenErrorKind::Completion,
       "completion error: model returned no content"},
      {PlovenError::completion(CompletionErrorKind::model_not_found("gpt-x")), PlovenErrorKind::Completion,
       "completion error: model not found: gpt-x"},
      {PlovenError::completion(CompletionErrorKind::invalid_response("r")), PlovenErrorKind::Completion,
       "completion error: invalid response: r"},
      {PlovenError::completion(CompletionErrorKind::stream("s")), PlovenErrorKind::Completion,
       "completion error: stream error: s"},
      {PlovenError::compute(ComputeErrorKind::job_failed("gpu", "hidden", true)), PlovenErrorKind::Compute,
       "compute error: job failed: gpu"},
      {PlovenError::compute(ComputeErrorKind::cancelled()), PlovenErrorKind::Compute, "compute error: job cancelled"},
      {PlovenError::compute(ComputeErrorKind::quota_exceeded("q")), PlovenErrorKind::Compute,
       "compute error: quota exceeded: q"},
      {PlovenError::media(MediaErrorKind::invalid("png", "hidden")), PlovenErrorKind::Media,
       "media error: invalid media: png"},
      {PlovenError::media(MediaErrorKind::too_large(20, 10)), PlovenErrorKind::Media,
       "media error: media too large: 20 bytes (max 10)"},
      {PlovenError::tool("t", "hidden"), PlovenErrorKind::Tool, "tool error: t"},
      {PlovenError::caller("hook: boom"), PlovenErrorKind::Caller, "caller error: hook: boom"},
      {PlovenError::caller("boom", "before_request"), PlovenErrorKind::Caller, "caller error in `before_request`: boom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_STREQ(c.error.what(), c.text);
  }
}

TEST(PlovenError, BodyTailCutsCharactersNotBytes) {
  // 250 characters, each two bytes: the tail holds 200 of them, 400 bytes, never half a character.
  std::string body;
  for (int i = 0; i < 250; ++i) body += "\u00e9";
  EXPECT_EQ(PlovenError::body_tail(body, std::nullopt, std::nullopt), body.substr(0, 400));
  EXPECT_EQ(PlovenError::body_tail("short", std::nullopt, "r1"), "short (request-id=r1)");
  EXPECT_EQ(PlovenError::body_tail(body, "detail wins", std::nullopt), "detail wins");
  EXPECT_EQ(PlovenError::body_tail("", std::nullopt, std::nullopt), "");

  const std::string ascii(250, 'x');
  const PlovenError error = PlovenError::provider_http(http_error(500, ascii));
  EXPECT_EQ(std::string(error.what()), "openai HTTP 500 at https://api.example/v1/chat: " + std::string(200, 'x'));
}

TEST(PlovenError, RetryRule) {
  const struct {
    PlovenError error;
    bool retryable;
  } cases[] = {
      {PlovenError::rate_limited(), true},
      {PlovenError::timeout(1), true},
      {PlovenError::request("io"), true},
      {PlovenError::provider("p", "m"), true},
      {PlovenError::provider("p", "m", 502), true},
      {PlovenError::provider("p", "m", 500), true},
      {PlovenError::provider("p", "m", 404), false},
      {PlovenError::provider_http(http_error(429)), true},
      {PlovenError::provider_http(http_error(500)), true},
      {PlovenError::provider_http(http_error(503)), true},
      {PlovenError::provider_http(http_error(400)), false},
      {PlovenError::provider_http(http_error(401)), false},
      {PlovenError::provider_http(http_error(499)), false},
      {PlovenError::compute(ComputeErrorKind::job_failed("m", std::nullopt, true)), true},
      {PlovenError::compute(ComputeErrorKind::job_failed("m", std::nullopt, false)), false},
      {PlovenError::compute(ComputeErrorKind::cancelled()), false},
      {PlovenError::compute(ComputeErrorKind::quota_exceeded("q")), false},
      {PlovenError::auth("a"), false},
      {PlovenError::validation("v"), false},
      {PlovenError::content_policy("c"), false},
      {PlovenError::unsupported("u"), false},
      {PlovenError::serialization("s"), false},
      {PlovenError::completion(CompletionErrorKind::no_content()), false},
      {PlovenError::media(MediaErrorKind::too_large(2, 1)), false},
      {PlovenError::tool("t"), false},
      {PlovenError::caller("c"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.is_retryable(), c.retryable) << c.error.what();
}

TEST(PlovenError, RequestedDelay) {
  ProviderHttpError http = http_error(429);
  http.retry_after_ms = 2000;
  EXPECT_EQ(PlovenError::provider_http(http).retry_after_ms(), 2000u);
  EXPECT_EQ(PlovenError::rate_limited(1500).retry_after_ms(), 1500u);
  EXPECT_EQ(PlovenError::rate_limited().retry_after_ms(), std::nullopt);
  EXPECT_EQ(PlovenError::timeout(5).retry_after_ms(), std::nullopt);
}

TEST(PlovenError, CopiesAndCausesTravel) {
  const auto cause = std::make_exception_ptr(std::runtime_error("from python"));
  const PlovenError original = PlovenError::caller("cb: from python", std::nullopt, cause);
  PlovenError copy = original;
  EXPECT_STREQ(copy.what(), original.what());
  EXPECT_EQ(copy.get_if<model_error::Caller>()->source, cause);

  // Thrown and caught as the engine's root error, the variant and payload survive.
  try {
    throw PlovenError::provider_http(http_error(418, "teapot"));
  } catch (const Error& e) {
    const auto* model = dynamic_cast<const PlovenError*>(&e);
    ASSERT_NE(model, nullptr);
    ASSERT_NE(model->provider_http_error(), nullptr);
    EXPECT_EQ(model->provider_http_error()->status, 418);
    EXPECT_EQ(model->provider_http_error()->raw_body, "teapot");
  }
  EXPECT_EQ(PlovenError::auth("x").provider_http_error(), nullptr);
}

}  // namespace
}  // namespace ploven::llm
