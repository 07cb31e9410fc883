// The stock HTTP client against the mock provider server: plain and streamed bodies, chunking, HTTP/2 and
// TLS, the header, query and redirect rules, time-outs, a slow reader, and transport failures.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/curl_multi.h"
#include "platform/http/http.h"
#include "platform/testing/loopback.h"
#include "platform/testing/remote/mock_provider.h"
#include "platform/codec/base64.h"
#include "platform/runtime/detail/reactor.h"
#include "platform/runtime/detail/task_cell.h"
#include "platform/runtime/readable_watch.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace ploven::llm {
namespace {

using ploven::testing::LoggedRequest;
using ploven::testing::MockListener;
using ploven::testing::MockSession;
using ploven::testing::TrustMockCa;
using namespace std::chrono_literals;

std::shared_ptr<http::StockHttpClient> client(http::HttpClientConfig config = {}) { return http::StockHttpClient::create(config); }

http::HttpResponse send(http::HttpClient& http, http::HttpRequest request) {
  return rt::block_on([](http::HttpClient& http, http::HttpRequest request) -> rt::Task<http::HttpResponse> {
    co_return co_await http.send(std::move(request));
  }(http, std::move(request)));
}

struct Streamed {
  std::uint16_t status = 0;
  http::HttpHeaders headers;
  std::vector<std::string> chunks;
};

Streamed stream(http::HttpClient& http, http::HttpRequest request) {
  return rt::block_on([](http::HttpClient& http, http::HttpRequest request) -> rt::Task<Streamed> {
    http::HttpStreamingResponse response = co_await http.send_streaming(std::move(request));
    Streamed out{response.status, response.headers, {}};
    while (auto chunk = co_await response.body.next()) out.chunks.push_back(std::move(*chunk));
    co_return out;
  }(http, std::move(request)));
}

std::string joined(const std::vector<std::string>& chunks) {
  std::string out;
  for (const auto& chunk : chunks) out += chunk;
  return out;
}

std::string request_error(const std::function<void()>& body) {
  try {
    body();
  } catch (const ServiceError& error) {
    EXPECT_EQ(error.kind(), ServiceErrorKind::Request);
    EXPECT_EQ(std::string(error.what()).find("request failed: "), 0u) << error.what();
    auto* request = error.get_if<service_error::Request>();
    return request != nullptr ? request->message : std::string();
  }
  ADD_FAILURE() << "no ServiceError";
  return {};
}

TEST(HttpClient, SendsTheRequestAndReadsTheWholeResponse) {
  MockSession mock;
  mock.script("POST", "/v1/things",
              {R"({"status": 201, "headers": [["X-Trace", "a"], ["set-cookie", "1"], ["Set-Cookie", "2"]],
                  "body": "{\"ok\": true}"})"});
  auto http = client();
  http::HttpRequest request{http::HttpMethod::Post, mock.url("/v1/things")};
  request.headers = {{"content-type", "application/json"}, {"x-multi", "1"}, {"x-multi", "2"}, {"x-tab", "a\tb"}};
  request.body = R"({"a":1})";
  http::HttpResponse response = send(*http, request);

  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, R"({"ok": true})");
  EXPECT_EQ(http::find_header(response.headers, "x-trace"), "a");
  std::vector<std::string> cookies;
  for (const auto& [name, value] : response.headers) {
    for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
    if (name == "set-cookie") cookies.push_back(value);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"1", "2"}));

  std::vector<LoggedRequest> log = mock.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/v1/things");
  EXPECT_EQ(log[0].body, R"({"a":1})");
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& [name, value] : log[0].headers) {
    if (name.starts_with("x-") || name == "content-type") sent.emplace_back(name, value);
    EXPECT_NE(name, "Expect");
    EXPECT_NE(name, "User-Agent") << "no User-Agent unless configured";
  }
  EXPECT_EQ(sent, (http::HttpHeaders{{"content-type", "application/json"}, {"x-multi", "1"}, {"x-multi", "2"},
                               {"x-tab", "a\tb"}}));
}

TEST(HttpClient, EveryMethodAndTheNoBodyCase) {
  MockSession mock;
  auto http = client();
  for (http::HttpMethod method : {http::HttpMethod::Get, http::HttpMethod::Post, http::HttpMethod::Put, http::HttpMethod::Delete, http::HttpMethod::Patch}) {
    http::HttpRequest request{method, mock.url("/echo")};
    if (method == http::HttpMethod::Put) request.body = "put body";
    EXPECT_EQ(send(*http, request).status, 200);
  }
  std::vector<LoggedRequest> log = mock.log();
  ASSERT_EQ(log.size(), 5u);
  std::vector<std::string> methods;
  for (const auto& entry : log) methods.push_back(entry.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"GET", "POST", "PUT", "DELETE", "PATCH"}));
  EXPECT_EQ(log[2].body, "put body");
  EXPECT_FALSE(http::find_header(log[2].headers, "content-type")) << "no Content-Type is made up for a body";
}

