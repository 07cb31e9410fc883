/*
 * Lets telemetry exporters post through the program's own HTTP client by adapting it to the
 * HttpPoster interface.
 */
#include "telemetry/exporters/http_poster.h"

#include "llm/http/http.h"

namespace ploven::telemetry {

namespace {

class ClientPoster final : public otel::HttpPoster {
 public:
  explicit ClientPoster(std::shared_ptr<llm::HttpClient> client) : client_(std::move(client)) {}

  rt::Task<otel::PostReply> post(otel::PostRequest request) override {
    llm::HttpRequest out{llm::HttpMethod::Post, std::move(request.url), std::move(request.headers),
                         std::move(request.body)};
    // The status is handed on unjudged, so an error status is a normal reply here; an exception
    // from send reaches whoever awaits the post.
    llm::HttpResponse reply = co_await client_->send(std::move(out));
    co_return otel::PostReply{reply.status, std::move(reply.body)};
  }

 private:
  std::shared_ptr<llm::HttpClient> client_;
};

}  // namespace

std::shared_ptr<otel::HttpPoster> make_http_poster() {
  return std::make_shared<ClientPoster>(llm::StockHttpClient::create(llm::HttpClientConfig{}));
}

}  // namespace ploven::telemetry
