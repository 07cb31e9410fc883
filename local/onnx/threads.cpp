#include "local/onnx/threads.h"

#include <algorithm>
#include <chrono>

namespace ploven::local::onnx {

ThreadPool::ThreadPool(unsigned threads) : active_(std::max(threads, 1U)) {
  for (unsigned i = 1; i < std::max(threads, 1U); ++i) workers_.emplace_back([this] { work(); });
}

void ThreadPool::configure(unsigned threads, unsigned spin_microseconds) noexcept {
  active_.store(std::clamp(threads, 1U, this->threads()), std::memory_order_relaxed);
  spin_microseconds_.store(spin_microseconds, std::memory_order_relaxed);
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void ThreadPool::take_ranges(std::unique_lock<std::mutex>& lock) {
  // A range is taken under the lock and counted as finished under it, so the loop's caller, which
  // returns once every range is finished, never leaves a thread inside its body; a thread that comes
  // late finds nothing to take and touches nothing of the loop.
  while (next_ < parts_) {
    const std::size_t index = next_++;
    const std::function<void(std::size_t, std::size_t)>& body = *body_;
    const std::size_t count = count_, parts = parts_;
    lock.unlock();
    std::exception_ptr failure;
    try {
      body(count * index / parts, count * (index + 1) / parts);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (failure && !failure_) failure_ = failure;
    if (++finished_ == parts_) done_.notify_one();
  }
}

void ThreadPool::work() {
  std::size_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    // The operators of a run follow one another within microseconds: a worker that waits a little
    // for the next loop spares the caller a wake-up through the kernel for each of them.
    if (const unsigned spin = spin_microseconds_.load(std::memory_order_relaxed); spin > 0 && !stop_) {
      lock.unlock();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(spin);
      for (unsigned i = 1; published_.load(std::memory_order_acquire) == seen; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= deadline) break;
      }
      lock.lock();
    }
    wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    // A loop runs on as many threads as it was given, however many workers are awake for it.
    if (helping_ >= helpers_) continue;
    ++helping_;
    take_ranges(lock);
    --helping_;
  }
}

void ThreadPool::parallel_for(std::size_t count, std::size_t grain,
                              const std::function<void(std::size_t, std::size_t)>& body) {
  if (count == 0) return;
  const std::size_t active = active_.load(std::memory_order_relaxed);
  const std::size_t most = std::max<std::size_t>(1, count / std::max<std::size_t>(grain, 1));
  if (active <= 1 || most <= 1) {
    body(0, count);
    return;
  }
  // A few ranges per thread: a thread that the machine stops in the middle of its range holds up the
  // loop by a fraction of a thread's share only, the rest going to the threads that run.
  const std::size_t parts = std::min(active * kRangesPerThread, most);
  const std::size_t helpers = std::min(active, parts) - 1;
  std::lock_guard run(run_lock_);
  std::unique_lock lock(mutex_);
  body_ = &body;
  count_ = count;
  parts_ = parts;
  helpers_ = helpers;
  next_ = 0;
  finished_ = 0;
  failure_ = nullptr;
  ++generation_;
  published_.store(generation_, std::memory_order_release);
  // The caller takes ranges itself: the others need one worker each, up to the threads the loop runs on.
  for (std::size_t i = 0; i < helpers; ++i) wake_.notify_one();
  take_ranges(lock);
  done_.wait(lock, [&] { return finished_ == parts_; });
  body_ = nullptr;
  const std::exception_ptr failure = failure_;
  lock.unlock();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ploven::local::onnx