TEST(HttpClient, QueryPairsAreAppendedFormEncoded) {
  MockSession mock;
  auto http = client();
  http::HttpRequest request{http::HttpMethod::Get, mock.url("/echo?alt=sse")};
  request.query = {{"key", "a b&c=d"}, {"x", "\xC3\xA9"}, {"x", "2"}};
  send(*http, request);
  ASSERT_EQ(mock.log().size(), 1u);
  EXPECT_EQ(mock.log()[0].query, "alt=sse&key=a+b%26c%3Dd&x=%C3%A9&x=2");
}

TEST(HttpClient, StatusesAndOddResponseHeadersAreNotFailures) {
  MockSession mock;
  mock.script("GET", "/odd", {R"({"status": 500, "headers": [["x-bin", "caf\u00e9"], ["x-ok", "plain"]]})"});
  auto http = client();
  http::HttpResponse error = send(*http, {http::HttpMethod::Get, mock.url("/status/503")});
  EXPECT_EQ(error.status, 503);
  EXPECT_EQ(error.body, "");
  http::HttpResponse odd = send(*http, {http::HttpMethod::Get, mock.url("/odd")});
  EXPECT_EQ(odd.status, 500);
  EXPECT_EQ(http::find_header(odd.headers, "x-bin"), "") << "a value with a byte above 126 reads as empty";
  EXPECT_EQ(http::find_header(odd.headers, "x-ok"), "plain");
}

TEST(HttpClient, InvalidRequestsFailBeforeAnythingIsSent) {
  MockSession mock;
  auto http = client();
  struct Case {
    const char* what;
    http::HttpRequest request;
  };
  std::vector<Case> cases = {
      {"control byte in a value", {http::HttpMethod::Get, mock.url("/echo"), {{"x-api-key", "sk-secret\x01"}}}},
      {"line feed in a value", {http::HttpMethod::Get, mock.url("/echo"), {{"authorization", "Bearer a\r\nx: y"}}}},
      {"DEL in a value", {http::HttpMethod::Get, mock.url("/echo"), {{"x", "a\x7f"}}}},
      {"space in a name", {http::HttpMethod::Get, mock.url("/echo"), {{"bad name", "v"}}}},
      {"empty name", {http::HttpMethod::Get, mock.url("/echo"), {{"", "v"}}}},
      {"relative URL", {http::HttpMethod::Get, "/echo"}},
      {"other scheme", {http::HttpMethod::Get, "ftp://127.0.0.1/x"}},
  };
  for (const Case& c : cases) {
    std::string text = request_error([&] { send(*http, c.request); });
    EXPECT_TRUE(text.starts_with("invalid request: ")) << c.what << ": " << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << c.what;
    EXPECT_EQ(text.find("Bearer"), std::string::npos) << c.what;
  }
  EXPECT_TRUE(mock.log().empty());
}

TEST(HttpClient, StreamsChunksAsTheyAreSplit) {
  MockSession mock;
  // Splits inside a two-byte UTF-8 character and inside an SSE line.
  std::string body = "data: {\"t\": \"h\xC3\xA9llo\"}\n\ndata: [DONE]\n\n";
  mock.script("POST", "/v1/stream",
              {R"({"headers": [["content-type", "text/event-stream"]], "body_b64": ")" + codec::base64_encode(body) +
               R"(", "split": [16, 25, 31], "chunk_delay": 0.02})"});
  auto http = client();
  Streamed out = stream(*http, {http::HttpMethod::Post, mock.url("/v1/stream"), {}, "{}"});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(http::find_header(out.headers, "content-type"), "text/event-stream");
  EXPECT_EQ(joined(out.chunks), body);
  EXPECT_EQ(out.chunks.size(), 4u) << "each chunk the server sent after a pause arrives on its own";
  for (const auto& chunk : out.chunks) EXPECT_FALSE(chunk.empty());
}

TEST(HttpClient, EmptyBodiesPlainAndStreamed) {
  MockSession mock;
  auto http = client();
  EXPECT_EQ(send(*http, {http::HttpMethod::Get, mock.url("/status/204")}).body, "");
  Streamed out = stream(*http, {http::HttpMethod::Get, mock.url("/status/200")});
  EXPECT_EQ(out.status, 200);
  EXPECT_TRUE(out.chunks.empty());
}

