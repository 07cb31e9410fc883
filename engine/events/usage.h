#pragma once
// Token usage and the usage event a run handler counts (one per model call).

#include <cstdint>
#include <mutex>
#include <optional>

#include "engine/events/events.h"
#include "platform/codec/record.h"

namespace ploven::engine {

/// Seven token counters. Adding two usages adds counter by counter, each sum saturating at 2^32-1.
/// A plain value.
struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t cached_input_tokens = 0;
  std::uint32_t audio_input_tokens = 0;
  std::uint32_t audio_output_tokens = 0;

  TokenUsage& operator+=(const TokenUsage& other) noexcept;
  friend TokenUsage operator+(TokenUsage a, const TokenUsage& b) noexcept { return a += b; }
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

/// Calls `visit(name, count)` for the seven counters in declared order.
template <class F>
void for_each_counter(const TokenUsage& usage, F&& visit) {
  visit("prompt_tokens", usage.prompt_tokens);
  visit("completion_tokens", usage.completion_tokens);
  visit("total_tokens", usage.total_tokens);
  visit("reasoning_tokens", usage.reasoning_tokens);
  visit("cached_input_tokens", usage.cached_input_tokens);
  visit("audio_input_tokens", usage.audio_input_tokens);
  visit("audio_output_tokens", usage.audio_output_tokens);
}

/// Its JSON form: the seven counters by name; the first three required, the other four 0 when absent.
/// Written with all seven (record_write.h).
inline const auto& record_spec(std::type_identity<TokenUsage>) {
  using codec::Presence;
  static const auto spec = codec::record<TokenUsage>(
      "struct TokenUsage", codec::field("prompt_tokens", &TokenUsage::prompt_tokens),
      codec::field("completion_tokens", &TokenUsage::completion_tokens),
      codec::field("total_tokens", &TokenUsage::total_tokens),
      codec::field("reasoning_tokens", &TokenUsage::reasoning_tokens, Presence::Defaulted),
      codec::field("cached_input_tokens", &TokenUsage::cached_input_tokens, Presence::Defaulted),
      codec::field("audio_input_tokens", &TokenUsage::audio_input_tokens, Presence::Defaulted),
      codec::field("audio_output_tokens", &TokenUsage::audio_output_tokens, Presence::Defaulted));
  return spec;
}

/// The engine's usage event, type name "ploven::UsageEvent": the usage and optional cost of one model
/// call, published on a run's event stream. Immutable once built.
class UsageEvent final : public EngineEvent {
 public:
  explicit UsageEvent(TokenUsage usage, std::optional<double> cost_usd = std::nullopt)
      : usage(usage), cost_usd(cost_usd) {}

  void debug(std::string& out, bool alternate) const override;
  std::string_view event_type() const override { return type_name(); }
  /// "ploven::UsageEvent", interned.
  static std::string_view type_name();
  EventPtr clone_boxed() const override { return std::make_unique<UsageEvent>(*this); }
  /// The seven counters by name, and "cost_usd" (null when absent).
  codec::Json to_json() const override;

  TokenUsage usage;
  std::optional<double> cost_usd;
};

/// The running totals of one run's usage events: token counters (saturating) and cost in USD.
/// Thread-safe; shared by the run's context, which counts each usage event as it is published, and the
/// run's handler, which reads them.
class UsageTotals {
 public:
  void add(const UsageEvent& event);
  TokenUsage usage() const;
  double cost_usd() const;

 private:
  mutable std::mutex lock_;
  TokenUsage usage_;
  double cost_usd_ = 0.0;
};

}  // namespace ploven::engine
