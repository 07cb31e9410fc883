#pragma once
// How the services retry a failed call: which failures (`ServiceError::is_retryable`), how long to
// wait (the policy's exponential step, or the delay the provider asked for, capped, plus jitter), and the
// loop that makes up to max_retries + 1 attempts. Shared by every retrying wrapper.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"
#include "platform/retry/config.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace ploven::retry {

/// The wait in milliseconds before retry `retry` (0 before the first retry): the failure's requested
/// delay when `honor_retry_after` is set and it carries one, else initial × 2^retry (saturating); then at
/// most `max_delay_ms`; then, with `jitter`, floor(delay × jitter_percent / 100) more, added after the
/// cap (saturating). `jitter_percent` is 0 to 25.
std::uint64_t retry_delay_ms(const RetryConfig& config, std::uint32_t retry, std::optional<std::uint64_t> retry_after_ms,
                             std::uint32_t jitter_percent);

/// A jitter percentage drawn uniformly from 0 to 25. Thread-safe.
std::uint32_t draw_jitter_percent();

/// The same with the jitter percentage drawn (draw_jitter_percent). Thread-safe.
std::uint64_t retry_delay_ms(const RetryConfig& config, std::uint32_t retry, const ServiceError& failure);

/// A wait of `ms` milliseconds as a duration the timers take, saturating.
std::chrono::nanoseconds retry_wait(std::uint64_t ms);

/// Logs "<prefix>retrying after {ms}ms, attempt {retry}/{max_retries}" at warn level, with the failure's
/// display text as the field `error`.
void warn_retrying(std::string_view prefix, std::uint64_t delay_ms, std::uint32_t retry, std::uint32_t max_retries,
                   std::string_view error = {});

/// Runs `attempt()` (a callable returning rt::Task<T>) until it succeeds, throws something other than a
/// retryable `ServiceError`, or `config.max_retries` retries are spent; the last failure is rethrown
/// unchanged. Before each retry it logs through `warn_retrying` and sleeps. Dropping the returned task
/// stops the loop where it is.
template <class Attempt>
auto call_with_retries(RetryConfig config, std::string_view prefix, Attempt attempt) -> decltype(attempt()) {
  for (std::uint32_t retry = 0;; ++retry) {
    std::uint64_t delay_ms = 0;
    std::string error;
    try {
      co_return co_await attempt();
    } catch (const ServiceError& failure) {
      if (!failure.is_retryable() || retry >= config.max_retries) throw;
      delay_ms = retry_delay_ms(config, retry, failure);
      error = failure.what();
    }
    warn_retrying(prefix, delay_ms, retry + 1, config.max_retries, error);
    co_await rt::sleep(retry_wait(delay_ms));
  }
}

}  // namespace ploven::retry
