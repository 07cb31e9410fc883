#include "llm/providers/openai/openai_http.h"

#include "llm/providers/hosted/http_errors.h"
#include "llm/providers/hosted/sse_chunk_stream.h"
#include "platform/codec/text.h"

namespace ploven::llm::providers {

void set_json_body(http::HttpRequest& request, const codec::Json& body) {
  try {
    request.body = codec::to_json_string(body);
  } catch (const codec::JsonError& e) {
    throw ServiceError::serialization(e.what());
  }
  request.headers.emplace_back("Content-Type", "application/json");
}

void check_reply_status(std::string_view provider, std::string_view url, const http::HttpResponse& response,
                        NotFound not_found) {
  const std::uint16_t status = response.status;
  if (status >= 200 && status <= 299) return;
  if (status == 401) throw ServiceError::auth("authentication failed");
  if (status == 404 && not_found == NotFound::ModelNotFound) {
    throw ServiceError::completion(CompletionErrorKind::model_not_found(reply_text_for_error(response.body)));
  }
  if (status == 429) throw ServiceError::rate_limited(parse_retry_after(response.headers));
  throw provider_http_error(provider, url, status, response.headers, response.body);
}

void check_stream_status(std::string_view provider, std::string_view url, const http::HttpStreamingResponse& head) {
  const std::uint16_t status = head.status;
  if (status >= 200 && status <= 299) return;
  if (status == 401) throw ServiceError::auth("authentication failed");
  if (status == 404) throw ServiceError::completion(CompletionErrorKind::model_not_found("model not found"));
  if (status == 429) throw ServiceError::rate_limited(parse_retry_after(head.headers));
  throw provider_status_error(provider, url, status, head.headers);
}

void check_oai_reply(std::string_view provider, std::string_view url, const http::HttpResponse& response) {
  check_reply_status(provider, url, response);
}

ModelResponse read_plain_reply(std::string_view body, std::chrono::steady_clock::time_point started,
                               const tracing::Span& span) {
  return read_chat_reply(body, ReplyForm::Plain, started, span);
}

ModelResponse read_extended_reply(std::string_view body, std::chrono::steady_clock::time_point started,
                                  const tracing::Span& span) {
  return read_chat_reply(body, ReplyForm::Extended, started, span);
}

ChunkStreamPtr open_oai_stream(http::ByteChunkStream body) { return std::make_unique<OaiSseStream>(std::move(body)); }

rt::Task<std::optional<StreamChunk>> OaiSseStream::next() {
  for (;;) {
    if (auto chunk = reader_.next()) co_return chunk;
    if (ended_) co_return std::nullopt;
    std::optional<std::string> bytes = co_await next_body_piece(body_);
    if (!bytes) {
      ended_ = true;
      co_return reader_.finish();
    }
    reader_.feed(*bytes);
  }
}

}  // namespace ploven::llm::providers
