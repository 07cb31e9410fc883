#pragma once
// What the providers with wire formats of their own (Anthropic, Gemini) do with a reply once it is read:
// the completion span's fields and the response's price; and their wire format for the hosted frame.

#include <chrono>
#include <memory>

#include "platform/http/http.h"
#include "llm/providers/hosted/hosted_frame.h"
#include "llm/types/response.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm::providers {

/// Records on `span` the whole milliseconds since `started`, the token counts when the response has usage
/// and its finish reason when it has one; sets the response's cost from the pricing registry (by the
/// model the response names) when it has usage and the model is priced.
void finish_completion(ModelResponse& response, const tracing::Span& span, std::chrono::steady_clock::time_point started);

/// The frame's functions for a format with status mappings of its own (`ReplyError(url, status, headers,
/// body)` and `StreamError(url, status, headers)`, each the error or nothing), a body reader `ReadBody`
/// whose result `IntoResponse` converts, and a chunk stream `Stream` over the body.
template <auto ReplyError, auto StreamError, auto ReadBody, auto IntoResponse, class Stream>
struct OwnWireFormat {
  static void check_reply(std::string_view, std::string_view url, const http::HttpResponse& response) {
    if (auto error = ReplyError(url, response.status, response.headers, response.body)) throw *error;
  }
  static void check_stream(std::string_view, std::string_view url, const http::HttpStreamingResponse& head) {
    if (auto error = StreamError(url, head.status, head.headers)) throw *error;
  }
  static ModelResponse read_reply(std::string_view body, std::chrono::steady_clock::time_point started,
                                  const tracing::Span& span) {
    ModelResponse result = IntoResponse(ReadBody(body));
    finish_completion(result, span, started);
    return result;
  }
  static ChunkStreamPtr open_stream(http::ByteChunkStream body) { return std::make_unique<Stream>(std::move(body)); }

  static constexpr WireFormat format(std::string_view target, std::string_view complete_event,
                                     std::string_view stream_event) {
    return {target, complete_event, stream_event, &check_reply, &check_stream, &read_reply, &open_stream};
  }
};

}  // namespace ploven::llm::providers
