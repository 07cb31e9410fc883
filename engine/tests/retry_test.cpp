/*
 * Checks the retry policy in three layers: the delay computed for an attempt, the choice of the
 * policy that applies, and the loop that runs attempts under it. Delays double from the initial
 * value up to a maximum and may be moved by a jitter taken from the clock. Policies are resolved
 * through a stack of scopes, with a separate order for child runs. The loop tests count attempts
 * and compare them with the warnings found in the captured trace.
 */
#include "engine/run/retry.h"

#include <gtest/gtest.h>

namespace ploven::engine {
namespace {

using namespace std::chrono_literals;

TEST(RetryConfig, DefaultsAreTheSystemPolicy) {
  const RetryConfig config;
  EXPECT_EQ(config.max_retries, 3u);
  EXPECT_EQ(config.initial_delay_ms, 1000u);
  EXPECT_EQ(config.max_delay_ms, 30000u);
  EXPECT_TRUE(config.honor_retry_after);
  EXPECT_TRUE(config.jitter);
}

TEST(RetryConfig, BackoffWithoutJitterDoublesUpToTheMaximum) {
  const RetryConfig config{.max_retries = 5, .initial_delay_ms = 500, .max_delay_ms = 3000, .jitter = false};
  // Attempts count from 0 and the delay is initial × 2^k: 500 × 2^2 = 2000, while 500 × 2^3 = 4000
  // is cut to 3000.
  const std::chrono::milliseconds expected[] = {500ms, 1000ms, 2000ms, 3000ms, 3000ms};
  for (std::uint32_t k = 0; k < 5; ++k) EXPECT_EQ(backoff_delay(config, k), expected[k]) << k;

  const RetryConfig huge{.initial_delay_ms = 1, .max_delay_ms = 7000, .jitter = false};
  EXPECT_EQ(backoff_delay(huge, 64), 7000ms) << "a factor beyond 2^63 saturates";
  EXPECT_EQ(backoff_delay(huge, 200), 7000ms);
  // The factor 2^10 fits in 64 bits, but 2^62 × 2^10 = 2^72 does not. A wrapped product would come
  // out as 0 instead of the maximum.
  const RetryConfig overflow{.initial_delay_ms = std::uint64_t{1} << 62, .max_delay_ms = 9000, .jitter = false};
  EXPECT_EQ(backoff_delay(overflow, 10), 9000ms) << "an overflowing product saturates";
  // Jitter is a percentage of the delay, so a zero delay stays exactly zero even with jitter on.
  const RetryConfig zero{.initial_delay_ms = 0, .jitter = true};
  for (std::uint32_t k = 0; k < 4; ++k) EXPECT_EQ(backoff_delay(zero, k), 0ns);
}

TEST(RetryConfig, JitterStaysWithinMinus25To24Percent) {
  const RetryConfig config;  // 1000 ms doubling, jitter on
  const std::chrono::milliseconds bases[] = {1000ms, 2000ms, 4000ms};
  // The delay depends on the clock at the time of each call, so many rounds sample different
  // jitters. Only the bounds can be checked here; exact values need the overload that takes a time
  // point.
  for (int round = 0; round < 200; ++round) {
    for (std::uint32_t k = 0; k < 3; ++k) {
      const auto delay = backoff_delay(config, k);
      // For k = 1 the base is 2000 ms, which allows 1500 ms to 2480 ms. The range is lopsided
      // because a remainder of 0 to 49 less 25 gives -25 to +24.
      EXPECT_GE(delay, bases[k] * 75 / 100) << k;
      EXPECT_LE(delay, bases[k] * 124 / 100) << k;
    }
  }
}

TEST(RetryConfig, JitterIsComputedFromTheWallClockReading) {
  // j = ((t × 0x27BB2EE687B0B0FD) mod 2^128) mod 50 − 25 for t nanoseconds since the epoch; the delay
  // moves by d × j / 100.
  struct Case {
    std::int64_t nanos_since_epoch;
    std::uint64_t initial_delay_ms;
    std::uint32_t attempt;
    std::chrono::nanoseconds expected;
  };
  // The multiplier leaves 7 modulo 50. So t = 1 gives 7 - 25 = -18 and 1000 - 180 = 820 ms, and t
  // = 7 gives 49 - 25 = +24 and 2000 + 480 = 2480 ms. A time before the epoch gives the same j as
  // t = 0.
  const Case cases[] = {
      {0, 1000, 0, 750ms},                           // j = -25
      {1, 1000, 0, 820ms},                           // j = -18
      {1, 3000, 1, 4920ms},                          // 6000 ms, j = -18
      {7, 1000, 1, 2480ms},                          // 2000 ms, j = +24
      {1'700'000'000'123'456'789, 1000, 2, 3920ms},  // 4000 ms, j = -2
      {-5, 1000, 0, 750ms},                          // before the epoch: j = -25
  };
  for (const Case& c : cases) {
    const RetryConfig config{.initial_delay_ms = c.initial_delay_ms, .max_delay_ms = 30000, .jitter = true};
    // The tick of system_clock differs between standard libraries, so nanoseconds need an explicit
    // cast to its duration.
    const std::chrono::system_clock::time_point wall_clock{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(c.nanos_since_epoch))};
    EXPECT_EQ(backoff_delay(config, c.attempt, wall_clock), c.expected) << c.nanos_since_epoch;
  }
}

TEST(RetryStack, ResolutionOrder) {
  // The retry count serves as a label here: the number that comes back tells which scope was
  // chosen.
  auto config = [](std::uint32_t retries) { return std::make_shared<const RetryConfig>(RetryConfig{.max_retries = retries}); };
  RetryStack stack{.provider = config(1), .pipeline = config(2), .workflow = config(3), .step = config(4)};
  EXPECT_EQ(stack.resolve()->max_retries, 4u);
  EXPECT_EQ(stack.resolve(config(9))->max_retries, 9u);
  // A null scope is skipped and the next wider one applies, here the workflow's.
  stack.step = nullptr;
  EXPECT_EQ(stack.resolve()->max_retries, 3u);
  // With no scope set, resolve() returns null, whereas the child resolution below falls back to a
  // default policy.
  EXPECT_EQ(RetryStack{}.resolve(), nullptr);

  // A child run ignores the parent's step scope: own config, then workflow, pipeline, provider, default.
  RetryStack parent{.provider = config(1), .pipeline = config(2), .workflow = config(3), .step = config(4)};
  EXPECT_EQ(resolve_child_retry_policy(config(7), parent)->max_retries, 7u);
  EXPECT_EQ(resolve_child_retry_policy(nullptr, parent)->max_retries, 3u);
  parent.workflow = nullptr;
  EXPECT_EQ(resolve_child_retry_policy(nullptr, parent)->max_retries, 2u);
  // Only the step scope is set and a child ignores it, so the result equals a default RetryConfig.
  // The comparison is by value, not by pointer.
  EXPECT_EQ(*resolve_child_retry_policy(nullptr, RetryStack{.step = config(4)}), RetryConfig{});
}

}  // namespace
}  // namespace ploven::engine

