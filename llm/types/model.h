#pragma once
// The model interfaces the wrappers of the model layer decorate: a chat completion model (one reply, or
// a stream of chunks) and a text embedding model. Providers implement them; the retry wrappers share an
// inner model by reference and implement the same interface, so wrappers stack in any order. Only the
// operations the wrappers need are here; providers add theirs as they arrive.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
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
  /// The response `complete` would give at once, without waiting on anything, for the request made of
  /// `settings` with `messages` in place of its own: a response cache's fresh entry. Nothing when the call
  /// has to go out. A wrapper that hands requests on unchanged and observes nothing of the call (retry,
  /// fallback) forwards this to the model it calls first, so that a hit is found wherever the cache sits
  /// in a stack; the others, and every provider, answer nothing.
  virtual std::optional<ModelResponse> answer_at_once(const ModelRequest& settings,
                                                      std::span<const ChatMessage* const> messages) const {
    (void)settings;
    (void)messages;
    return std::nullopt;
  }
};

/// `model.answer_at_once` for a whole request.
inline std::optional<ModelResponse> answer_at_once(const CompletionModel& model, const ModelRequest& request) {
  std::vector<const ChatMessage*> messages;
  messages.reserve(request.messages.size());
  for (const ChatMessage& message : request.messages) messages.push_back(&message);
  return model.answer_at_once(request, messages);
}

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

/// What the wrappers of the model layer share: the model they hand calls on to (shared by reference), whose
/// id is theirs. `Model` is CompletionModel or EmbeddingModel.
template <class Model>
class ModelWrapper : public Model {
 public:
  std::string model_id() const override { return inner_->model_id(); }

 protected:
  explicit ModelWrapper(std::shared_ptr<Model> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Model> inner_;
};

}  // namespace ploven::llm
