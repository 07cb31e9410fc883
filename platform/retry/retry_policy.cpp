/*
 * Turns a retry policy and a failure into a wait, and logs the retry. The delay is chosen, capped
 * and then jittered in integer milliseconds; a separate step converts it to the nanoseconds that
 * timers take.
 */
#include "platform/retry/retry_policy.h"

#include <algorithm>
#include <limits>
#include <string>

#include "platform/core/random.h"
#include "platform/tracing/tracing.h"

namespace ploven::retry {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kTarget = "ploven::retry";

}  // namespace

std::uint32_t draw_jitter_percent() { return static_cast<std::uint32_t>(random::below(26)); }

std::uint64_t retry_delay_ms(const RetryConfig& config, std::uint32_t retry, std::optional<std::uint64_t> retry_after_ms,
                             std::uint32_t jitter_percent) {
  const std::uint64_t candidate = config.honor_retry_after && retry_after_ms
                                      ? *retry_after_ms
                                      : exponential_backoff_ms(config, retry);
  // The cap also bounds a delay requested by the failure, not just the exponential step.
  const std::uint64_t delay = std::min(candidate, config.max_delay_ms);
  if (!config.jitter) return delay;
  // Widened because delay times percent can exceed 64 bits. Jitter comes after the cap and may
  // pass it: 30000 ms capped, with 25 percent, waits 37500 ms.
  const auto extra = static_cast<std::uint64_t>(static_cast<unsigned __int128>(delay) * jitter_percent / 100);
  return delay > kU64Max - extra ? kU64Max : delay + extra;
}

std::uint64_t retry_delay_ms(const RetryConfig& config, std::uint32_t retry, const ServiceError& failure) {
  // With jitter off, no random number is drawn.
  return retry_delay_ms(config, retry, failure.retry_after_ms(), config.jitter ? draw_jitter_percent() : 0);
}

std::chrono::nanoseconds retry_wait(std::uint64_t ms) {
  // The return converts milliseconds to 64-bit nanoseconds, multiplying by a million; a larger
  // count would overflow there.
  constexpr std::uint64_t kMaxMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMaxMs)));
}

void warn_retrying(std::string_view prefix, std::uint64_t delay_ms, std::uint32_t retry, std::uint32_t max_retries,
                   std::string_view error) {
  PLOVEN_EVENT(tracing::Level::Warn, kTarget,
               std::string(prefix) + "retrying after " + std::to_string(delay_ms) + "ms, attempt " +
                   std::to_string(retry) + "/" + std::to_string(max_retries),
               {"delay_ms", delay_ms}, {"attempt", retry}, {"max_retries", max_retries}, {"error", error});
}

}  // namespace ploven::retry