TEST(HttpClient, StreamedHeadArrivesBeforeTheBody) {
  MockSession mock;
  // The second chunk comes half a minute after the first: the head and the first chunk must arrive
  // without it, and dropping the stream then ends the transfer.
  mock.script("GET", "/late", {R"({"chunks": ["first", "second"], "chunk_delay": 30})"});
  auto http = client();
  auto head = rt::block_on([](http::HttpClient& http, std::string url) -> rt::Task<std::pair<int, std::string>> {
    http::HttpStreamingResponse response = co_await http.send_streaming({http::HttpMethod::Get, url});
    auto first = co_await response.body.next();
    co_return std::pair<int, std::string>{response.status, first.value_or("")};
  }(*http, mock.url("/late")));
  EXPECT_EQ(head.first, 200);
  EXPECT_EQ(head.second, "first");
}

TEST(HttpClient, BrokenConnectionsFailWithTheirStage) {
  MockSession mock;
  mock.script("GET", "/drop-head", {R"({"drop": "before_head"})"});
  mock.script("GET", "/drop-body", {R"({"chunks": ["one", "two", "three"], "drop": "after_chunks", "drop_after": 1})"});
  mock.script("GET", "/drop-body-plain", {R"({"chunks": ["one", "two"], "drop": "after_chunks", "drop_after": 1})"});
  auto http = client();

  std::string before = request_error([&] { send(*http, {http::HttpMethod::Get, mock.url("/drop-head")}); });
  EXPECT_TRUE(before.starts_with("error sending request: ")) << before;

  // Streamed: the head and the first chunk arrive, then the stream yields the failure and ends.
  auto result = rt::block_on([](http::HttpClient& http, std::string url) -> rt::Task<std::pair<std::string, std::string>> {
    http::HttpStreamingResponse response = co_await http.send_streaming({http::HttpMethod::Get, url});
    std::string got, error;
    try {
      while (auto chunk = co_await response.body.next()) got += *chunk;
    } catch (const ServiceError& e) {
      error = e.get_if<service_error::Request>()->message;
    }
    EXPECT_FALSE(co_await response.body.next()) << "the stream ends after its failure";
    co_return std::pair{got, error};
  }(*http, mock.url("/drop-body")));
  EXPECT_EQ(result.first, "one");
  EXPECT_TRUE(result.second.starts_with("error reading response body: ")) << result.second;

  std::string plain = request_error([&] { send(*http, {http::HttpMethod::Get, mock.url("/drop-body-plain")}); });
  EXPECT_FALSE(plain.empty());
}

TEST(HttpClient, UnreachableHostsFail) {
  // A port that was free a moment ago: nothing listens.
  auto listener_port = [] {
    test_support::LoopbackListener listener = test_support::listen_on_loopback(0);
    close(listener.fd);
    return listener.port;
  }();
  auto http = client();
  std::string refused = request_error(
      [&] { send(*http, {http::HttpMethod::Get, "http://127.0.0.1:" + std::to_string(listener_port) + "/x?key=sk-secret"}); });
  EXPECT_TRUE(refused.starts_with("error sending request: ")) << refused;
  EXPECT_EQ(refused.find("sk-secret"), std::string::npos) << refused;
}

TEST(HttpClient, ConnectionsAreReused) {
  MockSession mock;
  auto http = client();
  for (int i = 0; i < 5; ++i) send(*http, {http::HttpMethod::Get, mock.url("/echo")});
  std::vector<LoggedRequest> log = mock.log();
  ASSERT_EQ(log.size(), 5u);
  for (const auto& entry : log) EXPECT_EQ(entry.peer, log[0].peer);
  EXPECT_EQ(http->connections_opened(), 1u);
}

TEST(HttpClient, ManyConcurrentRequestsOnOneClient) {
  MockSession mock;
  auto http = client();
  auto statuses = rt::block_on([](std::shared_ptr<http::StockHttpClient> http, std::string url) -> rt::Task<std::vector<int>> {
    std::vector<rt::JoinHandle<http::HttpResponse>> handles;
    for (int i = 0; i < 100; ++i) {
      http::HttpRequest request{http::HttpMethod::Post, url};
      request.body = std::to_string(i);
      handles.push_back(rt::spawn(http->send(std::move(request))));
    }
    std::vector<int> out;
    for (auto& handle : handles) out.push_back((co_await handle).status);
    co_return out;
  }(http, mock.url("/echo")));
  EXPECT_EQ(statuses, std::vector<int>(100, 200));
  EXPECT_EQ(mock.log().size(), 100u);
}

