#pragma once
// The work-stealing scheduler behind a runtime's spawned tasks.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/runtime/detail/core.h"
#include "platform/runtime/detail/local_queue.h"
#include "platform/runtime/detail/parker.h"

namespace ploven::rt::detail {

class WorkerPool;
class BlockingPool;

/// A worker's scheduling state: its run queue and the slot for the task woken last. Driven by one
/// thread at a time; it moves to another thread when its thread blocks (block_in_place).
class WorkerCore {
 public:
  WorkerCore(WorkerPool& pool, size_t index) noexcept : pool(&pool), index(index), random(index * 0x9E3779B97F4A7C15ull + 1) {}

  WorkerPool* pool;
  size_t index;
  LocalQueue queue;
  TaskHeader* lifo = nullptr;  // runs next: a task just woken by this worker (message-passing latency)
  unsigned lifo_runs = 0;
  uint32_t tick = 0;
  bool searching = false;
  bool idle = false;  // in the pool's idle list (guarded by its idle lock)
  Parker parker;
  uint64_t random;
  std::atomic<uint64_t> tasks_run{0};  // written by the core's thread only (WorkerPool::tasks_run)
};

/// Per-worker queues plus a global injection queue; idle workers steal, then park, and are woken
/// sparingly (only when nobody is already searching for work). Thread-safe.
class WorkerPool final : public Scheduler {
 public:
  WorkerPool(Runtime& runtime, size_t workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void schedule(TaskRef task, bool yielded) noexcept override;
  Runtime* runtime() noexcept override { return &runtime_; }

  size_t size() const noexcept { return cores_.size(); }
  WorkerCore& core(size_t index) noexcept { return *cores_[index]; }
  /// The scheduling loop: runs tasks with `core` on the calling thread until shutdown, or until the
  /// thread hands the core to another thread.
  void run_core(WorkerCore& core) noexcept;
  /// Makes the workers leave their loops once out of work.
  void shutdown() noexcept;
  /// Where cores get their threads (set once, before the first core runs).
  void set_threads(BlockingPool& threads) noexcept { threads_ = &threads; }
  /// Gives `core` to another thread: the calling thread is about to block.
  void hand_off(WorkerCore& core) noexcept;
  /// How many times a parked worker has been woken for work so far (the wake-up policy's cost).
  size_t wakeups() const noexcept { return wakeups_.load(std::memory_order_relaxed); }
  /// The workers in the idle list: parked, or about to park unless they find work first.
  size_t idle_workers() const noexcept { return idle_count_.load(std::memory_order_seq_cst); }
  /// The times the cores have run a task so far; any thread.
  uint64_t tasks_run() const noexcept;

 private:
  TaskHeader* next_task(WorkerCore& core) noexcept;
  TaskHeader* search(WorkerCore& core) noexcept;
  TaskHeader* pop_global(WorkerCore& core) noexcept;
  void push_local(WorkerCore& core, TaskHeader* task, bool notify) noexcept;
  void inject(TaskHeader* first, TaskHeader* last, size_t count) noexcept;
  void notify_one() noexcept;
  void park(WorkerCore& core) noexcept;
  void leave_idle(WorkerCore& core) noexcept;
  void stop_searching(WorkerCore& core) noexcept;
  bool has_work() const noexcept;

  Runtime& runtime_;
  BlockingPool* threads_ = nullptr;
  std::vector<std::unique_ptr<WorkerCore>> cores_;

  std::mutex inject_mutex_;
  TaskHeader* inject_head_ = nullptr;
  TaskHeader* inject_tail_ = nullptr;
  std::atomic<size_t> inject_size_{0};

  std::atomic<size_t> searching_{0};
  std::atomic<size_t> idle_count_{0};
  std::mutex idle_mutex_;
  std::vector<WorkerCore*> idle_cores_;
  std::atomic<size_t> wakeups_{0};
  std::atomic<bool> shutdown_{false};
};

}  // namespace ploven::rt::detail
