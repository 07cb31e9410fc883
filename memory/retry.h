#pragma once
// A backend that repeats each failed operation of the backend it wraps, with exponential backoff.

#include "engine/run/retry.h"
#include "memory/backend.h"

namespace ploven::memory {

/// Calls the wrapped backend up to `max_retries` + 1 times per operation, waiting min(initial × 2^n,
/// max) ms after failed attempt n (no jitter, no retry-after) on the runtime's timer; every MemoryError
/// is retried alike, and the last one is returned unchanged. One WARN event per retry (target
/// "ploven_memory::retry"). Immutable; holds no lock; operations run concurrently.
class RetryMemoryBackend final : public MemoryBackend {
 public:
  RetryMemoryBackend(MemoryBackendPtr inner, engine::RetryConfig config) : inner_(std::move(inner)), config_(config) {}

  rt::Task<void> put(StoredEntry entry) override;
  rt::Task<std::optional<StoredEntry>> get(std::string id) override;
  rt::Task<bool> remove(std::string id) override;
  rt::Task<std::vector<StoredEntry>> list() override;
  rt::Task<std::uint64_t> len() override;
  rt::Task<std::vector<StoredEntry>> search_by_bands(std::vector<std::string> bands, std::uint64_t limit) override;

  const MemoryBackendPtr& inner() const noexcept { return inner_; }
  const engine::RetryConfig& config() const noexcept { return config_; }

 private:
  MemoryBackendPtr inner_;
  engine::RetryConfig config_;
};

/// The wait after failed attempt `attempt` (from 0): min(initial × 2^attempt, max) ms, saturating.
std::uint64_t memory_retry_delay_ms(const engine::RetryConfig& config, std::uint32_t attempt);

}  // namespace ploven::memory