// A request sent while the client runs no other goes out on the calling thread, one sent beside others
// through the reactor: rounds of requests one at a time, each started as the reactor finishes the last,
// then from several threads at once, over both ways in turn. Each reply is its own request's.
TEST(HttpClient, RequestsOneAtATimeAndSeveralAtOnceEachGetTheirOwnReply) {
  MockSession mock;
  auto http = client();
  constexpr int kRounds = 10, kInTurn = 5, kThreads = 4;
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto exchange = [&](const std::string& body) {
    http::HttpRequest request{http::HttpMethod::Post, mock.url("/echo")};
    request.body = body;
    http::HttpResponse response = send(*http, request);
    if (response.status == 200 && response.body.find("\"body_b64\": \"" + codec::base64_encode(body) + "\"") !=
                                      std::string::npos) {
      return;
    }
    std::lock_guard lock(failures_mutex);
    failures.push_back(body + " -> " + std::to_string(response.status) + " " + response.body);
  };
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kInTurn; ++i) exchange("round " + std::to_string(round) + " in turn " + std::to_string(i));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kInTurn; ++i) {
          exchange("round " + std::to_string(round) + " thread " + std::to_string(t) + " " + std::to_string(i));
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(mock.log().size(), static_cast<std::size_t>(kRounds * kInTurn * (1 + kThreads)));
}

// A request sent on a thread that watches for its reply itself (an event loop's thread) is read there,
// and the task it wakes runs there, as a loop runs it: with the reactor's thread held from the time the
// server has the request until the task is done, the reply still comes, through the watch.
TEST(HttpClient, ARequestSentOnAThreadThatWatchesForItsReplyIsReadThere) {
  struct Recording final : rt::ReadableWatcher {
    void watch_readable(int fd, std::weak_ptr<const void>, std::function<void()> on_ready) noexcept override {
      watched = fd;
      ready = std::move(on_ready);
    }
    int watched = -1;
    std::function<void()> ready;
  } watcher;
  // Keeps the task woken for this thread to run (a loop's scheduler). Static: a task left waiting by a
  // failed test may be woken after the test.
  struct Kept final : rt::detail::Scheduler {
    void schedule(rt::detail::TaskRef task, bool) noexcept override {
      std::lock_guard guard(lock);
      woken = std::move(task);
    }
    rt::Runtime* runtime() noexcept override { return &rt::Runtime::shared(); }
    rt::detail::TaskRef take() {
      std::lock_guard guard(lock);
      return std::move(woken);
    }
    std::mutex lock;
    rt::detail::TaskRef woken;
  };
  static Kept kept;
  MockSession mock;
  mock.script("POST", "/v1/held", {R"({"body": "watched", "delay": 1})"});
  auto http = client();
  ASSERT_EQ(send(*http, {http::HttpMethod::Get, mock.url("/echo")}).status, 200);  // the client idle after a lone request

  rt::detail::TaskRef task =
      rt::detail::TaskCell<http::HttpResponse>::create(http->send({http::HttpMethod::Post, mock.url("/v1/held"), {}, "x"}), kept);
  {
    rt::ReadableWatcherScope scope(&watcher);
    rt::Runtime::shared().launch_here(task);
  }
  rt::JoinHandle<http::HttpResponse> reply(std::move(task));
  ASSERT_GE(watcher.watched, 0) << "the request was not sent on this thread with a watch";
  // The server holds its reply for 1 s once it has the request: the reactor is held well before it comes.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (mock.log().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(mock.log().size(), 2u);
  std::promise<void> held, release;
  asio::post(rt::Runtime::shared().reactor().context(), [&] {
    held.set_value();
    release.get_future().wait();
  });
  struct Release {
    std::promise<void>& release;
    ~Release() { release.set_value(); }
  } release_at_end{release};
  held.get_future().wait();
  EXPECT_FALSE(reply.is_finished()) << "the reply came before the reactor was held";

  // As a loop does: each readiness is read here, within the watcher's scope (the reply may come in pieces,
  // and the watch goes on until it is whole), and the task it wakes runs here.
  while (!reply.is_finished() && std::chrono::steady_clock::now() < deadline) {
    if (rt::detail::TaskRef woken = kept.take()) {
      rt::detail::ThreadContext& context = rt::detail::thread_context();
      rt::Runtime* previous = std::exchange(context.runtime, &rt::Runtime::shared());
      rt::detail::TaskHeader::run(std::move(woken));
      context.runtime = previous;
      continue;
    }
    pollfd readable{watcher.watched, POLLIN, 0};
    if (poll(&readable, 1, 100) != 1 || !watcher.ready) continue;
    std::function<void()> ready = std::exchange(watcher.ready, nullptr);  // a new watch may replace it
    rt::ReadableWatcherScope scope(&watcher);
    ready();
  }
  ASSERT_TRUE(reply.is_finished()) << "the reply was not read on this thread";
  http::HttpResponse response = rt::block_on([](rt::JoinHandle<http::HttpResponse> done) -> rt::Task<http::HttpResponse> {
    co_return co_await std::move(done);
  }(std::move(reply)));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "watched");
}

