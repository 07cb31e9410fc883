/*
 * Runs each hosted call in a fixed order: open the span, build the request inside it, send, check
 * the status, then read the body or open it as a stream. The wire format's function pointers do
 * the service-specific steps, and failed checks leave the coroutine as exceptions.
 */
#include "llm/providers/hosted/hosted_frame.h"

#include "llm/providers/openai/openai_format.h"
#include "llm/providers/openai/openai_http.h"

namespace ploven::llm::providers {

rt::Task<EmbeddingResponse> HostedService::send_embedding(std::string_view provider, http::HttpRequest http) const {
  // Copied first because the request is moved into the send, while the status check still needs
  // its URL.
  const std::string url = http.url;
  const std::string name(provider);
  http::HttpResponse response = co_await client_->send(std::move(http));
  check_reply_status(name, url, response);
  co_return read_embedding_reply(response.body);
}

void HostedChatModel::request_event(std::string_view message, const std::string& model) const {
  PLOVEN_EVENT(tracing::Level::Debug, wire_->target, message, {"model", model});
}

tracing::Span HostedChatModel::open_span(const char* name, const std::string& model) const {
  return PLOVEN_SPAN(tracing::Level::Info, wire_->target, name, {"provider", provider_name()}, {"model", model});
}

http::HttpRequest HostedChatModel::build(const tracing::Span& span, std::string_view event, const std::string& model,
                                   const ModelRequest& request, bool stream) const {
  // The guard ends with this function, before the caller's co_await, so the span is not left
  // entered on the thread while the coroutine is suspended.
  auto entered = span.enter();
  request_event(event, model);
  return wire_request(model, request, stream);
}

rt::Task<ModelResponse> HostedChatModel::complete(ModelRequest request) {
  const std::string model = request.model.value_or(model_id());
  const tracing::Span span = open_span("llm.complete", model);
  const auto started = WireFormat::Clock::now();
  http::HttpRequest http = build(span, wire_->complete_event, model, request, false);
  const std::string url = http.url;
  http::HttpResponse response = co_await http_client()->send(std::move(http));
  // Throws on a failing status, so an error body never reaches the reply reader.
  wire_->check_reply(provider_name(), url, response);
  co_return wire_->read_reply(response.body, started, span);
}

rt::Task<ChunkStreamPtr> HostedChatModel::stream(ModelRequest request) {
  const std::string model = request.model.value_or(model_id());
  const tracing::Span span = open_span("llm.stream", model);
  const auto started = WireFormat::Clock::now();
  http::HttpRequest http = build(span, wire_->stream_event, model, request, true);
  const std::string url = http.url;
  http::HttpStreamingResponse head = co_await http_client()->send_streaming(std::move(http));
  wire_->check_stream(provider_name(), url, head);
  // Measures the time until the reply's head arrived and passed its check, not the time spent
  // reading chunks.
  span.record("duration_ms", elapsed_ms(started));
  co_return wire_->open_stream(std::move(head.body));
}

}  // namespace ploven::llm::providers
