#pragma once
// A fallback chain: a completion model made of an ordered list of others, usually of different
// providers. A request goes to each in turn until one succeeds; a failure that another provider might not
// have (`ServiceError::is_retryable`) moves on, any other ends the call at once.

#include <vector>

#include "platform/error/error.h"
#include "llm/types/model.h"

namespace ploven::llm {

/// Tries its models strictly one after another, each on a fresh copy of the request, with no wait and no
/// second try; the last model's failure is returned when all fail retryably. `stream` applies the same
/// walk to opening the stream only. Immutable after construction; calls are independent. Thread-safe.
class FallbackModel final : public CompletionModel {
 public:
  /// Throws ServiceError::validation when `models` is empty.
  explicit FallbackModel(std::vector<CompletionModelPtr> models);

  /// The first model's id, whichever model answers.
  std::string model_id() const override { return models_.front()->model_id(); }
  rt::Task<ModelResponse> complete(ModelRequest request) override;
  rt::Task<ChunkStreamPtr> stream(ModelRequest request) override;
  std::optional<ModelResponse> answer_at_once(const ModelRequest& settings,
                                              std::span<const ChatMessage* const> messages) const override {
    return models_.front()->answer_at_once(settings, messages);
  }

  const std::vector<CompletionModelPtr>& models() const { return models_; }

 private:
  std::vector<CompletionModelPtr> models_;
};

}  // namespace ploven::llm
