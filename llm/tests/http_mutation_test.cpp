// The stock HTTP client fed with mutated raw responses from a loopback socket: status lines, header
// lines with odd line ends, bytes and lengths, chunked bodies cut or malformed, interim heads. Each
// exchange ends in a response or a ServiceError (Request), for plain and streamed bodies alike.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/http/http.h"
#include "platform/testing/loopback.h"
#include "platform/testing/remote/mutation.h"
#include "platform/runtime/runtime.h"

namespace ploven::llm {
namespace {

using ploven::testing::expect_clean;
using ploven::testing::Mutator;

constexpr std::size_t kMutations = 300;

// Answers every connection with the bytes of `reply` (read when the request head has arrived), then
// closes it.
class RawServer {
 public:
  RawServer() : listener_(test_support::listen_on_loopback(64)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stopping_ = true;
    ::shutdown(listener_.fd, SHUT_RDWR);
    thread_.join();
    ::close(listener_.fd);
  }

  std::string url(std::string_view path = "/") const { return "http://127.0.0.1:" + std::to_string(listener_.port) + std::string(path); }
  void set_reply(std::string reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      std::string reply;
      {
        std::lock_guard lock(mutex_);
        reply = reply_;
      }
      for (std::size_t sent = 0; sent < reply.size();) {
        const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(fd);
    }
  }

  test_support::LoopbackListener listener_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::string reply_;
  std::thread thread_;
};

// Names in lower case; values of visible ASCII and tab only.
void expect_clean_headers(const http::HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << name;
    EXPECT_TRUE(std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); }))
        << name;
  }
}

// Both ways of reading a response.
rt::Task<void> read_both(http::HttpClient& http, std::string url) {
  http::HttpResponse whole = co_await http.send({http::HttpMethod::Get, url});
  expect_clean_headers(whole.headers);
  http::HttpStreamingResponse streamed = co_await http.send_streaming({http::HttpMethod::Get, url});
  expect_clean_headers(streamed.headers);
  try {
    while (auto chunk = co_await streamed.body.next()) EXPECT_FALSE(chunk->empty());
  } catch (const ServiceError&) {
  }
}

constexpr std::string_view kReplies[] = {
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Request-Id: req-1\r\nRetry-After: 2\r\n"
    "Content-Length: 11\r\n\r\n{\"a\":[1,2]}",
    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 429 Too Many Requests\r\ncontent-type: text/event-stream\r\n"
    "Transfer-Encoding: chunked\r\nx-obs:  folded\r\n  continued\r\n\r\n"
    "7\r\ndata: 1\r\n3\r\n\n\n\r\n0\r\nTrailer: x\r\n\r\n",
    "HTTP/1.0 503 Service Unavailable\nContent-Type: text/plain\nConnection: close\n\nbody until close",
};

TEST(HttpMutation, RawResponses) {
  RawServer server;
  http::HttpClientConfig config;
  config.request_timeout = std::chrono::seconds(20);
  auto http = http::StockHttpClient::create(config);
  std::uint64_t seed = 300;
  for (std::string_view sample : kReplies) {
    Mutator mutator(seed++);
    int failures = 0;
    for (const std::string& reply : mutator.text_mutations(sample, kMutations)) {
      server.set_reply(reply);
      const bool clean = expect_clean<ServiceError>(
          [&](std::string_view) { rt::block_on(read_both(*http, server.url())); }, reply, "raw response");
      if (!clean && ++failures == 5) break;
    }
  }
}

// Replies near the cap on a body read whole, echoing the request's key: each ends in a response or the
// transport's error, and an error reply that still holds the key intact comes back without it.
TEST(HttpMutation, RepliesAtTheBodyCapEchoingTheKey) {
  constexpr std::string_view kKey = "sk-mutation-key-1";
  constexpr std::string_view kSamples[] = {
      "HTTP/1.1 403 Forbidden\r\nX-Request-Id: sk-mutation-key-1\r\nContent-Length: 40\r\n\r\n"
      "{\"error\":\"Bearer sk-mutation-key-1\"}   ",
      "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n20\r\nkey sk-mutation-key-1 and more..\r\n"
      "30\r\n................................................\r\n0\r\n\r\n",
  };
  RawServer server;
  http::HttpClientConfig config;
  config.request_timeout = std::chrono::seconds(20);
  config.max_body_bytes = 64;
  auto http = http::StockHttpClient::create(config);
  std::uint64_t seed = 900;
  for (std::string_view sample : kSamples) {
    Mutator mutator(seed++);
    for (const std::string& reply : mutator.text_mutations(sample, kMutations)) {
      server.set_reply(reply);
      expect_clean<ServiceError>(
          [&](std::string_view) {
            http::HttpRequest request{http::HttpMethod::Get, server.url(), {{"Authorization", "Bearer " + std::string(kKey)}}};
            http::HttpResponse response = rt::block_on(http->send(std::move(request)));
            EXPECT_LE(response.body.size(), 64u);
            if (response.status < 400) return;
            EXPECT_EQ(response.body.find(kKey), std::string::npos) << reply;
            for (const auto& header : response.headers) EXPECT_EQ(header.second.find(kKey), std::string::npos) << reply;
          },
          reply, "capped reply");
    }
  }
}

// A folded header line (one that starts with a blank) first in a response, on a client whose earlier
// transfers stored headers: libcurl must not append it to a header of another transfer.
TEST(HttpMutation, FoldedHeaderLineFirst) {
  RawServer server;
  auto http = http::StockHttpClient::create(http::HttpClientConfig{});
  for (std::string_view reply : {"HTTP/1.1 200 OK\r\n 200 OKContent-Type: application/json\r\nContent-Length: 2\r\n\r\nok",
                                 "HTTP/1.1 200 OK\r\n\tfolded\r\nContent-Length: 2\r\n\r\nok"}) {
    server.set_reply("HTTP/1.1 200 OK\r\nX-First: 1\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_EQ(rt::block_on(http->send({http::HttpMethod::Get, server.url()})).status, 200);
    server.set_reply(std::string(reply));
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(expect_clean<ServiceError>([&](std::string_view) { rt::block_on(read_both(*http, server.url())); }, reply,
                                            "folded header"));
    }
  }
}

}  // namespace
}  // namespace ploven::llm
