/*
 * Picks the retry policy in force and computes the wait before another attempt. The delay doubles
 * with the attempt number, is capped by the config, and may then be shifted by a jitter taken from
 * the clock. Products saturate or are computed in 128 bits, so huge settings clamp instead of
 * wrapping.
 */
#include "engine/run/retry.h"

#include <limits>

namespace ploven::engine {

RetryConfigRef RetryStack::resolve(const RetryConfigRef& override_config) const {
  // The first scope that is set wins whole; fields are not merged across scopes.
  for (const RetryConfigRef* scope : {&override_config, &step, &workflow, &pipeline, &provider}) {
    if (*scope) return *scope;
  }
  return nullptr;
}

RetryConfigRef resolve_child_retry_policy(const RetryConfigRef& step_config, const RetryStack& parent) {
  // The parent's own step policy is left out, and a default config stands in when nothing is set,
  // so the result is never null.
  for (const RetryConfigRef* scope : {&step_config, &parent.workflow, &parent.pipeline, &parent.provider}) {
    if (*scope) return *scope;
  }
  return std::make_shared<const RetryConfig>();
}

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return product > U64_MAX ? U64_MAX : static_cast<std::uint64_t>(product);
}

/// A jitter percentage in -25..24 derived from a wall-clock reading (-25 before the Unix epoch).
std::int64_t jitter_percent(std::chrono::system_clock::time_point wall_clock) {
  const auto since_epoch = wall_clock.time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (nanos < 0) return -25;
  const unsigned __int128 t = static_cast<unsigned __int128>(nanos);
  const unsigned __int128 mixed = t * 0x27BB2EE687B0B0FDull;  // modulo 2^128 by wrap-around
  // The remainder is 0 to 49, hence -25 to 24.
  return static_cast<std::int64_t>(mixed % 50) - 25;
}

}  // namespace

std::uint64_t exponential_backoff_ms(const RetryConfig& config, std::uint32_t attempt) {
  // Shifting a 64-bit value by 64 or more is undefined, hence the switch to the maximum. An
  // initial delay of 100 at attempt 3 gives 100 * 8 = 800 ms.
  const std::uint64_t factor = attempt < 64 ? (std::uint64_t{1} << attempt) : U64_MAX;
  return saturating_mul(config.initial_delay_ms, factor);
}

std::chrono::nanoseconds backoff_delay(const RetryConfig& config, std::uint32_t attempt) {
  return backoff_delay(config, attempt, std::chrono::system_clock::now());
}

std::chrono::nanoseconds backoff_delay(const RetryConfig& config, std::uint32_t attempt,
                                       std::chrono::system_clock::time_point wall_clock) {
  const std::uint64_t delay_ms = std::min(exponential_backoff_ms(config, attempt), config.max_delay_ms);
  const std::uint64_t delay_ns = saturating_mul(delay_ms, 1'000'000);
  if (!config.jitter) {
    // Durations hold signed nanoseconds; anything beyond that is "never" for practical purposes.
    return std::chrono::nanoseconds(std::min<std::uint64_t>(delay_ns, std::numeric_limits<std::int64_t>::max()));
  }
  const __int128 d = delay_ns;
  // The signed 128-bit type holds the negative product. A capped delay of 1000 ms becomes 750 ms
  // at -25 percent and 1240 ms at 24, so jitter can pass the cap.
  __int128 result = d + (d * jitter_percent(wall_clock)) / 100;  // truncates toward zero
  if (result < 0) result = 0;
  if (result > std::numeric_limits<std::int64_t>::max()) result = std::numeric_limits<std::int64_t>::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(result));
}

}  // namespace ploven::engine