TEST(HttpClient, TlsAndHttp2WithTheTestCa) {
  TrustMockCa trust;
  MockSession mock;
  auto http = client();
  http::HttpResponse https = send(*http, {http::HttpMethod::Get, mock.url("/echo", MockListener::Https)});
  EXPECT_EQ(https.status, 200);

  mock.script("POST", "/v1/h2", {R"({"headers": [["x-h", "1"]], "body": "abcdefghij", "split": [3, 6]})"});
  Streamed h2 = stream(*http, {http::HttpMethod::Post, mock.url("/v1/h2", MockListener::Http2), {{"x-req", "v"}}, "payload"});
  EXPECT_EQ(h2.status, 200);
  EXPECT_EQ(joined(h2.chunks), "abcdefghij");
  EXPECT_EQ(http::find_header(h2.headers, "x-h"), "1");

  // Several requests at once share one HTTP/2 connection.
  rt::block_on([](std::shared_ptr<http::StockHttpClient> http, std::string url) -> rt::Task<void> {
    std::vector<rt::JoinHandle<http::HttpResponse>> handles;
    for (int i = 0; i < 20; ++i) handles.push_back(rt::spawn(http->send({http::HttpMethod::Get, url})));
    for (auto& handle : handles) EXPECT_EQ((co_await handle).status, 200);
  }(http, mock.url("/echo", MockListener::Http2)));

  std::vector<LoggedRequest> log = mock.log();
  ASSERT_EQ(log.size(), 22u);
  EXPECT_EQ(log[0].http_version, "1.1");
  EXPECT_EQ(log[1].http_version, "2");
  EXPECT_EQ(log[1].body, "payload");
  EXPECT_EQ(http::find_header(log[1].headers, "x-req"), "v");
  for (size_t i = 2; i < log.size(); ++i) {
    EXPECT_EQ(log[i].http_version, "2");
    EXPECT_EQ(log[i].peer, log[1].peer) << "multiplexed on one connection";
  }
}

TEST(HttpClient, AnUntrustedCertificateIsRefused) {
  MockSession mock;
  std::optional<std::string> previous;
  if (const char* value = std::getenv("SSL_CERT_FILE")) previous = value;
  unsetenv("SSL_CERT_FILE");
  auto http = client();  // the system's CA store only
  if (previous) setenv("SSL_CERT_FILE", previous->c_str(), 1);
  for (MockListener listener : {MockListener::Https, MockListener::Http2}) {
    std::string text = request_error([&] { send(*http, {http::HttpMethod::Get, mock.url("/echo", listener)}); });
    EXPECT_TRUE(text.starts_with("error sending request: ")) << text;
  }
  EXPECT_TRUE(mock.log().empty());
}

TEST(HttpClient, RedirectsKeepCredentialsOnlyOnTheSameOrigin) {
  MockSession mock;
  auto http = client();
  http::HttpHeaders credentials = {{"Authorization", "Bearer sk-1"}, {"x-api-key", "k2"},     {"api-key", "k3"},
                             {"x-goog-api-key", "k4"},         {"Cookie", "c=1"},       {"x-custom-token", "t"},
                             {"x-plain", "kept"}};
  // Same origin: followed with every header.
  mock.script("GET", "/hop", {R"({"status": 302, "headers": [["location", "/s/)" + mock.id() + R"(/echo?same=1"]]})"});
  http::HttpRequest same{http::HttpMethod::Get, mock.url("/hop"), credentials};
  EXPECT_EQ(send(*http, same).status, 200);
  // Another origin (another port): followed without the credential headers.
  std::string other = mock.url("/echo?other=1", MockListener::HttpAlt);
  mock.script("POST", "/away", {R"({"status": 307, "headers": [["location", ")" + other + R"("]]})"});
  http::HttpRequest away{http::HttpMethod::Post, mock.url("/away"), credentials};
  away.body = "body";
  EXPECT_EQ(send(*http, away).status, 200);

  std::vector<LoggedRequest> log = mock.log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].path, "/echo");
  EXPECT_EQ(log[1].query, "same=1");
  for (const auto& [name, value] : credentials) EXPECT_EQ(http::find_header(log[1].headers, name), value) << name;
  EXPECT_EQ(log[3].method, "POST") << "307 keeps the method";
  EXPECT_EQ(log[3].body, "body");
  EXPECT_EQ(log[3].query, "other=1");
  for (const auto& [name, value] : credentials) {
    if (name == "x-plain") {
      EXPECT_EQ(http::find_header(log[3].headers, name), "kept");
    } else {
      EXPECT_FALSE(http::find_header(log[3].headers, name)) << name << " crossed origins";
    }
  }
}

