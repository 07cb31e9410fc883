#pragma once
// Retry policies: RetryConfig (one scope's policy), RetryStack (the four scopes a Context carries),
// the exponential backoff with jitter, and the retry loop child runs use.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace ploven::engine {

/// The retry policy of one scope. Immutable once built and shared by reference (RetryConfigRef).
struct RetryConfig {
  std::uint32_t max_retries = 3;
  std::uint64_t initial_delay_ms = 1000;
  std::uint64_t max_delay_ms = 30000;
  bool honor_retry_after = true;
  bool jitter = true;

  friend bool operator==(const RetryConfig&, const RetryConfig&) = default;
};

using RetryConfigRef = std::shared_ptr<const RetryConfig>;

/// The four optional scopes, provider, pipeline, workflow and step. Copying shares the configurations.
/// A plain value.
struct RetryStack {
  RetryConfigRef provider = nullptr;
  RetryConfigRef pipeline = nullptr;
  RetryConfigRef workflow = nullptr;
  RetryConfigRef step = nullptr;

  /// The first present of: `override_config`, step, workflow, pipeline, provider; else nullptr.
  RetryConfigRef resolve(const RetryConfigRef& override_config = nullptr) const;
};

/// The policy that governs one child-run step invocation: the step's own `retry_config`, else the
/// parent context's workflow, pipeline and provider scopes in that order, else a fresh default.
/// (The parent context's step scope is not consulted.)
RetryConfigRef resolve_child_retry_policy(const RetryConfigRef& step_config, const RetryStack& parent);

/// initial × 2^attempt milliseconds, saturating at the largest 64-bit value (an attempt of 64 or more
/// saturates): the uncapped exponential step that every retry rule of the system starts from.
std::uint64_t exponential_backoff_ms(const RetryConfig& config, std::uint32_t attempt);

/// The wait after failed attempt `attempt` (counted from 0): min(initial × 2^attempt, max) milliseconds,
/// saturating, then with `jitter` moved by -25%..+24% chosen from the wall clock.
std::chrono::nanoseconds backoff_delay(const RetryConfig& config, std::uint32_t attempt);
/// The same with the jitter taken from the given wall-clock reading.
std::chrono::nanoseconds backoff_delay(const RetryConfig& config, std::uint32_t attempt,
                                       std::chrono::system_clock::time_point wall_clock);

}  // namespace ploven::engine
