#pragma once
// A fixed set of worker threads that split one loop between them and the caller. One loop runs at a
// time per pool (callers serialise on the pool's lock).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ploven::local::onnx {

class ThreadPool {
 public:
  /// `threads` counts the caller: 1 runs every loop on the caller alone.
  explicit ThreadPool(unsigned threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  unsigned threads() const noexcept { return static_cast<unsigned>(workers_.size()) + 1; }
  /// The threads the loops run on now (configure), the caller counted.
  unsigned active() const noexcept { return active_.load(std::memory_order_relaxed); }

  /// How the loops from now on run: on at most `threads` of the pool's threads (the caller counted;
  /// kept within [1, threads()]), and with each worker spinning for up to `spin_microseconds` for the
  /// next loop before it sleeps (0: it sleeps at once). Safe to call while loops run.
  void configure(unsigned threads, unsigned spin_microseconds) noexcept;

  /// The ranges a loop is cut into, per thread it runs on (fewer where `grain` leaves fewer).
  static constexpr std::size_t kRangesPerThread = 4;

  /// Calls `body(begin, end)` on disjoint ranges covering [0, count), at least `grain` long each (but
  /// for a loop shorter than that), in parallel when there are two ranges or more. Returns when every range is done; the first exception is rethrown.
  /// The ranges depend only on `count`, `grain` and the thread count; which thread runs which does
  /// not matter: each is taken by the first thread free, the caller included, so that a worker the
  /// machine runs late holds up no share of the loop, and the loop never waits for it to wake.
  void parallel_for(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body);

 private:
  void work();
  /// Runs the ranges of the current loop not yet taken; `lock` holds mutex_ and is held again after.
  void take_ranges(std::unique_lock<std::mutex>& lock);

  std::mutex run_lock_;  // one loop at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(std::size_t, std::size_t)>* body_ = nullptr;
  std::size_t count_ = 0;
  std::size_t parts_ = 0;
  std::size_t next_ = 0;      // the next range to take
  std::size_t finished_ = 0;  // ranges done
  std::size_t helpers_ = 0;   // the workers the current loop may take
  std::size_t helping_ = 0;   // workers inside take_ranges
  std::size_t generation_ = 0;
  std::atomic<std::size_t> published_{0};  // generation_, read by spinning workers without the lock
  std::atomic<unsigned> active_;
  std::atomic<unsigned> spin_microseconds_{0};
  std::exception_ptr failure_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace ploven::local::onnx
