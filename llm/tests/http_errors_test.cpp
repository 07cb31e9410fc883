/*
 * Checks how a failed HTTP reply from a model provider becomes a ServiceError. The first four
 * tests pin the parsing helpers one at a time: the detail taken from a JSON body, the retry delay,
 * the request id and the length cut. The later tests build whole errors from a status, headers and
 * usually a body, then read back both the structured payload and the what() text. Table rows hold
 * an input and its expected result, with nullopt meaning that nothing usable was found.
 */
#include "llm/providers/hosted/http_errors.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "llm/providers/anthropic/anthropic_format.h"
#include "llm/providers/gemini/gemini_format.h"

namespace ploven::llm::providers {
namespace {

using Headers = std::vector<HeaderPair>;

// Checks the kind before reading the payload. Callers keep the error in a named local for as long
// as they use the returned reference.
const ProviderHttpError& payload(const ServiceError& error) {
  EXPECT_EQ(error.kind(), ServiceErrorKind::ProviderHttp);
  return *error.provider_http_error();
}

// The rows fix a precedence: "detail" wins over "message", which wins over "error", itself either
// a string or an object with a string "message". Array bodies are read by position in a different
// order, detail, error, message, so [null, {"message": "e"}, null] gives "e". A repeated known key
// rejects the body, while a repeated unknown key is ignored.
TEST(ProviderHttpErrors, ErrorBodyDetail) {
  const struct {
    const char* body;
    std::optional<std::string> detail;
  } cases[] = {
      {R"({"error": {"message": "bad key", "type": "auth"}})", "bad key"},
      {R"({"error": "quota gone"})", "quota gone"},
      {R"({"message": "m", "detail": "d"})", "d"},
      {R"({"message": "m", "error": {"message": "e"}})", "m"},
      {R"({"error": {"code": 5}})", std::nullopt},
      {R"({"error": {"message": 5}})", std::nullopt},
      {R"({"error": 42})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      // "detail" not a string makes the whole body unreadable, even with a "message" string.
      {R"({"detail": ["x"], "message": "m"})", std::nullopt},
      {R"({"detail": null, "message": "m"})", "m"},
      {R"({"message": "a", "message": "b"})", std::nullopt},
      {R"({"message": "m", "other": 1, "other": 2})", "m"},
      {R"({"message": "m"} trailing)", std::nullopt},
      {"  {\"message\": \"m\"}\n ", "m"},
      {R"(["d", null, "m"])", "d"},
      {R"([null, {"message": "e"}, null])", "e"},
      {R"("just a string")", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error_body(c.body), c.detail) << c.body;
}

// The value is decimal seconds, turned into whole milliseconds by dropping the fraction: 1.0009 s
// is 1000.9 ms and gives 1000. Finite values too large for the result saturate at the uint64
// maximum, but 1e999 does not fit a double and is rejected, as are negatives, surrounding spaces
// and HTTP dates. "-0" passes because it equals zero.
TEST(ProviderHttpErrors, RetryAfter) {
  const struct {
    Headers headers;
    std::optional<std::uint64_t> millis;
  } cases[] = {
      {{{"retry-after", "2"}}, 2000},
      {{{"Retry-After", "0.25"}}, 250},
      {{{"RETRY-AFTER", "2e1"}}, 20000},
      {{{"retry-after", "1.0009"}}, 1000},
      {{{"retry-after", "0"}}, 0},
      {{{"retry-after", "-0"}}, 0},
      {{{"retry-after", "+3"}}, 3000},
      {{{"retry-after", "1e300"}}, std::numeric_limits<std::uint64_t>::max()},
      {{{"retry-after", "-1"}}, std::nullopt},
      {{{"retry-after", "-0.5"}}, std::nullopt},
      {{{"retry-after", " 2"}}, std::nullopt},
      {{{"retry-after", "2 "}}, std::nullopt},
      {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
      {{{"retry-after", "inf"}}, std::nullopt},
      {{{"retry-after", "NaN"}}, std::nullopt},
      {{{"retry-after", "1e999"}}, std::nullopt},
      {{{"retry-after", "0x10"}}, std::nullopt},
      {{{"retry-after", "+-1"}}, std::nullopt},
      {{{"retry-after", ""}}, std::nullopt},
      {{}, std::nullopt},
      // Only the first header of the name counts, even when it cannot be read.
      {{{"retry-after", "soon"}, {"Retry-After", "5"}}, std::nullopt},
      {{{"x-other", "9"}, {"Retry-After", "5"}, {"retry-after", "7"}}, 5000},
  };
  for (const auto& c : cases) {
    // The row without headers has no element 0, so the failure label must test for empty first.
    EXPECT_EQ(parse_retry_after(c.headers), c.millis) << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

// Priority goes by header name, not by position: x-fal-request-id, then x-request-id, then
// request-id, ignoring case. Among repeats of one name the first wins, and an empty value still
// counts as found.
TEST(ProviderHttpErrors, RequestId) {
  const struct {
    Headers headers;
    std::optional<std::string> id;
  } cases[] = {
      {{{"X-Request-ID", "a"}, {"request-id", "b"}}, "a"},
      {{{"request-id", "b"}, {"X-Request-ID", "a"}}, "a"},
      {{{"X-Request-ID", "a"}, {"request-id", "b"}, {"x-fal-request-id", "f"}}, "f"},
      {{{"request-id", "b"}}, "b"},
      {{{"x-request-id", "first"}, {"x-request-id", "second"}}, "first"},
      {{{"x-request-id", ""}}, ""},
      {{{"x-requestid", "no"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_request_id(c.headers), c.id);
}

// The limit is 4096 bytes of kept text; the marker comes on top of it and reports the bytes
// dropped, so 5000 bytes report 904.
TEST(ProviderHttpErrors, RawBodyCut) {
  EXPECT_EQ(cut_raw_body(std::string(4096, 'a')), std::string(4096, 'a'));
  EXPECT_EQ(cut_raw_body(std::string(5000, 'a')), std::string(4096, 'a') + " ... [truncated 904 bytes]");
  // Byte 4096 (0-based) falls inside a 3-byte character that starts at 4095: cut before it.
  std::string body = std::string(4095, 'a') + "\xE2\x82\xAC" + std::string(10, 'b');
  // The body has 4095 + 3 + 10 = 4108 bytes and 4095 are kept, which leaves 13 dropped.
  EXPECT_EQ(cut_raw_body(body), std::string(4095, 'a') + " ... [truncated 13 bytes]");
  // A 4-byte character starting at 4093: three steps back.
  body = std::string(4093, 'a') + "\xF0\x9F\x98\x80" + "z";
  EXPECT_EQ(cut_raw_body(body), std::string(4093, 'a') + " ... [truncated 5 bytes]");
  // A character ending exactly at the limit stays.
  body = std::string(4093, 'a') + "\xE2\x82\xAC" + "z";
  EXPECT_EQ(cut_raw_body(body), std::string(4093, 'a') + "\xE2\x82\xAC ... [truncated 1 bytes]");
}

TEST(ProviderHttpErrors, FromReply) {
  const Headers headers{{"Content-Type", "application/json"}, {"X-Request-Id", "req_9"}, {"Retry-After", "1.5"}};
  const ServiceError error = provider_http_error("openai", "https://api.example/v1/chat/completions", 503, headers,
                                                R"({"error": {"message": "overloaded"}})");
  const ProviderHttpError& http = payload(error);
  EXPECT_EQ(http.provider, "openai");
  EXPECT_EQ(http.status, 503);
  EXPECT_EQ(http.endpoint, "https://api.example/v1/chat/completions");
  EXPECT_EQ(http.request_id, "req_9");
  EXPECT_EQ(http.detail, "overloaded");
  EXPECT_EQ(http.raw_body, R"({"error": {"message": "overloaded"}})");
  EXPECT_EQ(http.retry_after_ms, 1500u);
  // The delay can be read from the error itself as well as from its payload, and both must agree.
  EXPECT_EQ(error.retry_after_ms(), 1500u);
  EXPECT_STREQ(error.what(), "openai HTTP 503 at https://api.example/v1/chat/completions: overloaded (request-id=req_9)");
}

// A server may send a message of any size: the parsed message is cut like the body, on a character
// boundary, and so is every other text a provider takes from a reply into an error.
TEST(ProviderHttpErrors, EveryReplyTextInAnErrorIsCut) {
  const std::string huge_message(10000, 'm');
  const std::string two_byte_message = std::string(4095, 'a') + "\xC3\xA9" + std::string(100, 'b');
  for (const std::string& message : {huge_message, two_byte_message}) {
    const ServiceError error =
        provider_http_error("p", "e", 500, {}, R"({"error": {"message": ")" + message + R"("}})");
    const std::optional<std::string>& detail = payload(error).detail;
    ASSERT_TRUE(detail.has_value());
    EXPECT_EQ(*detail, cut_raw_body(message));
    // 4095 is the prefix both messages keep: the first is cut at 4096, the second one byte earlier
    // because its two-byte character straddles the limit.
    EXPECT_TRUE(detail->starts_with(message.substr(0, 4095)));
    EXPECT_NE(detail->find(" ... [truncated "), std::string::npos);
  }
  const std::string body(100000, 'n');
  for (const std::optional<ServiceError>& error :
       {anthropic_status_error("e", 404, {}, body), gemini_status_error("e", 404, {}, body)}) {
    ASSERT_TRUE(error.has_value());
    // 4096 kept bytes plus the 28-byte marker make 4124, leaving room under 4200 for the short
    // text around them. The marker's count is 100000 - 4096 = 95904.
    EXPECT_LT(std::string_view(error->what()).size(), 4200u);
    EXPECT_NE(std::string_view(error->what()).find("[truncated 95904 bytes]"), std::string_view::npos);
  }
}

TEST(ProviderHttpErrors, InvalidUtf8BecomesReplacementBeforeCounting) {
  // 4095 ASCII bytes then two invalid bytes: each becomes U+FFFD (3 bytes), so the text is 4101 bytes
  // and the cut falls inside the first replacement character.
  const std::string body = std::string(4095, 'a') + "\xFF\xFE";
  const ServiceError error = provider_http_error("p", "e", 500, {}, body);
  const ProviderHttpError& http = payload(error);
  // Dropped bytes are counted after replacement: 4101 - 4095 = 6, not the 2 bytes that arrived.
  EXPECT_EQ(http.raw_body, std::string(4095, 'a') + " ... [truncated 6 bytes]");
  const ServiceError short_error = provider_http_error("p", "e", 500, {}, "x\xFFy");
  const ProviderHttpError& short_body = payload(short_error);
  EXPECT_EQ(short_body.raw_body, "x\xEF\xBF\xBDy");
  EXPECT_EQ(short_body.detail, std::nullopt);
}

// Without a parsed detail, what() shows only the first 200 bytes of this 300-byte body, with no
// truncation marker. No request-id suffix appears because there are no headers.
TEST(ProviderHttpErrors, DisplayUsesBodyWhenNoDetail) {
  const std::string body(300, 'x');
  const ServiceError error = provider_http_error("anthropic", "https://a/v1/messages", 400, {}, body);
  EXPECT_EQ(std::string(error.what()), "anthropic HTTP 400 at https://a/v1/messages: " + std::string(200, 'x'));
}

TEST(ProviderHttpErrors, StatusOnly) {
  const Headers headers{{"request-id", "r1"}, {"retry-after", "3"}};
  const ServiceError error = provider_status_error("gemini", "https://g/stream", 429, headers);
  const ProviderHttpError& http = payload(error);
  EXPECT_EQ(http.status, 429);
  EXPECT_EQ(http.detail, std::nullopt);
  EXPECT_EQ(http.raw_body, "");
  EXPECT_EQ(http.request_id, "r1");
  EXPECT_EQ(http.retry_after_ms, 3000u);
  // With neither detail nor body the text after the colon is empty, so two spaces stand before the
  // request id.
  EXPECT_STREQ(error.what(), "gemini HTTP 429 at https://g/stream:  (request-id=r1)");
}

}  // namespace
}  // namespace ploven::llm::providers
