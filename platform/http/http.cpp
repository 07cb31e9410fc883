// The stock HTTP client and the streamed body.

#include "platform/http/http.h"

#include <cstdlib>

#include "platform/http/curl_multi.h"
#include "platform/runtime/detail/reactor.h"
#include "platform/runtime/runtime.h"

namespace ploven::http {
namespace {

/// Abandons a transfer when the waiting task goes away before taking it over (a cancelled send).
struct AbandonOnExit {
  std::shared_ptr<Transfer> transfer;
  ~AbandonOnExit() {
    if (transfer) transfer->abandon();
  }
};

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == 0) return std::nullopt;
  return std::string(value);
}

void check_config(const HttpClientConfig& config) {
  auto refuse = [](const std::string& why) {
    throw ServiceError::validation("invalid HTTP client configuration: " + why);
  };
  if (config.user_agent) {
    for (unsigned char c : *config.user_agent) {
      if ((c < 32 && c != '\t') || c == 127) refuse("the user agent holds a control character");
    }
  }
  if (config.request_timeout && config.request_timeout->count() < 0) refuse("the request time-out is negative");
  if (config.connect_timeout && config.connect_timeout->count() < 0) refuse("the connect time-out is negative");
  if (config.max_body_bytes == 0) refuse("the body limit is zero");
  if (config.max_connections_per_host == 0) refuse("the connections per host are zero");
}

}  // namespace

ByteChunkStream::ByteChunkStream(std::shared_ptr<Transfer> transfer) noexcept : transfer_(std::move(transfer)) {}

ByteChunkStream& ByteChunkStream::operator=(ByteChunkStream&& other) noexcept {
  if (this != &other) {
    if (transfer_) transfer_->abandon();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

ByteChunkStream::~ByteChunkStream() {
  if (transfer_) transfer_->abandon();
}

rt::Task<std::optional<std::string>> ByteChunkStream::next() {
  if (!transfer_) co_return std::nullopt;
  // A wake-up queued for chunks the reader has already taken can find the queue empty while the
  // transfer runs on: that is not the end of the body, so wait again.
  for (;;) {
    std::optional<std::string> chunk = co_await transfer_->next_chunk();
    if (chunk || transfer_->body_ended()) co_return chunk;
  }
}

rt::Task<std::string> ByteChunkStream::read_all() {
  std::string out;
  while (auto chunk = co_await next()) out += *chunk;
  co_return out;
}

struct StockHttpClient::Private {};

std::shared_ptr<StockHttpClient> StockHttpClient::create(HttpClientConfig config) {
  check_config(config);
  return std::make_shared<StockHttpClient>(Private{}, std::move(config));
}

StockHttpClient::StockHttpClient(Private, HttpClientConfig config) : config_(std::move(config)) {
  rt::Runtime* current = rt::Runtime::current();
  rt::Runtime& runtime = current != nullptr ? *current : rt::Runtime::shared();
  TransferSettings settings{config_.request_timeout,     config_.connect_timeout,
                            config_.user_agent,          environment("SSL_CERT_FILE"),
                            environment("SSL_CERT_DIR"), config_.max_body_bytes,
                            config_.max_connections_per_host};
  multi_ = CurlMulti::create(runtime.reactor().context(), std::move(settings));
}

StockHttpClient::~StockHttpClient() = default;

std::string StockHttpClient::debug() const {
  return "StockHttpClient { client: CurlMulti { connections_opened: " + std::to_string(connections_opened()) +
         " }, config: " + config_.debug() + " }";
}

std::uint64_t StockHttpClient::connections_opened() const noexcept { return multi_->connections_opened(); }

rt::Task<HttpResponse> StockHttpClient::send(HttpRequest request) {
  auto transfer = std::make_shared<Transfer>(multi_, prepare_request(request), request.timeout,
                                             request.connect_timeout, /*streaming=*/false);
  AbandonOnExit guard{transfer};
  multi_->start(transfer);
  co_await transfer->wait_head();
  co_return transfer->take_response();
}

rt::Task<HttpStreamingResponse> StockHttpClient::send_streaming(HttpRequest request) {
  auto transfer = std::make_shared<Transfer>(multi_, prepare_request(request), request.timeout,
                                             request.connect_timeout, /*streaming=*/true);
  AbandonOnExit guard{transfer};
  multi_->start(transfer);
  co_await transfer->wait_head();
  auto [status, headers] = transfer->take_head();
  co_return HttpStreamingResponse{status, std::move(headers), ByteChunkStream(std::move(guard.transfer))};
}

}  // namespace ploven::http