#include "engine/core/error.h"
#include "engine/run/retry_loop.h"
#include "support/engine_test_support.h"

namespace ploven::engine {
namespace {

/// The WARN records of the retry loop for `step`: (attempt, max_attempts).
std::vector<std::pair<std::uint64_t, std::uint64_t>> attempt_records(const std::string& step) {
  // The capture holds events of other tests too, so each test needs a step name of its own. Fields
  // are read by position: step, attempt, maximum.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> records;
  for (const auto& event : testing::trace_capture().events()) {
    if (event.message != "sub-workflow attempt failed") continue;
    if (event.fields[0].value != tracing::FieldValue(step)) continue;
    EXPECT_EQ(event.level, tracing::Level::Warn);
    records.emplace_back(std::get<std::uint64_t>(event.fields[1].value), std::get<std::uint64_t>(event.fields[2].value));
  }
  return records;
}

TEST(RetryLoop, RetriesUntilAnAttemptSucceeds) {
  auto policy = std::make_shared<const RetryConfig>(RetryConfig{.max_retries = 3, .initial_delay_ms = 0});
  int attempts = 0;
  const int value = testing::run(run_with_retry(
      policy,
      [&attempts]() -> rt::Task<int> {
        // Calls 1 and 2 throw and call 3 returns, so one of the four permitted attempts is left
        // unused.
        if (++attempts < 3) throw WorkflowError::context("flaky");
        co_return 42;
      },
      "flaky-step", "sub-workflow"));
  EXPECT_EQ(value, 42);
  EXPECT_EQ(attempts, 3);
  // Only failed attempts are recorded, counted from 1. The second number is max_retries + 1, which
  // is 4 here.
  EXPECT_EQ(attempt_records("flaky-step"), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 4}, {2, 4}}));
}

TEST(RetryLoop, GivesUpWithTheLastErrorAfterTheLastAttempt) {
  auto once = std::make_shared<const RetryConfig>(RetryConfig{.max_retries = 0});
  int attempts = 0;
  try {
    testing::run(run_with_retry(
        once,
        [&attempts]() -> rt::Task<int> {
          ++attempts;
          throw WorkflowError::step_timeout("child", 2000);
          // Never reached, but the co_return makes the lambda a coroutine, so the exception comes
          // out when the task is awaited and not from the call.
          co_return 0;
        },
        "once-step", "sub-workflow"));
    FAIL();
  } catch (const WorkflowError& error) {
    EXPECT_EQ(error.kind(), WorkflowErrorKind::StepTimeout) << "the last error, unchanged";
  }
  EXPECT_EQ(attempts, 1);
  // The final failure is recorded as well, even though no retry follows it.
  EXPECT_EQ(attempt_records("once-step"), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}}));

  // The waits between attempts follow the policy's backoff.
  auto spaced = std::make_shared<const RetryConfig>(
      RetryConfig{.max_retries = 2, .initial_delay_ms = 20, .max_delay_ms = 1000, .jitter = false});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(testing::run(run_with_retry(
                   spaced, []() -> rt::Task<int> { throw WorkflowError::context("always"); co_return 0; },
                   "spaced-step", "sub-workflow")),
               WorkflowError);
  // Only a lower bound is checked, since scheduling can add to the waits. There is no wait after
  // the third failure.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60)) << "20 ms, then 40 ms";
}

}  // namespace
}  // namespace ploven::engine
