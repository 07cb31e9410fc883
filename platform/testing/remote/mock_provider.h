#pragma once
// The mock provider server (tests/support/mock_provider.py) for C++ tests: started once per test program on
// free loopback ports, stopped when the program exits. Each test talks to it through its own
// `MockSession`, whose request log and scripted replies no other test sees.
//
//     MockSession mock;
//     mock.script("POST", "/v1/chat", {R"({"status": 200, "body": "hi", "split": [1]})"});
//     co_await client->send({http::HttpMethod::Post, mock.url("/v1/chat")});
//     auto log = mock.log();  // what the server received

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace ploven::testing {

/// One request the mock server received.
struct LoggedRequest {
  std::string method;
  std::string path;   // without the session prefix
  std::string query;  // as sent
  http::HttpHeaders headers;  // in the order received, names as sent
  std::string body;
  std::string http_version;  // "1.1" or "2"
  std::string peer;          // the client's address:port (tells connections apart)
};

/// The listeners of the running server.
enum class MockListener { Http, HttpAlt, Https, Http2 };

/// The server process; started on first use. Fails the calling test (and returns a server without ports)
/// when it cannot be started.
struct MockServer {
  std::uint16_t http = 0, http_alt = 0, https = 0, h2 = 0;
  std::string ca_file;  // the test CA that signed the TLS listeners' certificate
  static const MockServer& get();
};

/// A private namespace on the shared server. Not thread-safe; one per test.
class MockSession {
 public:
  MockSession();
  const std::string& id() const noexcept { return id_; }
  /// The absolute URL of `path` (which starts with "/") in this session on `listener`; `host` defaults
  /// to 127.0.0.1.
  std::string url(std::string_view path, MockListener listener = MockListener::Http,
                  std::string_view host = "127.0.0.1") const;
  /// The base URL of this session ("http://127.0.0.1:P/s/ID").
  std::string base(MockListener listener = MockListener::Http) const;
  /// Queues replies (JSON objects, see mock_provider.py) for `method` ("*" for any) and `path`.
  void script(std::string_view method, std::string_view path, const std::vector<std::string>& replies) const;
  /// The requests received so far, in order.
  std::vector<LoggedRequest> log() const;

 private:
  std::string id_;
};

/// Sets SSL_CERT_FILE to the mock's CA for the life of the guard (then restores it).
class TrustMockCa {
 public:
  TrustMockCa();
  ~TrustMockCa();
  TrustMockCa(const TrustMockCa&) = delete;
  TrustMockCa& operator=(const TrustMockCa&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace ploven::testing
