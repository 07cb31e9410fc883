#pragma once
// A completion model for wrapper tests: answers each call from a script (a failure, or a response),
// repeating the last entry once the script runs out, and records every request it was given.

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "llm/types/model.h"

namespace ploven::llm::testing {

class FakeModel final : public CompletionModel {
 public:
  using Outcome = std::variant<ServiceError, ModelResponse>;

  explicit FakeModel(std::string id, std::vector<Outcome> script = {})
      : id_(std::move(id)), script_(script.begin(), script.end()) {}

  /// A response whose content is `text`, from model `model`.
  static ModelResponse reply(std::string text, std::string model = "fake") {
    ModelResponse response;
    response.content = std::move(text);
    response.model = std::move(model);
    return response;
  }

  std::string model_id() const override { return id_; }
  rt::Task<ModelResponse> complete(ModelRequest request) override { co_return take(std::move(request)); }
  rt::Task<ChunkStreamPtr> stream(ModelRequest request) override {
    ModelResponse response = take(std::move(request));
    co_return std::make_unique<OneChunk>(response.content.value_or(""));
  }

  std::vector<ModelRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t calls() const { return seen().size(); }

 private:
  class OneChunk final : public ChunkStream {
   public:
    explicit OneChunk(std::string text) : text_(std::move(text)) {}
    rt::Task<std::optional<StreamChunk>> next() override {
      if (done_) co_return std::nullopt;
      done_ = true;
      StreamChunk chunk;
      chunk.delta = text_;
      co_return chunk;
    }

   private:
    std::string text_;
    bool done_ = false;
  };

  ModelResponse take(ModelRequest request) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(request));
    Outcome outcome = script_.empty() ? Outcome(reply("default")) : script_.front();
    if (script_.size() > 1) script_.pop_front();
    if (auto* failure = std::get_if<ServiceError>(&outcome)) throw *failure;
    return std::get<ModelResponse>(std::move(outcome));
  }

  std::string id_;
  mutable std::mutex mutex_;
  std::deque<Outcome> script_;
  std::vector<ModelRequest> seen_;
};

}  // namespace ploven::llm::testing
