#include "model-cache/hub/transport.h"

#include <chrono>

#include "platform/http/http.h"

namespace ploven::model_cache::hub {

namespace {

/// A body read from the model layer's streamed response.
class HttpBody final : public BodyReader {
 public:
  explicit HttpBody(http::ByteChunkStream stream) : stream_(std::move(stream)) {}
  rt::Task<std::optional<std::string>> next() override { co_return co_await stream_.next(); }

 private:
  http::ByteChunkStream stream_;
};

/// The hub's transport over one stock HTTP client (its own connection pool). Redirects are left to the
/// hub client, which decides for each hop whether the token goes with it.
class HttpTransport final : public Transport {
 public:
  explicit HttpTransport(std::shared_ptr<http::HttpClient> client) : client_(std::move(client)) {}

  rt::Task<FetchResponse> fetch(FetchRequest request) override {
    http::HttpRequest http(http::HttpMethod::Get, std::move(request.url), std::move(request.headers));
    http.follow_redirects = false;
    // Model files are read in bursts (a buffer is written to disk while the next fills): a deeper queue
    // than the default keeps the connection from pausing between them.
    http.stream_buffer = 4 * 1024 * 1024;
    http::HttpStreamingResponse response = co_await client_->send_streaming(std::move(http));
    FetchResponse out;
    out.status = response.status;
    out.headers = std::move(response.headers);
    out.body = std::make_unique<HttpBody>(std::move(response.body));
    co_return out;
  }

 private:
  std::shared_ptr<http::HttpClient> client_;
};

}  // namespace

std::shared_ptr<Transport> default_transport() {
  http::HttpClientConfig config;
  // One byte range may take a while on a slow link; connecting may not.
  config.request_timeout = std::chrono::minutes(10);
  config.connect_timeout = std::chrono::seconds(10);
  config.user_agent = "ploven-model-cache";
  return std::make_shared<HttpTransport>(http::StockHttpClient::create(std::move(config)));
}

}  // namespace ploven::model_cache::hub
