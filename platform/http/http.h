#pragma once
// The HTTP transport of the model layer and of every area that talks to a web service: one small interface,
// `HttpClient`, and its stock implementation over libcurl, driven by the runtime's socket reactor (no
// thread per request; HTTP/1.1 keep-alive, HTTP/2 multiplexing over TLS, certificate checks always on).
//
// How to use it (inside a runtime task):
//
//     auto client = StockHttpClient::create(HttpClientConfig{});           // 60 s total, 10 s connect
//     HttpRequest request{HttpMethod::Post, base_url + "/v1/things"};
//     request.headers = {{"content-type", "application/json"}, {"authorization", "Bearer " + key}};
//     request.body = R"({"a":1})";
//     HttpResponse response = co_await client->send(std::move(request));  // throws ServiceError (Request)
//     if (response.status != 200) ... // any status is a successful send: interpreting it is the caller's
//
//     HttpStreamingResponse stream = co_await client->send_streaming(std::move(request));
//     while (auto chunk = co_await stream.body.next()) consume(*chunk);    // throws on a broken body
//
// Share one client (a `std::shared_ptr<HttpClient>`) between all requests of a component: connections are
// pooled per client. Any number of requests may be in flight at once from any tasks.
//
// - Request headers go out in list order (a repeated name is sent repeatedly); query pairs are appended to
//   the URL's own query, form-encoded. A header name that is not a token, a header value holding a control
//   character (other than tab) or DEL, or a URL that is not absolute http(s) makes the send fail.
// - Response headers come in the order received, names in lower case; a value with a byte outside visible
//   ASCII and tab reads as "".
// - Time-outs: the client's config gives the defaults; a request may set its own. The total time-out covers
//   the whole exchange, a streamed body included. A time-out fails like any transport error.
// - A streamed body is a bounded queue of chunks: when the reader falls behind, the transfer pauses (TCP or
//   HTTP/2 flow control holds the peer back), so memory stays flat however large the body.
// - Redirects (301, 302, 303, 307, 308) are followed up to 10 times; a hop to another origin (scheme, host
//   or port) drops every credential header (`is_credential_header`). 303, and 301/302 after a POST, become
//   a GET without body.
// - Transport failures are `ServiceError::request` with the transport's text; no error text, log line or
//   debug form carries a header value or the URL's query (where keys may travel).
// - A request is sent once: when the connection it was written to closes without a reply, the send fails
//   ("error sending request: Empty reply from server") rather than sending it again, since the server may
//   have acted on it; retrying is the caller's policy. A pooled connection the server closed while idle is
//   replaced before the request is written, without a failure.
// - A body read whole (`send`) is held in memory, so it is capped (`HttpClientConfig::max_body_bytes`,
//   128 MiB by default; a request may set its own): a reply announcing a larger Content-Length is refused
//   before its body is read, and one growing past the cap is abandoned, both as `ServiceError::request`.
//   A streamed body is never held whole and is not capped here (its readers bound what they keep).
// - A reply with an error status (400 and above) comes back with every credential of its request
//   (`RequestCredentials`) replaced by "<redacted>" in its header values and, read whole, its body: servers
//   echo keys there, and that text goes into errors and log lines. Other replies are returned as received.
// - At most `max_connections_per_host` connections are open to one host (scheme, host and port) at once;
//   further requests wait for one of them, so a burst of calls cannot exhaust the file descriptors. Under a
//   descriptor limit (RLIMIT_NOFILE) too low for that cap, the connections of all hosts together are bounded
//   by half the descriptors free when the client is made (after a reserve); a request that gets no socket
//   anyway fails naming EMFILE and the limit.
// - TLS trusts the system's CA store, or the bundle named by SSL_CERT_FILE / the folder SSL_CERT_DIR when
//   those are set when the client is created.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/runtime/fork.h"
#include "platform/runtime/task.h"

namespace ploven::http {

using HttpDuration = std::chrono::nanoseconds;

/// The transport configuration. A plain value.
struct HttpClientConfig {
  /// Cap on one whole request, from connecting until the body has been read; nullopt = no limit.
  std::optional<HttpDuration> request_timeout = std::chrono::seconds(60);
  /// Cap on connection establishment (TCP and TLS); nullopt = no limit.
  std::optional<HttpDuration> connect_timeout = std::chrono::seconds(10);
  /// The User-Agent header of every request, when set.
  std::optional<std::string> user_agent;
  /// The largest body `send` reads into memory (see above); at least 1.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  /// The most connections open at once to one host; further requests queue. At least 1.
  std::size_t max_connections_per_host = kDefaultMaxConnectionsPerHost;

  static constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{128} << 20;
  static constexpr std::size_t kDefaultMaxConnectionsPerHost = 256;

