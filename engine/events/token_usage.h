#pragma once
// Token usage: the seven counters a model call reports. Kept apart from the usage event (usage.h) so that
// value types holding a usage need not see the event machinery.

#include <cstdint>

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

}  // namespace ploven::engine
