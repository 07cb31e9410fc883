/*
 * Adapts the platform's HTTP client to the poster interface the exporters send through, moving the
 * request's parts across and copying back only status and body.
 */
#include "exporters/http_poster.h"

#include "platform/http/http.h"

namespace ploven::telemetry {

namespace {

class ClientPoster final : public otel::HttpPoster {
 public:
  explicit ClientPoster(std::shared_ptr<http::HttpClient> client) : client_(std::move(client)) {}

  rt::Task<otel::PostReply> post(otel::PostRequest request) override {
    http::HttpRequest out{http::HttpMethod::Post, std::move(request.url), std::move(request.headers),
                         std::move(request.body)};
    // An exception from the client passes through to the caller; an error status such as 500 comes
    // back as an ordinary reply.
    http::HttpResponse reply = co_await client_->send(std::move(out));
    co_return otel::PostReply{reply.status, std::move(reply.body)};
  }

 private:
  std::shared_ptr<http::HttpClient> client_;
};

}  // namespace

std::shared_ptr<otel::HttpPoster> make_http_poster() {
  return std::make_shared<ClientPoster>(http::StockHttpClient::create(http::HttpClientConfig{}));
}

}  // namespace ploven::telemetry
