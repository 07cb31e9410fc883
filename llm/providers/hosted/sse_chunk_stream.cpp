/*
 * Rethrows reader and transport failures as stream-kind completion errors with the original text.
 */
#include "llm/providers/hosted/sse_chunk_stream.h"

namespace ploven::llm::providers {

std::optional<SseEvent> next_sse_event(SseReader& reader) {
  try {
    return reader.next();
  } catch (const SseLineTooLong& e) {
    throw ServiceError::completion(CompletionErrorKind::stream(e.what()));
  }
}

rt::Task<std::optional<std::string>> next_body_piece(http::ByteChunkStream& body) {
  try {
    // Awaited inside the try; returning the task unawaited would let its failure bypass this
    // handler.
    co_return co_await body.next();
  } catch (const ServiceError& e) {
    throw ServiceError::completion(CompletionErrorKind::stream(e.what()));
  }
}

}  // namespace ploven::llm::providers
