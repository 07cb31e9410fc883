// The stock HTTP client's limits against hostile replies: the cap on a body read into memory, credentials
// echoed back in error replies, and the cap on connections per host under a burst of calls.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/http/credentials.h"
#include "platform/http/http.h"
#include "platform/testing/remote/mock_provider.h"
#include "platform/codec/base64.h"
#include "platform/runtime/runtime.h"

namespace ploven::llm {
namespace {

using ploven::testing::MockSession;

http::HttpResponse send(http::HttpClient& http, http::HttpRequest request) {
  return rt::block_on([](http::HttpClient& http, http::HttpRequest request) -> rt::Task<http::HttpResponse> {
    co_return co_await http.send(std::move(request));
  }(http, std::move(request)));
}

std::string streamed_body(http::HttpClient& http, http::HttpRequest request) {
  return rt::block_on([](http::HttpClient& http, http::HttpRequest request) -> rt::Task<std::string> {
    http::HttpStreamingResponse response = co_await http.send_streaming(std::move(request));
    co_return co_await response.body.read_all();
  }(http, std::move(request)));
}

// The transport's text of the failure, or "" (and a test failure) when the send succeeded.
std::string failure_of(http::HttpClient& http, http::HttpRequest request) {
  try {
    send(http, std::move(request));
  } catch (const ServiceError& error) {
    EXPECT_EQ(error.kind(), ServiceErrorKind::Request);
    return error.what();
  }
  ADD_FAILURE() << "the send succeeded";
  return {};
}

std::shared_ptr<http::StockHttpClient> client_with_body_cap(std::size_t cap) {
  http::HttpClientConfig config;
  config.max_body_bytes = cap;
  return http::StockHttpClient::create(config);
}

TEST(HttpBodyCap, BodiesOverTheCapAreRefusedWithAClearError) {
  constexpr std::size_t kCap = 64 * 1024;
  struct Case {
    const char* name;
    std::string reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"announced 1 GiB", R"({"length": 1073741824, "generate": {"total": 1048576}})",
       "error reading response body: the reply announces a body of 1073741824 bytes, more than the limit of 65536"},
      {"announced one byte over", R"({"length": 65537, "generate": {"total": 65537}})",
       "announces a body of 65537 bytes"},
      {"endless chunked body", R"({"generate": {"total": 1099511627776, "chunk": 65536}})",
       "error reading response body: the reply body grew past the limit of 65536 bytes"},
  };
  auto http = client_with_body_cap(kCap);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockSession mock;
    mock.script("GET", "/big", {c.reply});
    const std::string failure = failure_of(*http, {http::HttpMethod::Get, mock.url("/big")});
    EXPECT_NE(failure.find(c.expected), std::string::npos) << failure;
  }
  // The client serves requests afterwards, and a body of exactly the cap is read.
  MockSession mock;
  EXPECT_EQ(send(*http, {http::HttpMethod::Get, mock.url("/bytes?total=65536")}).body.size(), kCap);
}

TEST(HttpBodyCap, ARequestMayRaiseItAndStreamedBodiesAreNotCapped) {
  auto http = client_with_body_cap(1024);
  MockSession mock;
  http::HttpRequest raised{http::HttpMethod::Get, mock.url("/bytes?total=100000")};
  raised.max_body_bytes = 100000;
  EXPECT_EQ(send(*http, std::move(raised)).body.size(), 100000u);
  EXPECT_EQ(streamed_body(*http, {http::HttpMethod::Get, mock.url("/bytes?total=1000000")}).size(), 1000000u);
  http::HttpClientConfig zero;
  zero.max_body_bytes = 0;
  EXPECT_THROW(http::StockHttpClient::create(zero), ServiceError);
}

// What a gateway may echo of each credential, and the forms that must not come back.
struct EchoCase {
  const char* name;
  http::HttpHeaders headers;
  http::HttpHeaders query;
  std::vector<std::string> echoed;  // sent back in the body, the request id and another header
};

