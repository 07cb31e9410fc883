#pragma once
// The Python threads of the bridge: a bounded pool of threads that run the plain (non-coroutine) Python
// functions the engine calls. Such a function may block for as long as it likes, so it runs neither on
// an asyncio loop's thread nor on a runtime worker (both must stay free for other work); and however
// many calls wait, at most `size()` threads exist, each with one Python thread state for its life.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "python/bind/hop.h"
#include "python/bind/loop.h"

namespace ploven::py {

/// The process's pool of Python threads. `post` may be called from any thread and never takes the
/// interpreter lock; jobs start in the order they were posted, each with the lock held, on a thread
/// named "ploven-python". Threads start on demand and then stay (they park when idle).
class PythonThreads {
 public:
  /// The pool, made on first use and never destroyed.
  static PythonThreads& shared();

  /// The most threads the pool runs: as many as `concurrent.futures.ThreadPoolExecutor` would by
  /// default, min(32, cores + 4).
  std::size_t size() const noexcept { return size_; }

  /// Queues `job`; an idle thread takes it, or a new one when all are busy and the pool is not full.
  void post(std::unique_ptr<PythonJob> job);

  /// The calls in flight to the pool, and the budgets of the waits across its hops.
  HopState& hops() noexcept { return hops_; }

  /// Threads started so far (for tests).
  std::size_t started() const;

  explicit PythonThreads(std::size_t size) : size_(size) {}
  PythonThreads(const PythonThreads&) = delete;
  PythonThreads& operator=(const PythonThreads&) = delete;

 private:
  void serve();
  std::unique_ptr<PythonJob> next_job();

  const std::size_t size_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<PythonJob>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), readable without the mutex
  HopState hops_;
};

}  // namespace ploven::py
