#pragma once
// The progress objects a download hands to the hub client: `HubProgressAdapter` turns every notice
// into one call of a `ProgressCallback`; `NoopProgress` ignores them.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "model-cache/cache.h"
#include "model-cache/hub/progress.h"

namespace ploven::model_cache {

/// One download's adapter. Copies share one count, so `downloaded` grows to the file's size across
/// parallel ranges and stays exact under notices from several threads at once. Thread-safe.
class HubProgressAdapter final : public hub::Progress {
 public:
  explicit HubProgressAdapter(std::shared_ptr<ProgressCallback> callback)
      : shared_(std::make_shared<Shared>(std::move(callback))) {}

  /// Sets the total, resets the count to 0, reports (0, size).
  rt::Task<void> start(std::uint64_t size, std::string filename) override;
  /// Adds `bytes` to the count and reports it.
  rt::Task<void> advance(std::uint64_t bytes) override;
  /// Reports the count (1 when it is 0) without changing it.
  rt::Task<void> finish() override;
  std::unique_ptr<hub::Progress> copy() const override;

 private:
  static constexpr std::uint64_t kNoTotal = std::numeric_limits<std::uint64_t>::max();
  struct Shared {
    explicit Shared(std::shared_ptr<ProgressCallback> callback) : callback(std::move(callback)) {}
    std::shared_ptr<ProgressCallback> callback;
    std::atomic<std::uint64_t> downloaded{0};
    std::atomic<std::uint64_t> total{kNoTotal};
  };
  explicit HubProgressAdapter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::optional<std::uint64_t> total() const;
  rt::Task<void> report(std::uint64_t downloaded);

  std::shared_ptr<Shared> shared_;
};

/// Ignores every notice.
class NoopProgress final : public hub::Progress {
 public:
  rt::Task<void> start(std::uint64_t, std::string) override { co_return; }
  rt::Task<void> advance(std::uint64_t) override { co_return; }
  rt::Task<void> finish() override { co_return; }
  std::unique_ptr<hub::Progress> copy() const override { return std::make_unique<NoopProgress>(); }
};

}  // namespace ploven::model_cache
