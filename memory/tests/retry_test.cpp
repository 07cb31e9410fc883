// The retry decorator: how often it calls, how long it waits, what it logs and what it returns.
#include <gtest/gtest.h>

#include <atomic>

#include "memory/backends/inmemory.h"
#include "memory/error.h"
#include "memory/retry.h"
#include "memory/tests/support/fixtures.h"
#include "platform/runtime/runtime.h"

namespace ploven::memory {
namespace {

// Fails its first `failures` calls of every operation, then answers from an in-memory backend.
class FlakyBackend final : public MemoryBackend {
 public:
  explicit FlakyBackend(int failures) : failures_(failures) {}
  rt::Task<void> put(StoredEntry entry) override {
    co_await attempt();
    // Reached only once attempt() has let the call pass, so failed tries leave no record. The copy
    // has to be taken here because the next line moves the entry away.
    received.push_back(entry);
    co_await inner_.put(std::move(entry));
  }
  rt::Task<std::optional<StoredEntry>> get(std::string id) override {
    co_await attempt();
    co_return co_await inner_.get(std::move(id));
  }
  rt::Task<bool> remove(std::string id) override {
    co_await attempt();
    co_return co_await inner_.remove(std::move(id));
  }
  rt::Task<std::vector<StoredEntry>> list() override {
    co_await attempt();
    co_return co_await inner_.list();
  }
  rt::Task<std::uint64_t> len() override {
    co_await attempt();
    co_return co_await inner_.len();
  }
  rt::Task<std::vector<StoredEntry>> search_by_bands(std::vector<std::string> bands, std::uint64_t limit) override {
    co_await attempt();
    co_return co_await inner_.search_by_bands(std::move(bands), limit);
  }
  std::atomic<int> calls = 0;
  std::vector<StoredEntry> received;

