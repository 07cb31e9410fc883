#pragma once
// The model interfaces the wrappers of the model layer decorate: a chat completion model (one reply, or
// a stream of chunks) and a text embedding model. Providers implement them; the retry wrappers share an
// inner model by reference and implement the same interface, so wrappers stack in any order. Only the
// operations the wrappers need are here; providers add theirs as they arrive.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "llm/types/request.h"
#include "llm/types/response.h"
#include "platform/runtime/task.h"

namespace ploven::llm {

/// The chunks of one streamed completion, in order. A failure of the stream is thrown by `next` as a
/// `ServiceError`; used by one reader at a time.
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  /// The next chunk, or nothing once the stream has ended.
  virtual rt::Task<std::optional<StreamChunk>> next() = 0;
};

using ChunkStreamPtr = std::unique_ptr<ChunkStream>;

/// A chat model. Thread-safe: calls may run concurrently; each takes its own request. Failures are
/// thrown as `ServiceError`.
class CompletionModel {
 public:
  virtual ~CompletionModel() = default;
  virtual std::string model_id() const = 0;
  virtual rt::Task<ModelResponse> complete(ModelRequest request) = 0;
  /// Opens a stream; a failure to open it is thrown here, later failures by the stream.
  virtual rt::Task<ChunkStreamPtr> stream(ModelRequest request) = 0;
};

/// A text embedding model. Thread-safe; failures are thrown as `ServiceError`.
class EmbeddingModel {
 public:
  virtual ~EmbeddingModel() = default;
  virtual std::string model_id() const = 0;
  /// The length of every vector the model returns.
  virtual std::uint32_t dimensions() const = 0;
  virtual rt::Task<EmbeddingResponse> embed(std::vector<std::string> texts) = 0;
};

using CompletionModelPtr = std::shared_ptr<CompletionModel>;
using EmbeddingModelPtr = std::shared_ptr<EmbeddingModel>;

}  // namespace ploven::llm
