#pragma once
// The chunks of a streaming reply whose server-sent events a wire format's decoder turns into chunks one
// by one (the Anthropic and Gemini streams): the body is read only when the consumer asks for the next
// chunk, split anywhere (inside a line, inside a UTF-8 character). A transport failure while the body is
// read, or a line past the reader's bound, is one `CompletionError::Stream` item; the stream goes on if
// polled again and ends when the body ends. One consumer at a time.

#include <optional>
#include <string>
#include <utility>

#include "platform/http/http.h"
#include "llm/providers/hosted/sse.h"
#include "platform/error/error.h"
#include "llm/types/model.h"

namespace ploven::llm::providers {

/// The reader's next event; a line past its bound is the stream error carrying its text.
std::optional<SseEvent> next_sse_event(SseReader& reader);

/// The next piece of a streaming reply's body, or nothing at its end; a transport failure is the stream
/// error carrying the transport's text.
rt::Task<std::optional<std::string>> next_body_piece(http::ByteChunkStream& body);

/// `Decoder` has `std::optional<StreamChunk> on_event(std::string_view event, std::string_view data)`,
/// which may throw ServiceError for an event that does not read.
template <class Decoder>
class SseChunkStream final : public ChunkStream {
 public:
  explicit SseChunkStream(http::ByteChunkStream body) : body_(std::move(body)) {}

  rt::Task<std::optional<StreamChunk>> next() override {
    for (;;) {
      if (std::optional<SseEvent> event = next_sse_event(sse_)) {
        if (std::optional<StreamChunk> chunk = decoder_.on_event(event->event, event->data)) co_return chunk;
        continue;
      }
      if (ended_) co_return std::nullopt;
      std::optional<std::string> bytes = co_await next_body_piece(body_);
      if (!bytes) {
        ended_ = true;  // text after the last line feed is never read
        continue;
      }
      sse_.feed(*bytes);
    }
  }

 private:
  http::ByteChunkStream body_;
  SseReader sse_;
  Decoder decoder_;
  bool ended_ = false;
};

}  // namespace ploven::llm::providers