  /// Neither time-out nor User-Agent.
  static HttpClientConfig unlimited() {
    HttpClientConfig config;
    config.request_timeout.reset();
    config.connect_timeout.reset();
    return config;
  }
  /// "HttpClientConfig { request_timeout: Some(60s), connect_timeout: Some(10s), user_agent: None }".
  std::string debug() const;
  friend bool operator==(const HttpClientConfig&, const HttpClientConfig&) = default;
};

/// A duration in the debug form: "60s", "1.5s", "250ms", "1.2µs", "7ns".
std::string debug_duration(HttpDuration duration);

enum class HttpMethod : std::uint8_t { Get, Post, Put, Delete, Patch };
/// "GET", "POST", "PUT", "DELETE", "PATCH".
std::string_view http_method_name(HttpMethod method) noexcept;

/// (name, value) pairs in order.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

/// The first value of header `name` (compared without regard to ASCII case), or nullopt.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) noexcept;

/// Whether a request header carries a credential (Authorization, Proxy-Authorization, Cookie, x-api-key,
/// api-key, x-goog-api-key, and any name containing "api-key", "apikey", "token", "secret", "auth" or
/// "password"): such headers are not sent across origins on a redirect.
bool is_credential_header(std::string_view name) noexcept;

/// One request. A plain value.
struct HttpRequest {
  HttpRequest() = default;
  HttpRequest(HttpMethod method, std::string url, HttpHeaders headers = {},
              std::optional<std::string> body = std::nullopt)
      : method(method), url(std::move(url)), headers(std::move(headers)), body(std::move(body)) {}

  HttpMethod method = HttpMethod::Get;
  std::string url;  // absolute http(s) URL
  HttpHeaders headers;
  HttpHeaders query;  // appended to the URL's query in order
  std::optional<std::string> body;
  /// Per-request time-outs; nullopt = the client's.
  std::optional<HttpDuration> timeout;
  std::optional<HttpDuration> connect_timeout;
  /// Whether redirects are followed; when false a redirect reply is the response (a client that follows
  /// them itself, deciding per hop which headers go along).
  bool follow_redirects = true;
  /// Bytes a streamed body may hold queued before the transfer pauses for the reader; nullopt = 256 KiB.
  /// A reader that takes large amounts in bursts (a download written to disk) keeps the transfer flowing
  /// with a larger queue.
  std::optional<std::size_t> stream_buffer;
  /// The largest body `send` reads into memory for this request; nullopt = the client's. A caller that
  /// legitimately holds more (a file fetched into memory) raises it.
  std::optional<std::size_t> max_body_bytes;
};

/// A fully read response. A plain value.
struct HttpResponse {
  std::uint16_t status = 0;
  HttpHeaders headers;
  std::string body;
};

class Transfer;

/// The body of a streamed response: chunks of bytes in order. Owned by one reader at a time; dropping it
/// cancels the transfer.
class ByteChunkStream {
 public:
  ByteChunkStream() noexcept = default;
  explicit ByteChunkStream(std::shared_ptr<Transfer> transfer) noexcept;
  ByteChunkStream(ByteChunkStream&&) noexcept = default;
  ByteChunkStream& operator=(ByteChunkStream&&) noexcept;
  ~ByteChunkStream();

  /// The next chunk (never empty); nullopt at the end of the body. Throws ServiceError (Request) when the
  /// transfer fails while the body is read; after that the stream is at its end.
  rt::Task<std::optional<std::string>> next();
  /// Reads the rest of the body into one string.
  rt::Task<std::string> read_all();

 private:
  std::shared_ptr<Transfer> transfer_;
};

/// The head of a response whose body is read as it arrives.
struct HttpStreamingResponse {
  std::uint16_t status = 0;
  HttpHeaders headers;
  ByteChunkStream body;
};

/// The transport interface. Implementations are thread-safe: one client serves any number of concurrent
/// requests. Both operations fail with ServiceError (Request) on a transport failure; an HTTP error status
/// is a successful result.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  /// For logs and the Python repr of handles. Never shows a credential.
  virtual std::string debug() const = 0;
  virtual rt::Task<HttpResponse> send(HttpRequest request) = 0;
  /// Completes when the response head has arrived; the body follows through the stream.
  virtual rt::Task<HttpStreamingResponse> send_streaming(HttpRequest request) = 0;
  /// The configuration of a stock client; nullopt for other transports.
  virtual std::optional<HttpClientConfig> config() const { return std::nullopt; }
};

class CurlMulti;

/// The stock transport: one libcurl multi handle (its own connection pool) driven by the reactor of the
/// runtime it was created on (the shared runtime outside one). Immutable after construction, but for
/// one change: in a process forked after it was made, the first request gives it a new pool on the
/// child's shared runtime (the parent's connections stay the parent's, left untouched).
class StockHttpClient final : public HttpClient {
 public:
  /// Throws ServiceError (Validation) when the configuration cannot be used: a User-Agent holding a
  /// control character or DEL.
  static std::shared_ptr<StockHttpClient> create(HttpClientConfig config);
  ~StockHttpClient() override;

  std::string debug() const override;
  rt::Task<HttpResponse> send(HttpRequest request) override;
  rt::Task<HttpStreamingResponse> send_streaming(HttpRequest request) override;
  std::optional<HttpClientConfig> config() const override { return config_; }

  /// Connections this client opened so far (for tests of reuse and for diagnostics).
  std::uint64_t connections_opened() const noexcept;

  struct Private;
  StockHttpClient(Private, HttpClientConfig config);

 private:
  /// The pool of this process.
  std::shared_ptr<CurlMulti> multi();

  HttpClientConfig config_;
  std::mutex multi_mutex_;  // guards multi_ and made_here_ after a fork
  std::shared_ptr<CurlMulti> multi_;
  rt::ForkGuard made_here_;
};

}  // namespace ploven::http