TEST(HttpClient, RedirectMethodRulesAndLimits) {
  MockSession mock;
  auto http = client();
  std::string echo = "/s/" + mock.id() + "/echo";
  mock.script("POST", "/see-other", {R"({"status": 303, "headers": [["location", ")" + echo + R"("]]})"});
  http::HttpRequest post{http::HttpMethod::Post, mock.url("/see-other"), {{"content-type", "application/json"}}};
  post.body = "{}";
  EXPECT_EQ(send(*http, post).status, 200);
  std::vector<LoggedRequest> log = mock.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].body, "");
  EXPECT_FALSE(http::find_header(log[1].headers, "content-type"));

  // A loop stops after ten hops and returns the last redirect as it is.
  mock.script("GET", "/loop", {R"({"status": 302, "repeat": true, "headers": [["location", "/s/)" + mock.id() +
                                   R"(/loop"]]})"});
  EXPECT_EQ(send(*http, {http::HttpMethod::Get, mock.url("/loop")}).status, 302);
  // A redirect to another scheme is not followed.
  mock.script("GET", "/ftp", {R"({"status": 301, "headers": [["location", "ftp://127.0.0.1/x"]]})"});
  http::HttpResponse ftp = send(*http, {http::HttpMethod::Get, mock.url("/ftp")});
  EXPECT_EQ(ftp.status, 301);
  EXPECT_EQ(http::find_header(ftp.headers, "location"), "ftp://127.0.0.1/x");
  // A request that leaves redirects to its caller gets the redirect itself.
  mock.script("GET", "/moved", {R"({"status": 302, "headers": [["location", ")" + echo + R"("]]})"});
  http::HttpRequest own{http::HttpMethod::Get, mock.url("/moved")};
  own.follow_redirects = false;
  std::size_t before = mock.log().size();
  http::HttpResponse moved = send(*http, own);
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(http::find_header(moved.headers, "location"), echo);
  EXPECT_EQ(mock.log().size(), before + 1);
}

TEST(HttpClient, TotalTimeOutCoversTheStreamedBody) {
  MockSession mock;
  http::HttpClientConfig config;
  config.request_timeout = 300ms;
  auto http = client(config);
  std::string slow = request_error([&] { send(*http, {http::HttpMethod::Get, mock.url("/slow?delay=30")}); });
  EXPECT_NE(slow.find("imed out"), std::string::npos) << slow;

  // The head and a first chunk come at once, the rest never: the time-out ends the body. (A time-out of
  // its own, long enough for the head to arrive on a loaded machine.)
  mock.script("GET", "/trickle", {R"({"chunks": ["a", "b"], "chunk_delay": 30})"});
  auto text = rt::block_on([](http::HttpClient& http, std::string url) -> rt::Task<std::string> {
    http::HttpRequest request{http::HttpMethod::Get, url};
    request.timeout = std::chrono::seconds(2);
    http::HttpStreamingResponse response = co_await http.send_streaming(std::move(request));
    try {
      while (co_await response.body.next()) {
      }
    } catch (const ServiceError& e) {
      co_return e.get_if<service_error::Request>()->message;
    }
    co_return std::string();
  }(*http, mock.url("/trickle")));
  EXPECT_TRUE(text.starts_with("error reading response body: ")) << text;

  // A request's own time-out wins over the client's.
  http::HttpRequest own{http::HttpMethod::Get, mock.url("/slow?delay=0.05")};
  own.timeout = std::chrono::seconds(20);
  EXPECT_EQ(send(*http, own).status, 200);
}

TEST(HttpClient, ConnectTimeOut) {
  // A listener whose backlog is full accepts no more connections: connecting hangs.
  const test_support::LoopbackListener listener = test_support::listen_on_loopback(0);
  sockaddr_in address = test_support::loopback_address(listener.port);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }
  http::HttpClientConfig config;
  config.connect_timeout = 200ms;
  config.request_timeout = std::nullopt;
  auto http = client(config);
  std::string text = request_error(
      [&] { send(*http, {http::HttpMethod::Get, "http://127.0.0.1:" + std::to_string(listener.port) + "/"}); });
  EXPECT_NE(text.find("Timeout was reached"), std::string::npos) << text;
  for (int filler : fillers) close(filler);
  close(listener.fd);
}

class SlowReader : public ::testing::TestWithParam<MockListener> {};

// The peak resident size of this process so far, in bytes (VmHWM), or 0 when it cannot be read.
std::size_t peak_resident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Where a child run of the slow reader finds its URL and writes its figure.
constexpr const char* kSlowReaderUrl = "PLOVEN_TEST_SLOW_READER_URL";
constexpr const char* kSlowReaderOut = "PLOVEN_TEST_SLOW_READER_OUT";

