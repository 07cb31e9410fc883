/*
 * Turns transfer notices into callback calls over counters that an adapter and its copies share;
 * each notice goes through `report`, which passes along the total that `start` stored.
 */
#include "model-cache/progress.h"

namespace ploven::model_cache {

std::optional<std::uint64_t> HubProgressAdapter::total() const {
  std::uint64_t total = shared_->total.load(std::memory_order_acquire);
  if (total == kNoTotal) return std::nullopt;
  return total;
}

rt::Task<void> HubProgressAdapter::report(std::uint64_t downloaded) {
  try {
    co_await shared_->callback->on_progress(downloaded, total());
  } catch (const std::exception&) {
    // A callback cannot stop or fail a download.
  }
}

rt::Task<void> HubProgressAdapter::start(std::uint64_t size, std::string) {
  shared_->total.store(size, std::memory_order_release);
  shared_->downloaded.store(0, std::memory_order_release);
  co_await report(0);
}

rt::Task<void> HubProgressAdapter::advance(std::uint64_t bytes) {
  // `fetch_add` returns the count before the addition, so `bytes` is added once more: 50 after 100
  // reports 150. Parallel reports may reach the callback out of order.
  co_await report(shared_->downloaded.fetch_add(bytes, std::memory_order_acq_rel) + bytes);
}

rt::Task<void> HubProgressAdapter::finish() {
  std::uint64_t downloaded = shared_->downloaded.load(std::memory_order_acquire);
  co_await report(downloaded == 0 ? 1 : downloaded);
}

std::unique_ptr<hub::Progress> HubProgressAdapter::copy() const {
  // `make_unique` cannot reach the private constructor.
  return std::unique_ptr<hub::Progress>(new HubProgressAdapter(shared_));
}

}  // namespace ploven::model_cache