 private:
  // Each operation awaits this first. The counter goes up before the comparison: with failures_ =
  // 2, calls 1 and 2 throw and call 3 goes through to inner_. The call number in the message lets
  // a test tell which failure came back.
  rt::Task<void> attempt() {
    if (++calls <= failures_) throw MemoryError::not_found("attempt " + std::to_string(calls.load()));
    co_return;
  }
  int failures_;
  InMemoryBackend inner_;
};

// Keeps the waits at 1, 2 and 4 ms so that the tests stay fast. The fields not set here keep their
// defaults.
engine::RetryConfig quick(std::uint32_t retries) {
  engine::RetryConfig config;
  config.max_retries = retries;
  config.initial_delay_ms = 1;
  config.max_delay_ms = 4;
  return config;
}

// Selects by target, because the capture also holds what other parts of the memory code log.
std::vector<tracing::Capture::Event> retry_warnings() {
  std::vector<tracing::Capture::Event> out;
  for (auto& e : testing::trace().events()) {
    if (e.target == "ploven_memory::retry") out.push_back(e);
  }
  return out;
}

TEST(RetryBackend, DelaysDoubleUpToTheCapWithoutJitter) {
  engine::RetryConfig defaults;
  EXPECT_EQ(memory_retry_delay_ms(defaults, 0), 1000u);
  EXPECT_EQ(memory_retry_delay_ms(defaults, 1), 2000u);
  EXPECT_EQ(memory_retry_delay_ms(defaults, 2), 4000u);
  // 1000 doubled five times is 32000, which the default cap cuts to 30000.
  EXPECT_EQ(memory_retry_delay_ms(defaults, 5), 30000u);
  engine::RetryConfig many{70, 1, 30000, false, false};
  // From 1 ms, 14 doublings give 16384, and the fifteenth would give 32768, past the cap.
  EXPECT_EQ(memory_retry_delay_ms(many, 14), 16384u);
  EXPECT_EQ(memory_retry_delay_ms(many, 15), 30000u);
  // From index 64 on, a plain shift of a 64-bit value would be undefined, so the delay has to
  // settle at the cap instead of wrapping round.
  EXPECT_EQ(memory_retry_delay_ms(many, 64), 30000u);
  EXPECT_EQ(memory_retry_delay_ms(many, 69), 30000u);
  engine::RetryConfig zero{3, 0, 30000, true, true};
  // Zero doubled stays zero and must not be mistaken for an overflow that goes to the cap.
  EXPECT_EQ(memory_retry_delay_ms(zero, 65), 0u);
  engine::RetryConfig inverted{3, 5000, 100, true, true};
  // With a cap below the initial delay the cap wins, already on the first wait.
  EXPECT_EQ(memory_retry_delay_ms(inverted, 0), 100u);
}

TEST(RetryBackend, RetriesEveryFailureAndLogsEachRetry) {
  auto flaky = std::make_shared<FlakyBackend>(2);
  RetryMemoryBackend retry(flaky, quick(3));
  StoredEntry e = testing::entry("a", {"b"});
  rt::block_on(retry.put(e));
  EXPECT_EQ(flaky->calls, 3);
  ASSERT_EQ(flaky->received.size(), 1u);
  // put takes its entry by value, so the decorator must still have an intact entry to hand over on
  // the third call.
  EXPECT_EQ(flaky->received[0], e);
  const auto warnings = retry_warnings();
  ASSERT_EQ(warnings.size(), 2u);
  // The logged attempt counts retries from 1, while the delay function counts from 0: retry 1
  // waits the delay of index 0.
  EXPECT_EQ(warnings[0].message, "memory backend put: retrying after 1ms, attempt 1/3");
  EXPECT_EQ(warnings[1].message, "memory backend put: retrying after 2ms, attempt 2/3");
  EXPECT_EQ(warnings[0].level, tracing::Level::Warn);
  std::vector<std::string> names;
  for (const auto& field : warnings[0].fields) names.push_back(std::string(field.name));
  EXPECT_EQ(names, (std::vector<std::string>{"attempt", "max_retries", "delay_ms", "error"}));
}

TEST(RetryBackend, ReturnsTheLastFailureUnchanged) {
  auto flaky = std::make_shared<FlakyBackend>(100);
  RetryMemoryBackend retry(flaky, quick(3));
  try {
    rt::block_on(retry.get("x"));
    FAIL();
  } catch (const MemoryError& e) {
    // Three retries after the first call make four calls, and the error is the fourth call's own,
    // neither wrapped nor replaced by the first.
    EXPECT_STREQ(e.what(), "entry not found: attempt 4");
  }
  EXPECT_EQ(flaky->calls, 4);
  EXPECT_EQ(retry_warnings().size(), 3u);

  auto once = std::make_shared<FlakyBackend>(100);
  // Zero retries still means one call. The temporary decorator lives to the end of the full
  // expression, so it outlasts the task that block_on runs.
  EXPECT_THROW(rt::block_on(RetryMemoryBackend(once, quick(0)).list()), MemoryError);
  EXPECT_EQ(once->calls, 1);
}

TEST(RetryBackend, IsEmptyRetriesThroughItsOwnLen) {
  auto flaky = std::make_shared<FlakyBackend>(2);
  RetryMemoryBackend retry(flaky, quick(3));
  EXPECT_TRUE(rt::block_on(retry.is_empty()));
  // The operation named in the warning is len, which shows that is_empty is built on the
  // decorator's len.
  for (const auto& w : retry_warnings()) EXPECT_EQ(w.message.rfind("memory backend len:", 0), 0u);
}

TEST(RetryBackend, NestedDecoratorsMultiplyTheAttempts) {
  auto flaky = std::make_shared<FlakyBackend>(1000);
  auto inner = std::make_shared<RetryMemoryBackend>(flaky, quick(1));
  RetryMemoryBackend outer(inner, quick(2));
  EXPECT_THROW(rt::block_on(outer.len()), MemoryError);
  // The outer decorator makes 3 calls and the inner one turns each into 2, hence 6.
  EXPECT_EQ(flaky->calls, 6);
}

}  // namespace
}  // namespace ploven::memory