// The child's part: the peak is reset once the client is made, then 256 KiB of the body are taken, the
// reader stops for a while, and 8 MiB more are read. Writes how far the peak rose above the resident
// size at the reset.
void slow_reader_child(const std::string& url, const std::string& out) {
  auto http = client(http::HttpClientConfig::unlimited());
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the resident size
  const std::size_t start = peak_resident();
  std::size_t more = 0;
  rt::block_on([&](http::HttpClient& http) -> rt::Task<void> {
    http::HttpStreamingResponse response = co_await http.send_streaming({http::HttpMethod::Get, url});
    std::size_t got = 0;
    while (got < (256u << 10)) got += (co_await response.body.next())->size();
    co_await rt::sleep(500ms);  // the transfer would run on meanwhile if nothing held it back
    while (auto chunk = co_await response.body.next()) {
      more += chunk->size();
      if (more > (8u << 20)) break;
    }
  }(*http));
  ASSERT_GT(more, 0u);
  ASSERT_GT(start, 0u);
  std::ofstream(out) << peak_resident() - start;
}

TEST_P(SlowReader, HoldsTheTransferBack) {
  // 64 MiB offered; the reader takes 256 KiB and stops. Memory must not grow by the body's size, and the
  // server must not be able to send it all. Measured as the peak resident size of a child process that
  // runs only this reader (this same test program, asked for this test), so that no earlier test's peak
  // hides the growth; AddressSanitizer keeps no freed memory there.
  if (const char* url = std::getenv(kSlowReaderUrl)) {
    slow_reader_child(url, std::getenv(kSlowReaderOut));
    return;
  }
  TrustMockCa trust;  // SSL_CERT_FILE, which the child inherits
  MockSession mock;
  const std::string url = mock.url("/bytes?total=" + std::to_string(64u << 20) + "&chunk=16384", GetParam());
  char out_template[] = "/tmp/ploven-slow-reader-XXXXXX";
  const int out_fd = mkstemp(out_template);
  ASSERT_GE(out_fd, 0);
  close(out_fd);
  const ::testing::TestInfo* self = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + self->test_suite_name() + "." + self->name();
  // The child's environment: this one's, with its URL and figure file, and AddressSanitizer (when it is
  // there) told to keep no freed memory, after whatever options it was given.
  std::vector<std::string> settings = {std::string(kSlowReaderUrl) + "=" + url,
                                       std::string(kSlowReaderOut) + "=" + out_template};
  const char* asan = std::getenv("ASAN_OPTIONS");
  settings.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                     "quarantine_size_mb=0:detect_leaks=0");
  std::vector<const char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("ASAN_OPTIONS=") && !entry.starts_with("PLOVEN_TEST_SLOW_READER_")) env.push_back(*e);
  }
  for (const std::string& setting : settings) env.push_back(setting.c_str());
  env.push_back(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls until exec.
    const char* argv[] = {"/proc/self/exe", filter.c_str(), "--gtest_brief=1", nullptr};
    execve("/proc/self/exe", const_cast<char* const*>(argv), const_cast<char* const*>(env.data()));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::ifstream figure(out_template);
  std::size_t growth = 0;
  const bool measured = static_cast<bool>(figure >> growth);
  std::remove(out_template);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child run failed: " << status;
  ASSERT_TRUE(measured) << "the child wrote no figure";
  EXPECT_LT(growth, 32u << 20);
}

TEST_P(SlowReader, ReceivesEveryByteOfTheBody) {
  // A reader that stops now and then (as one writing to disk does) is woken for chunks it may already
  // have taken; such a wake-up is not the end of the body.
  TrustMockCa trust;
  MockSession mock;
  auto http = client(http::HttpClientConfig::unlimited());
  const std::size_t total = 24u << 20;
  std::size_t got = rt::block_on([](http::HttpClient& http, std::string url) -> rt::Task<std::size_t> {
    http::HttpStreamingResponse response = co_await http.send_streaming({http::HttpMethod::Get, url});
    std::size_t got = 0;
    std::size_t since_pause = 0;
    while (auto chunk = co_await response.body.next()) {
      got += chunk->size();
      since_pause += chunk->size();
      if (since_pause >= (1u << 20)) {
        since_pause = 0;
        auto pause = rt::spawn_blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
        co_await pause;
      }
    }
    co_return got;
  }(*http, mock.url("/bytes?total=" + std::to_string(total) + "&chunk=16384", GetParam())));
  EXPECT_EQ(got, total);
}

INSTANTIATE_TEST_SUITE_P(HttpClient, SlowReader, ::testing::Values(MockListener::Http, MockListener::Http2),
                         [](const auto& info) { return info.param == MockListener::Http ? "Http1" : "Http2"; });