std::vector<EchoCase> echo_cases() {
  const std::string basic = codec::base64_encode("pk-lf-public:sk-lf-secret-1");
  return {
      {"bearer key", {{"Authorization", "Bearer sk-live-abc123"}}, {},
       {"Bearer sk-live-abc123", "sk-live-abc123", codec::base64_encode("sk-live-abc123")}},
      {"x-goog-api-key", {{"x-goog-api-key", "AIzaSyGoogleKey"}}, {}, {"AIzaSyGoogleKey"}},
      {"x-api-key", {{"x-api-key", "sk-ant-key-9"}}, {}, {"sk-ant-key-9", codec::base64_encode("sk-ant-key-9")}},
      {"basic credential", {{"Authorization", "Basic " + basic}}, {},
       {basic, "pk-lf-public:sk-lf-secret-1", "sk-lf-secret-1", codec::base64_encode("sk-lf-secret-1")}},
      {"query key", {}, {{"key", "query-key-77"}}, {"query-key-77"}},
  };
}

bool shows_any(std::string_view text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (text.find(secret) != std::string_view::npos) return true;
  }
  return false;
}

std::string json_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// A reply with `status` echoing every form in its body, its request id and another header.
std::string echoing_reply(int status, const std::vector<std::string>& echoed) {
  std::string body, headers;
  for (const std::string& form : echoed) {
    body += "seen " + form + "; ";
    headers += ", [\"x-request-id\", " + json_quoted("req " + form) + "], [\"x-echo\", " + json_quoted(form) + "]";
  }
  return "{\"status\": " + std::to_string(status) + ", \"headers\": [" + headers.substr(2) +
         "], \"body\": " + json_quoted(body) + "}";
}

TEST(HttpRedaction, ErrorRepliesComeBackWithoutTheRequestsCredentials) {
  auto http = http::StockHttpClient::create({});
  for (const EchoCase& c : echo_cases()) {
    SCOPED_TRACE(c.name);
    MockSession mock;
    mock.script("GET", "/echoing", {echoing_reply(403, c.echoed), echoing_reply(502, c.echoed),
                                    echoing_reply(200, c.echoed)});
    http::HttpRequest request{http::HttpMethod::Get, mock.url("/echoing"), c.headers};
    request.query = c.query;
    http::HttpResponse refused = send(*http, request);
    EXPECT_FALSE(shows_any(refused.body, c.echoed)) << refused.body;
    EXPECT_NE(refused.body.find("<redacted>"), std::string::npos) << refused.body;
    for (const auto& [name, value] : refused.headers) EXPECT_FALSE(shows_any(value, c.echoed)) << name << ": " << value;

    http::HttpRequest streamed_request = request;
    auto head = rt::block_on([](http::HttpClient& http, http::HttpRequest request) -> rt::Task<http::HttpHeaders> {
      co_return (co_await http.send_streaming(std::move(request))).headers;
    }(*http, std::move(streamed_request)));
    for (const auto& [name, value] : head) EXPECT_FALSE(shows_any(value, c.echoed)) << name << ": " << value;

    // A successful reply is data: it comes back as sent.
    EXPECT_TRUE(shows_any(send(*http, request).body, c.echoed));
  }
}

TEST(HttpRedaction, ShortValuesAreNotTakenForCredentials) {
  http::RequestCredentials credentials = http::RequestCredentials::of({{"Authorization", "Bearer abc"}, {"Accept", "sk-xyz"}});
  // "Bearer abc" is long enough to hide; "abc" alone would shred ordinary text; Accept is no credential.
  EXPECT_EQ(credentials.redact("Bearer abc, abc, sk-xyz"), "<redacted>, abc, sk-xyz");
}

TEST(HttpConnections, ABurstWaitsForTheConnectionsPerHostCap) {
  http::HttpClientConfig config;
  config.max_connections_per_host = 4;
  auto http = http::StockHttpClient::create(config);
  MockSession mock;
  constexpr int kCalls = 60;
  auto statuses = rt::block_on([](std::shared_ptr<http::StockHttpClient> http, std::string url) -> rt::Task<std::vector<int>> {
    std::vector<rt::JoinHandle<http::HttpResponse>> handles;
    for (int i = 0; i < kCalls; ++i) handles.push_back(rt::spawn(http->send({http::HttpMethod::Get, url})));
    std::vector<int> out;
    for (auto& handle : handles) out.push_back((co_await handle).status);
    co_return out;
  }(http, mock.url("/slow?delay=0.02")));
  EXPECT_EQ(statuses, std::vector<int>(kCalls, 200));
  std::set<std::string> peers;
  for (const auto& entry : mock.log()) peers.insert(entry.peer);
  EXPECT_LE(peers.size(), 4u);
  EXPECT_LE(http->connections_opened(), 4u);
  EXPECT_EQ(mock.log().size(), static_cast<std::size_t>(kCalls));
}

}  // namespace
}  // namespace ploven::llm
