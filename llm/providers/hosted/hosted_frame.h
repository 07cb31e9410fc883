#pragma once
// The one frame every hosted chat service runs in: a span per call, the request built inside it, the
// send, the status check, and the reply read whole or opened as a stream. What differs between the
// services is their wire format: a `WireFormat` (status checks, reply reader, stream decoder, tracing
// target and texts) and the provider's own `wire_request` (path, headers, body). Each provider is only
// that description.
//
// `HostedService` is what every hosted model holds besides: the shared HTTP client and the provider-level
// retry configuration, recorded here once (a copy made by `with_retry_config` shares the client).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "engine/run/retry.h"
#include "platform/http/http.h"
#include "llm/types/model.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm::providers {

/// The HTTP client and retry configuration of a hosted model. Immutable once built.
class HostedService {
 public:
  const std::shared_ptr<http::HttpClient>& http_client() const { return client_; }
  const std::shared_ptr<const engine::RetryConfig>& retry_config() const { return retry_config_; }

 protected:
  explicit HostedService(std::shared_ptr<http::HttpClient> client) : client_(std::move(client)) {}

  /// A copy of `self` with `config` as its retry configuration, sharing the client.
  template <class Self>
  static std::shared_ptr<Self> copy_with_retry(const Self& self, engine::RetryConfig config) {
    auto copy = std::make_shared<Self>(self);
    copy->retry_config_ = std::make_shared<const engine::RetryConfig>(config);
    return copy;
  }

  /// Sends `http` and reads an OpenAI-format embedding reply; statuses as `check_reply_status`.
  rt::Task<EmbeddingResponse> send_embedding(std::string_view provider, http::HttpRequest http) const;

 private:
  std::shared_ptr<http::HttpClient> client_;
  std::shared_ptr<const engine::RetryConfig> retry_config_;
};

/// How one hosted chat service reads what comes back. Plain functions, so that a format is a constant.
struct WireFormat {
  using Clock = std::chrono::steady_clock;

  /// The tracing target of the span and the request event.
  std::string_view target;
  /// The debug event's text before the request is built, for a whole reply and for a stream.
  std::string_view complete_event;
  std::string_view stream_event;
  /// Throws the model error for a whole reply outside 200 to 299.
  void (*check_reply)(std::string_view provider, std::string_view url, const http::HttpResponse& response);
  /// The same for the head of a streaming reply.
  void (*check_stream)(std::string_view provider, std::string_view url, const http::HttpStreamingResponse& head);
  /// The response of a whole reply's body; records the span's fields and the price.
  ModelResponse (*read_reply)(std::string_view body, Clock::time_point started, const tracing::Span& span);
  /// The chunk stream over a streaming reply's body.
  ChunkStreamPtr (*open_stream)(http::ByteChunkStream body);
};

/// A hosted chat service: `complete` and `stream` run the frame over the provider's wire format.
class HostedChatModel : public CompletionModel, public HostedService {
 public:
  rt::Task<ModelResponse> complete(ModelRequest request) final;
  rt::Task<ChunkStreamPtr> stream(ModelRequest request) final;

 protected:
  HostedChatModel(const WireFormat& wire, std::shared_ptr<http::HttpClient> client)
      : HostedService(std::move(client)), wire_(&wire) {}

  /// The name the span, the errors and the event carry ("openai", a compatible service's own name).
  virtual std::string_view provider_name() const = 0;
  /// The request for a call whose effective model is `model` (the request's, else `model_id()`).
  virtual http::HttpRequest wire_request(const std::string& model, const ModelRequest& request, bool stream) const = 0;
  /// Writes the request event (at debug level, target of the wire format); by default it names the model.
  virtual void request_event(std::string_view message, const std::string& model) const;

  const WireFormat& wire() const { return *wire_; }

 private:
  tracing::Span open_span(const char* name, const std::string& model) const;
  /// Writes the request event and builds the request, both inside `span`.
  http::HttpRequest build(const tracing::Span& span, std::string_view event, const std::string& model,
                    const ModelRequest& request, bool stream) const;

  const WireFormat* wire_;
};

}  // namespace ploven::llm::providers