TEST(HttpClient, ConfigurationIsCheckedAndShownWithoutSecrets) {
  for (std::string agent : {std::string("bad\nagent"), std::string("bad\x7f"), std::string("nul\x01")}) {
    http::HttpClientConfig config;
    config.user_agent = agent;
    try {
      http::StockHttpClient::create(config);
      ADD_FAILURE() << "accepted a user agent with a control character";
    } catch (const ServiceError& error) {
      EXPECT_EQ(error.kind(), ServiceErrorKind::Validation);
    }
  }
  http::HttpClientConfig utf8;
  utf8.user_agent = "agent/1.0 caf\xC3\xA9\t(x)";
  auto http = client(utf8);
  MockSession mock;
  send(*http, {http::HttpMethod::Get, mock.url("/echo"), {{"authorization", "Bearer sk-live-123"}}});
  EXPECT_EQ(http::find_header(mock.log()[0].headers, "User-Agent"), "agent/1.0 caf\xC3\xA9\t(x)");
  EXPECT_EQ(http->debug().find("sk-live"), std::string::npos);

  EXPECT_EQ(http::HttpClientConfig{}.debug(),
            "HttpClientConfig { request_timeout: Some(60s), connect_timeout: Some(10s), user_agent: None }");
  http::HttpClientConfig odd{std::chrono::milliseconds(1500), std::chrono::microseconds(250), std::string("a\"b")};
  EXPECT_EQ(odd.debug(),
            "HttpClientConfig { request_timeout: Some(1.5s), connect_timeout: Some(250\xC2\xB5s), user_agent: "
            "Some(\"a\\\"b\") }");
  EXPECT_EQ(http::debug_duration(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(http::debug_duration(std::chrono::nanoseconds(7)), "7ns");
  EXPECT_EQ(http::HttpClientConfig::unlimited().debug(),
            "HttpClientConfig { request_timeout: None, connect_timeout: None, user_agent: None }");
}

/// A loopback server that takes one connection, reads one request head, never answers, and watches for
/// the client to end the connection. Every wait is bounded (60 s), so a client that never comes or never
/// lets go fails the test instead of hanging it.
class SilentServer {
 public:
  SilentServer() : listener_(test_support::listen_on_loopback(1)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentServer() {
    thread_.join();
    close(listener_.fd);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port) + "/slow"; }
  /// Ready once the whole request head has arrived (or the server gave up waiting for it).
  std::future<void> request_arrived() { return arrived_.get_future(); }
  /// Whether the client closed the connection (end of stream or reset) within the bound.
  bool closed_by_client() { return closed_.get_future().get(); }

 private:
  static bool readable(int fd) {
    pollfd watched{fd, POLLIN, 0};
    return poll(&watched, 1, 60'000) == 1;
  }

  void serve() {
    const int connection = readable(listener_.fd) ? accept(listener_.fd, nullptr, nullptr) : -1;
    std::string head;
    char buffer[4096];
    while (connection >= 0 && head.find("\r\n\r\n") == std::string::npos && readable(connection)) {
      const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    arrived_.set_value();
    bool closed = false;
    while (connection >= 0 && !closed && readable(connection)) closed = recv(connection, buffer, sizeof buffer, 0) <= 0;
    closed_.set_value(closed);
    if (connection >= 0) close(connection);
  }

  test_support::LoopbackListener listener_;
  std::promise<void> arrived_;
  std::promise<bool> closed_;
  std::thread thread_;
};

TEST(HttpClient, CancellingASendStopsTheTransfer) {
  SilentServer server;
  std::future<void> arrived = server.request_arrived();
  auto http = client(http::HttpClientConfig::unlimited());
  rt::block_on([](http::HttpClient& http, std::string url, std::future<void>& arrived) -> rt::Task<void> {
    auto handle = rt::spawn(http.send({http::HttpMethod::Get, url}));
    co_await rt::spawn_blocking([&arrived] { arrived.wait(); });  // the request is on the wire
    handle.abort();
    EXPECT_THROW(co_await handle, rt::Cancelled);
  }(*http, server.url(), arrived));
  // The transfer is gone from the wire too: the client ended the connection the server still held open.
  EXPECT_TRUE(server.closed_by_client());
  // The client still serves requests afterwards.
  MockSession mock;
  EXPECT_EQ(send(*http, {http::HttpMethod::Get, mock.url("/echo")}).status, 200);
}

TEST(HttpClient, CredentialHeaderNames) {
  for (std::string_view name : {"Authorization", "proxy-authorization", "Cookie", "X-Api-Key", "api-key",
                                "x-goog-api-key", "anthropic-api-key", "x-auth-token", "X-Client-Secret"}) {
    EXPECT_TRUE(http::is_credential_header(name)) << name;
  }
  for (std::string_view name : {"content-type", "accept", "anthropic-version", "x-request-id", "user-agent"}) {
    EXPECT_FALSE(http::is_credential_header(name)) << name;
  }
}

}  // namespace
}  // namespace ploven::llm
