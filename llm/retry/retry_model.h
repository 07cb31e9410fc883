#pragma once
// The retrying wrappers: a completion model and an embedding model that retry their inner model's
// transient failures under one retry policy. Each shares its inner model by reference and holds its own
// copy of the policy; concurrent calls retry independently.

#include <memory>
#include <string>
#include <vector>

#include "platform/retry/retry_policy.h"
#include "llm/types/model.h"

namespace ploven::llm {

/// Retries `complete`, and the opening of `stream` (a stream once open passes through untouched). Every
/// attempt gets its own copy of the request. Thread-safe.
class RetryModel final : public ModelWrapper<CompletionModel> {
 public:
  RetryModel(CompletionModelPtr inner, retry::RetryConfig config) : ModelWrapper(std::move(inner)), config_(config) {}

  rt::Task<ModelResponse> complete(ModelRequest request) override;
  rt::Task<ChunkStreamPtr> stream(ModelRequest request) override;
  std::optional<ModelResponse> answer_at_once(const ModelRequest& settings,
                                              std::span<const ChatMessage* const> messages) const override {
    return inner_->answer_at_once(settings, messages);
  }

  const retry::RetryConfig& config() const { return config_; }

 private:
  retry::RetryConfig config_;
};

/// Retries `embed`. Thread-safe.
class RetryEmbeddingModel final : public ModelWrapper<EmbeddingModel> {
 public:
  RetryEmbeddingModel(EmbeddingModelPtr inner, retry::RetryConfig config)
      : ModelWrapper(std::move(inner)), config_(config) {}

  std::uint32_t dimensions() const override { return inner_->dimensions(); }
  rt::Task<EmbeddingResponse> embed(std::vector<std::string> texts) override;

  const retry::RetryConfig& config() const { return config_; }

 private:
  retry::RetryConfig config_;
};

}  // namespace ploven::llm
