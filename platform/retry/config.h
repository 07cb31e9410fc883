#pragma once
// The retry policy of one scope (RetryConfig) and the exponential step every retry rule of the system
// starts from. The engine's scopes (engine/run/retry.h) and the services' retry loop (retry_policy.h) share it.

#include <cstdint>

namespace ploven::retry {

/// The retry policy of one scope. Immutable once built and shared by reference (engine::RetryConfigRef).
struct RetryConfig {
  std::uint32_t max_retries = 3;
  std::uint64_t initial_delay_ms = 1000;
  std::uint64_t max_delay_ms = 30000;
  bool honor_retry_after = true;
  bool jitter = true;

  friend bool operator==(const RetryConfig&, const RetryConfig&) = default;
};

/// initial × 2^attempt milliseconds, saturating at the largest 64-bit value (an attempt of 64 or more
/// saturates): the uncapped exponential step that every retry rule of the system starts from.
std::uint64_t exponential_backoff_ms(const RetryConfig& config, std::uint32_t attempt);

}  // namespace ploven::retry
