#pragma once
// The Python threads of the bridge: a bounded pool of threads that run the plain (non-coroutine) Python
// functions the engine calls. Such a function may block for as long as it likes, so it runs neither on
// an asyncio loop's thread nor on a runtime worker (both must stay free for other work); and however
// many calls wait, at most `size()` threads exist, each with one Python thread state for its life.
//
// Only one thread at a time runs Python code (the interpreter lock), so a second thread pays only when
// the first is blocked in a call (sleeping, reading a socket). The pool therefore runs queued calls one
// after another on the threads already at work ("runners"), and one idle thread watches them: when the
// queue has not moved for `kStall` while no runner waits for the interpreter lock, the runners are
// blocked, and the watcher becomes a runner too. The queue then drains in a burst: each job queued
// behind blocked runners gets a thread of its own at once, so that calls which block together (tools
// sleeping or waiting on a socket) wait side by side rather than one stall after another. The burst
// ends when a runner comes back for the next job. Runners that wait for the lock are not blocked: it is
// held elsewhere, and a thread more would wait for it too; so a burst gives the next job a thread only
// once the thread before has the lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "python/bind/hop.h"
#include "python/bind/loop.h"

namespace ploven::py {

/// The process's pool of Python threads. `post` may be called from any thread and never takes the
/// interpreter lock; jobs start in the order they were posted, each with the lock held, on a thread
/// named "ploven-python". Threads start on demand; one left idle for the keep-alive ends, giving back
/// its stack and its Python thread state, so that a burst of blocking calls does not keep its threads.
class PythonThreads {
 public:
  /// How long queued jobs may wait behind busy runners before another thread takes one.
  static constexpr std::chrono::microseconds kStall{200};

  /// The pool, never destroyed: made as the module loads, and in a forked child at its first use
  /// there. Throws std::bad_alloc where it cannot be made.
  static PythonThreads& shared();

  /// The most threads the pool runs, as many as the shared runtime's pool of blocking threads: a
  /// thread per blocking call in flight, up to that bound.
  static constexpr std::size_t kMaxThreads = 512;

  /// The stack of each thread. Python code calling itself through C code (a `__getattr__` that reads
  /// another attribute, the `repr` of nested lists) reaches the interpreter's recursion limit within
  /// 1 MiB; the rest is room for the native code a call goes through. The default, the main thread's
  /// limit (8 MiB as a rule), would be address space that a burst of blocking calls holds twice over.
  static constexpr std::size_t kStackSize = std::size_t{4} << 20;

  /// How long an idle thread waits for a job before it ends.
  static constexpr std::chrono::milliseconds kKeepAlive{10'000};

  /// The most threads this pool runs.
  std::size_t size() const noexcept { return size_; }

  /// The threads the pool has now (made, or being made).
  std::size_t threads() noexcept;

  /// Sets how long an idle thread waits for a job before it ends (for tests); threads idle now wait
  /// the new time from now.
  void set_keep_alive(std::chrono::milliseconds keep_alive) noexcept;

  /// Queues `job` for the runners, waking or starting a thread when need be.
  void post(std::unique_ptr<PythonJob> job);

  /// The calls in flight to the pool, and the budgets of the waits across its hops.
  HopState& hops() noexcept { return hops_; }

  explicit PythonThreads(std::size_t size, std::chrono::milliseconds keep_alive = kKeepAlive)
      : size_(size), keep_alive_(keep_alive) {}
  PythonThreads(const PythonThreads&) = delete;
  PythonThreads& operator=(const PythonThreads&) = delete;

 private:
  void serve();
  /// Waits until this thread should run a job and takes it (lock not held); nullptr when it stayed
  /// idle for the keep-alive, and is no longer counted among the pool's threads.
  std::unique_ptr<PythonJob> wait_for_job();
  /// The next queued job for a runner, or nullptr (then the thread is no longer a runner).
  std::unique_ptr<PythonJob> next_or_stop();
  /// Takes the front job; mutex held.
  std::unique_ptr<PythonJob> take_front();
  /// Wakes an idle thread, or starts one when none is idle and the pool is not full; mutex held.
  void summon(std::unique_lock<std::mutex>& lock);
  /// Takes the interpreter lock for `state`; the caller counted this thread in `asking_for_lock_`,
  /// which it leaves as it has the lock.
  void take_lock(PyThreadState* state);
  /// Runs `job` and destroys it (lock held).
  static void run(std::unique_ptr<PythonJob> job);

  const std::size_t size_;
  std::mutex mutex_;
  std::chrono::milliseconds keep_alive_;  // under the mutex
  std::condition_variable ready_;
  std::deque<std::unique_ptr<PythonJob>> queue_;
  std::size_t threads_ = 0;             // made, or being made
  std::size_t starting_ = 0;            // being made
  std::condition_variable started_;     // a thread was made, or failed to be
  std::size_t idle_ = 0;                // threads in wait_for_job
  std::size_t runners_ = 0;             // threads taking queued jobs one after another
  std::size_t spinning_ = 0;            // idle threads waiting busily for the next job (hop.h)
  bool watching_ = false;               // an idle thread watches the runners
  std::atomic<bool> burst_{false};      // the runners were found blocked: queued jobs take threads (set under the mutex)
  std::uint64_t jobs_taken_ = 0;        // how the watcher sees the runners move
  std::atomic<std::size_t> queued_{0};  // queue_.size(), readable without the mutex
  std::atomic<std::size_t> asking_for_lock_{0};  // threads with a job to run, waiting for the interpreter lock
  HopState hops_;
};

}  // namespace ploven::py
