/*
 * Puts one retry loop around the operations of a backend. Each method gives with_retries a lambda
 * that starts a new call of the inner backend; the loop awaits it and returns its result, or logs
 * the failure, waits and calls again. The methods must stay coroutines that await the loop,
 * because the lambdas refer to their parameters, which live in the coroutine frame.
 */
#include "memory/retry.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "memory/error.h"
#include "platform/runtime/time.h"
#include "platform/tracing/tracing.h"

namespace ploven::memory {
namespace {

constexpr std::string_view kTraceTarget = "ploven_memory::retry";

void warn_retry(std::string_view operation, std::uint64_t delay_ms, std::uint32_t attempt, std::uint32_t max_retries,
                const MemoryError& error) {
  PLOVEN_EVENT(tracing::Level::Warn, kTraceTarget,
               "memory backend " + std::string(operation) + ": retrying after " + std::to_string(delay_ms) +
                   "ms, attempt " + std::to_string(attempt) + "/" + std::to_string(max_retries),
               {"attempt", attempt}, {"max_retries", max_retries}, {"delay_ms", delay_ms},
               {"error", std::string(error.what())});
}

// Runs `attempt()` until it succeeds or the retries are spent.
template <class Attempt>
auto with_retries(engine::RetryConfig config, std::string_view operation, Attempt attempt) -> decltype(attempt()) {
  const std::uint32_t max_retries = config.max_retries;
  // n counts the failures from 0. With max_retries 2 the calls run at n = 0, 1 and 2, and the
  // failure at 2 is rethrown. Exceptions other than MemoryError end the loop at once.
  for (std::uint32_t n = 0;; ++n) {
    std::uint64_t delay_ms = 0;
    try {
      co_return co_await attempt();
    } catch (const MemoryError& error) {
      if (n >= max_retries) throw;
      delay_ms = memory_retry_delay_ms(config, n);
      warn_retry(operation, delay_ms, n + 1, max_retries, error);
    }
    // The wait stands outside the handler because C++ does not allow co_await in a catch block.
    // Milliseconds are counted in a signed type, so the cap at 2^62 keeps a huge delay from
    // turning negative.
    co_await rt::sleep(std::chrono::milliseconds(std::min<std::uint64_t>(delay_ms, std::uint64_t{1} << 62)));
  }
}

}  // namespace

// With an initial delay of 100 and a maximum of 1000, attempts 0 to 4 give 100, 200, 400, 800 and
// 1000 ms.
std::uint64_t memory_retry_delay_ms(const engine::RetryConfig& config, std::uint32_t attempt) {
  return std::min(engine::exponential_backoff_ms(config, attempt), config.max_delay_ms);
}

rt::Task<void> RetryMemoryBackend::put(StoredEntry entry) {
  // entry is copied into each call, not moved: a later attempt needs it whole.
  co_await with_retries(config_, "put", [&]() { return inner_->put(entry); });
}

rt::Task<std::optional<StoredEntry>> RetryMemoryBackend::get(std::string id) {
  co_return co_await with_retries(config_, "get", [&]() { return inner_->get(id); });
}

rt::Task<bool> RetryMemoryBackend::remove(std::string id) {
  co_return co_await with_retries(config_, "delete", [&]() { return inner_->remove(id); });
}

rt::Task<std::vector<StoredEntry>> RetryMemoryBackend::list() {
  co_return co_await with_retries(config_, "list", [&]() { return inner_->list(); });
}

rt::Task<std::uint64_t> RetryMemoryBackend::len() {
  co_return co_await with_retries(config_, "len", [&]() { return inner_->len(); });
}

rt::Task<std::vector<StoredEntry>> RetryMemoryBackend::search_by_bands(std::vector<std::string> bands,
                                                                       std::uint64_t limit) {
  co_return co_await with_retries(config_, "search_by_bands", [&]() { return inner_->search_by_bands(bands, limit); });
}

}  // namespace ploven::memory
