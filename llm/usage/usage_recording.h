#pragma once
// Usage recording: wrappers that forward every call to the model they wrap, measure it, and after each
// successful call hand one `UsageEvent` to a `UsageEmitter` (run totals, cost roll-ups, telemetry).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codec/uuid.h"
#include "llm/types/model.h"
#include "telemetry/usage_event.h"

namespace ploven::llm {

/// A sink of usage events. Thread-safe: events of concurrent calls may arrive at once. `emit` cannot
/// fail (an emitter that can must swallow and log its own failures); it is awaited by the call that
/// recorded the event before that call returns, so a slow emitter delays that call.
class UsageEmitter {
 public:
  virtual ~UsageEmitter() = default;
  virtual std::string debug() const = 0;
  virtual rt::Task<void> emit(telemetry::UsageEvent event) = 0;
};

using UsageEmitterPtr = std::shared_ptr<UsageEmitter>;

/// Drops every event.
class NoopUsageEmitter final : public UsageEmitter {
 public:
  std::string debug() const override { return "NoopUsageEmitter"; }
  rt::Task<void> emit(telemetry::UsageEvent) override { co_return; }
};

/// The cost of a call whose response carries none, from the model id and the token counts (the pricing
/// registry's lookup); nothing when the price is not known.
using CostLookup = std::function<std::optional<double>(std::string_view model_id, const TokenUsage& usage)>;

/// A monotonic clock the wrappers measure latency with; tests give it a fixed one.
using UsageClock = std::function<std::chrono::steady_clock::time_point()>;

/// What every recording wrapper holds besides its inner model. Immutable.
struct UsageRecording {
  std::string provider_label{};
  UsageEmitterPtr emitter{};
  codec::Uuid run_id{};
  CostLookup cost{};   // optional
  UsageClock clock{};  // optional: steady_clock::now
};

/// Records `complete` (token counts and cost of the response) and the opening of `stream` (zero tokens,
/// no cost, emitted before any chunk is read). The model written is always the wrapped model's id.
/// Nothing is emitted for a failed call or a call cancelled while it waits. Thread-safe.
class UsageRecordingModel final : public ModelWrapper<CompletionModel> {
 public:
  UsageRecordingModel(CompletionModelPtr inner, UsageRecording recording);

  rt::Task<ModelResponse> complete(ModelRequest request) override;
  rt::Task<ChunkStreamPtr> stream(ModelRequest request) override;

  const UsageRecording& recording() const { return recording_; }

 private:
  UsageRecording recording_;
};

/// Records `embed`: prompt, total and cached-input tokens and the cost of the response. Thread-safe.
class UsageRecordingEmbeddingModel final : public ModelWrapper<EmbeddingModel> {
 public:
  UsageRecordingEmbeddingModel(EmbeddingModelPtr inner, UsageRecording recording);

  std::uint32_t dimensions() const override { return inner_->dimensions(); }
  rt::Task<EmbeddingResponse> embed(std::vector<std::string> texts) override;

 private:
  UsageRecording recording_;
};

}  // namespace ploven::llm
