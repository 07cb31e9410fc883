#include "engine/retry.h"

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
  const std::chrono::milliseconds expected[] = {500ms, 1000ms, 2000ms, 3000ms, 3000ms};
  for (std::uint32_t k = 0; k < 5; ++k) EXPECT_EQ(backoff_delay(config, k), expected[k]) << k;

  const RetryConfig huge{.initial_delay_ms = 1, .max_delay_ms = 7000, .jitter = false};
  EXPECT_EQ(backoff_delay(huge, 64), 7000ms) << "a factor beyond 2^63 saturates";
  EXPECT_EQ(backoff_delay(huge, 200), 7000ms);
  const RetryConfig overflow{.initial_delay_ms = std::uint64_t{1} << 62, .max_delay_ms = 9000, .jitter = false};
  EXPECT_EQ(backoff_delay(overflow, 10), 9000ms) << "an overflowing product saturates";
  const RetryConfig zero{.initial_delay_ms = 0, .jitter = true};
  for (std::uint32_t k = 0; k < 4; ++k) EXPECT_EQ(backoff_delay(zero, k), 0ns);
}

TEST(RetryConfig, JitterStaysWithinMinus25To24Percent) {
  const RetryConfig config;  // 1000 ms doubling, jitter on
  const std::chrono::milliseconds bases[] = {1000ms, 2000ms, 4000ms};
  for (int round = 0; round < 200; ++round) {
    for (std::uint32_t k = 0; k < 3; ++k) {
      const auto delay = backoff_delay(config, k);
      EXPECT_GE(delay, bases[k] * 75 / 100) << k;
      EXPECT_LE(delay, bases[k] * 124 / 100) << k;
    }
  }
}

TEST(RetryStack, ResolutionOrder) {
  auto config = [](std::uint32_t retries) { return std::make_shared<const RetryConfig>(RetryConfig{.max_retries = retries}); };
  RetryStack stack{.provider = config(1), .pipeline = config(2), .workflow = config(3), .step = config(4)};
  EXPECT_EQ(stack.resolve()->max_retries, 4u);
  EXPECT_EQ(stack.resolve(config(9))->max_retries, 9u);
  stack.step = nullptr;
  EXPECT_EQ(stack.resolve()->max_retries, 3u);
  EXPECT_EQ(RetryStack{}.resolve(), nullptr);

  // A child run ignores the parent's step scope: own config, then workflow, pipeline, provider, default.
  RetryStack parent{.provider = config(1), .pipeline = config(2), .workflow = config(3), .step = config(4)};
  EXPECT_EQ(resolve_child_retry_policy(config(7), parent)->max_retries, 7u);
  EXPECT_EQ(resolve_child_retry_policy(nullptr, parent)->max_retries, 3u);
  parent.workflow = nullptr;
  EXPECT_EQ(resolve_child_retry_policy(nullptr, parent)->max_retries, 2u);
  EXPECT_EQ(*resolve_child_retry_policy(nullptr, RetryStack{.step = config(4)}), RetryConfig{});
}

}  // namespace
}  // namespace ploven::engine
