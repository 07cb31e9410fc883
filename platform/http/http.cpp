// The stock HTTP client and the streamed body.

#include "platform/http/http.h"

#include <cstdlib>
#include <new>

#include "platform/http/curl_multi.h"
#include "platform/runtime/detail/reactor.h"
#include "platform/runtime/runtime.h"

namespace ploven::http {
namespace {

/// Abandons a transfer when the waiting task goes away before taking it over (a cancelled send).
struct AbandonOnExit {
  std::shared_ptr<Transfer> transfer;
  ~AbandonOnExit() {
    // Null once the transfer was moved out, as `send_streaming` does on success. `send` never
    // moves it out, so there this also runs after a normal end, when the transfer is already done.
    if (transfer) transfer->abandon();
  }
};

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to the empty string counts as unset, so it never reaches the settings as an
  // empty path.
  if (value == nullptr || *value == 0) return std::nullopt;
  return std::string(value);
}

void check_config(const HttpClientConfig& config) {
  auto refuse = [](const std::string& why) {
    throw ServiceError::validation("invalid HTTP client configuration: " + why);
  };
  if (config.user_agent) {
    // The bytes are read as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be
    // negative, fall below 32 and be refused. A tab passes; CR and LF, which would end the header
    // line early, do not.
    for (unsigned char c : *config.user_agent) {
      if ((c < 32 && c != '\t') || c == 127) refuse("the user agent holds a control character");
    }
  }
  // Zero passes this check and the next; an absent time-out skips them.
  if (config.request_timeout && config.request_timeout->count() < 0) refuse("the request time-out is negative");
  if (config.connect_timeout && config.connect_timeout->count() < 0) refuse("the connect time-out is negative");
  if (config.max_body_bytes == 0) refuse("the body limit is zero");
  if (config.max_connections_per_host == 0) refuse("the connections per host are zero");
}

}  // namespace

ByteChunkStream::ByteChunkStream(std::shared_ptr<Transfer> transfer) noexcept : transfer_(std::move(transfer)) {}

ByteChunkStream& ByteChunkStream::operator=(ByteChunkStream&& other) noexcept {
  // Without this test, assigning a stream to itself would abandon the transfer it is still
  // reading.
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
  // A stream that was moved from holds no transfer and reads as ended.
  if (!transfer_) co_return std::nullopt;
  // A wake-up queued for chunks the reader has already taken can find the queue empty while the
  // transfer runs on: that is not the end of the body, so wait again.
  for (;;) {
    std::optional<std::string> chunk = co_await transfer_->next_chunk();
    if (chunk || transfer_->body_ended()) co_return chunk;
  }
}

// The loop tests the optional, not the string, so an empty chunk does not end it. When the body
// breaks off, `next` throws and the text gathered so far is lost.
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

namespace {

std::shared_ptr<CurlMulti> make_multi(const HttpClientConfig& config, rt::Runtime& runtime) {
  // Filled by position, in the order `TransferSettings` declares its fields. Swapping two
  // neighbours of one type, such as the two time-outs or the certificate file and directory, would
  // still compile.
  TransferSettings settings{config.request_timeout,     config.connect_timeout,
                            config.user_agent,          environment("SSL_CERT_FILE"),
                            environment("SSL_CERT_DIR"), config.max_body_bytes,
                            config.max_connections_per_host};
  return CurlMulti::create(runtime.reactor().context(), std::move(settings));
}

// A pool made before a fork: its connections are the parent's too, and closing them in the child
// (a TLS close, say) would break them there. It is left as it is.
void abandon(std::shared_ptr<CurlMulti>& multi) noexcept {
  // The reference moves into a heap object that is never deleted, so the count cannot reach zero
  // and `~CurlMulti` does not run. `multi` is left empty.
  if (multi && new (std::nothrow) std::shared_ptr<CurlMulti>(std::move(multi)) == nullptr) multi.reset();
}

}  // namespace

StockHttpClient::StockHttpClient(Private, HttpClientConfig config) : config_(std::move(config)) {
  rt::Runtime* current = rt::Runtime::current();
  multi_ = make_multi(config_, current != nullptr ? *current : rt::Runtime::shared());
}

StockHttpClient::~StockHttpClient() {
  if (!made_here_.same_process()) abandon(multi_);
}

std::shared_ptr<CurlMulti> StockHttpClient::multi() {
  std::lock_guard lock(multi_mutex_);
  if (!made_here_.same_process()) {
    // Made before the old pool is let go: if this throws, `multi_` and `made_here_` are unchanged
    // and the next call tries again.
    std::shared_ptr<CurlMulti> fresh = make_multi(config_, rt::Runtime::shared());
    abandon(multi_);
    multi_ = std::move(fresh);
    made_here_.renew();
  }
  return multi_;
}

std::string StockHttpClient::debug() const {
  return "StockHttpClient { client: CurlMulti { connections_opened: " + std::to_string(connections_opened()) +
         " }, config: " + config_.debug() + " }";
}

std::uint64_t StockHttpClient::connections_opened() const noexcept { return multi_->connections_opened(); }

rt::Task<HttpResponse> StockHttpClient::send(HttpRequest request) {
  std::shared_ptr<CurlMulti> pool = multi();
  // A request that `prepare_request` refuses throws here, before anything has started.
  auto transfer = std::make_shared<Transfer>(pool, prepare_request(request), request.timeout,
                                             request.connect_timeout, /*streaming=*/false);
  // Set up before `start`, so a task destroyed while it waits below still stops its transfer.
  AbandonOnExit guard{transfer};
  pool->start(transfer);
  co_await transfer->wait_head();
  co_return transfer->take_response();
}

rt::Task<HttpStreamingResponse> StockHttpClient::send_streaming(HttpRequest request) {
  std::shared_ptr<CurlMulti> pool = multi();
  auto transfer = std::make_shared<Transfer>(pool, prepare_request(request), request.timeout,
                                             request.connect_timeout, /*streaming=*/true);
  AbandonOnExit guard{transfer};
  pool->start(transfer);
  co_await transfer->wait_head();
  auto [status, headers] = transfer->take_head();
  // The stream takes over the duty to abandon. Had `take_head` thrown, the guard would still hold
  // the transfer and stop it.
  co_return HttpStreamingResponse{status, std::move(headers), ByteChunkStream(std::move(guard.transfer))};
}

}  // namespace ploven::http
