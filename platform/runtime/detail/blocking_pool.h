#pragma once
// The runtime's threads: a pool that runs blocking tasks and the worker loops.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/runtime/detail/core.h"

namespace ploven::rt::detail {

class WorkerCore;
class WorkerPool;

/// Every thread of a runtime comes from here. A thread runs jobs: a blocking task, or a worker core's
/// scheduling loop (which returns when its thread blocks in place and hands the core on). Blocking
/// tasks are limited to `max_threads` threads at once; cores always get a thread. A thread idle for
/// `keep_alive` ends, and its stack is given back as the next one ends or a thread is made (only the
/// last to end waits to be joined). Thread-safe.
class BlockingPool final : public Scheduler {
 public:
  BlockingPool(Runtime& runtime, WorkerPool& workers, size_t max_threads, std::string thread_name,
               std::chrono::milliseconds keep_alive);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void schedule(TaskRef task, bool yielded) noexcept override;
  Runtime* runtime() noexcept override { return &runtime_; }

  /// Runs `core`'s scheduling loop on a pool thread (an idle one, or a new one, or the next one free
  /// when no thread can be made).
  void run_core(WorkerCore& core) noexcept;
  /// Runs a core's loop for the first time, on an idle thread or a new one. False when no thread
  /// could be made: the core then stays without one.
  bool start_core(WorkerCore& core);
  /// Lets every thread finish its job, then joins them all. Call after the workers were told to stop.
  void shutdown_and_join() noexcept;

 private:
  struct Job {
    TaskRef task;
    WorkerCore* core = nullptr;
  };
  /// False when the job needs a thread that could not be made and that no pool thread will provide.
  bool dispatch_locked(std::unique_lock<std::mutex>& lock, bool for_core);
  /// False when the system would not make another thread.
  bool spawn_thread_locked(bool for_core) noexcept;
  void thread_main(bool for_core);
  void join_finished_locked(std::unique_lock<std::mutex>& lock);
  bool runnable_locked() const noexcept;
  /// Runs a blocking task on the calling thread (lock not held).
  void run_here(TaskRef task) noexcept;

  Runtime& runtime_;
  WorkerPool& workers_;
  const size_t max_threads_;
  const std::string thread_name_;
  const std::chrono::milliseconds keep_alive_;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<Job> queue_;
  size_t idle_ = 0;
  size_t blocking_threads_ = 0;  // threads not running a worker core
  size_t running_blocking_ = 0;  // blocking tasks running now (at most max_threads_)
  bool shutdown_ = false;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;
};

/// Names the calling thread (Linux keeps the first 15 bytes).
void set_thread_name(const std::string& name) noexcept;

}  // namespace ploven::rt::detail
