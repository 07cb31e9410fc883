#pragma once
// What the OpenAI-format providers share on the wire: the JSON request body, the mapping of a reply's
// status onto the model error, and the stream of chunks read from a streaming reply's body.

#include <string_view>

#include "platform/http/http.h"
#include "llm/providers/openai/openai_format.h"
#include "llm/types/model.h"

namespace ploven::llm::providers {

/// Sets `body` as the compact JSON body and appends "Content-Type: application/json". A value that cannot
/// be written fails with ServiceError::Serialization.
void set_json_body(http::HttpRequest& request, const codec::Json& body);

/// What a 404 means to the caller: the model named in the request is unknown, or a plain HTTP error.
enum class NotFound : bool { ModelNotFound, HttpError };

/// Throws for a reply outside 200 to 299: 401 `Auth` ("authentication failed"); 404 `ModelNotFound`
/// carrying the body text (or the HTTP error, per `not_found`); 429 `RateLimited` with the retry-after
/// delay; any other status the provider HTTP error for `provider` and `url`.
void check_reply_status(std::string_view provider, std::string_view url, const http::HttpResponse& response,
                        NotFound not_found = NotFound::ModelNotFound);
/// The same for the head of a streaming reply, whose body is not read: 404 carries "model not found",
/// other statuses give the HTTP error without a body.
void check_stream_status(std::string_view provider, std::string_view url, const http::HttpStreamingResponse& head);

/// `check_reply_status` with its default 404 meaning, the plain and the extended reply forms
/// (`read_chat_reply`) and the stream below, as the OpenAI-format wire formats name them.
void check_oai_reply(std::string_view provider, std::string_view url, const http::HttpResponse& response);
ModelResponse read_plain_reply(std::string_view body, std::chrono::steady_clock::time_point started,
                               const tracing::Span& span);
ModelResponse read_extended_reply(std::string_view body, std::chrono::steady_clock::time_point started,
                                  const tracing::Span& span);
ChunkStreamPtr open_oai_stream(http::ByteChunkStream body);

/// The chunks of an OpenAI-format streaming reply. A transport failure while the body is read is one
/// `CompletionError::Stream` item carrying the transport's text.
class OaiSseStream final : public ChunkStream {
 public:
  explicit OaiSseStream(http::ByteChunkStream body) : body_(std::move(body)) {}
  rt::Task<std::optional<StreamChunk>> next() override;

 private:
  http::ByteChunkStream body_;
  OaiStreamReader reader_;
  bool ended_ = false;
};

}  // namespace ploven::llm::providers
