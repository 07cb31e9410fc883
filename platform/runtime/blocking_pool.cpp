#include "platform/runtime/detail/blocking_pool.h"

#include <pthread.h>

#include "platform/core/error.h"
#include "platform/core/pool_policy.h"
#include "platform/core/thread_start.h"
#include "platform/runtime/detail/worker_pool.h"

namespace ploven::rt::detail {

void set_thread_name(const std::string& name) noexcept {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

BlockingPool::BlockingPool(Runtime& runtime, WorkerPool& workers, size_t max_threads, std::string thread_name,
                           std::chrono::milliseconds keep_alive)
    : runtime_(runtime), workers_(workers), max_threads_(max_threads == 0 ? 1 : max_threads),
      thread_name_(std::move(thread_name)), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown_and_join(); }

void BlockingPool::schedule(TaskRef task, bool) noexcept {
  std::unique_lock lock(mutex_);
  Job job{std::move(task), nullptr};
  try {
    queue_.push_back(std::move(job));  // unchanged when it throws
  } catch (...) {  // not on a forced unwind's path: a queue's push, no Python code
    // No memory for the queue: the task runs here rather than be lost.
    lock.unlock();
    run_here(std::move(job.task));
    return;
  }
  if (dispatch_locked(lock, false)) return;
  // No thread could be made, and none of the pool's will come back for the job: it runs on the
  // calling thread, as a pool thread would run it.
  job = std::move(queue_.back());
  queue_.pop_back();
  lock.unlock();
  run_here(std::move(job.task));
}

void BlockingPool::run_here(TaskRef task) noexcept {
  ThreadContext& context = thread_context();
  Runtime* previous = context.runtime;
  context.runtime = &runtime_;
  TaskHeader::run(std::move(task));
  context.runtime = previous;
}

void BlockingPool::run_core(WorkerCore& core) noexcept {
  std::unique_lock lock(mutex_);
  // Cores go first: a worker's queued tasks must not wait behind blocking work. Should no thread be
  // made for it, it waits at the front for the next thread free: the one handing it on comes back
  // to the pool once its blocking work is done.
  queue_.push_front(Job{TaskRef(), &core});
  (void)dispatch_locked(lock, true);
}

bool BlockingPool::start_core(WorkerCore& core) {
  std::unique_lock lock(mutex_);
  queue_.push_front(Job{TaskRef(), &core});
  if (queue_.size() <= idle_) {
    work_ready_.notify_one();
    return true;
  }
  if (spawn_thread_locked(true)) return true;
  // The core stays without a thread; the runtime runs on the others.
  queue_.pop_front();
  return false;
}

bool BlockingPool::dispatch_locked(std::unique_lock<std::mutex>& lock, bool for_core) {
  if (shutdown_ && !for_core) return true;
  // A blocking task beyond the limit waits for a running one to finish; that thread takes it.
  if (!for_core && running_blocking_ >= max_threads_) return true;
  if (queue_.size() <= idle_) {
    work_ready_.notify_one();
    return true;
  }
  if (for_core || blocking_threads_ < max_threads_) {
    join_finished_locked(lock);
    if (!spawn_thread_locked(for_core)) return for_core || blocking_threads_ > 0;
  }
  // Otherwise the job waits for a busy thread to finish.
  return true;
}

bool BlockingPool::runnable_locked() const noexcept {
  return !queue_.empty() && (queue_.front().core != nullptr || running_blocking_ < max_threads_);
}

bool BlockingPool::spawn_thread_locked(bool for_core) noexcept {
  if (!for_core) ++blocking_threads_;
  try {
    // Created under the lock, so the thread is in the map before it can look for itself there.
    std::thread thread = threads::start_thread([this, for_core] { thread_main(for_core); });
    try {
      threads_.emplace(thread.get_id(), std::move(thread));
    } catch (...) {  // not on a forced unwind's path: a table's insert, no Python code
      // No memory to note it: it stays unjoined, as a detached thread (it finds itself missing).
      thread.detach();
    }
    return true;
  } catch (...) {  // not on a forced unwind's path: a thread's start, no Python code
    // The system would not make the thread (its limit on threads or on address space).
    if (!for_core) --blocking_threads_;
    return false;
  }
}

void BlockingPool::join_finished_locked(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> finished = std::move(finished_);
  finished_.clear();
  lock.unlock();
  for (std::thread& thread : finished) thread.join();
  lock.lock();
}

void BlockingPool::thread_main(bool for_core) {
  set_thread_name(thread_name_);
  ThreadContext& context = thread_context();
  context.runtime = &runtime_;
  bool counted = !for_core;  // counted among the blocking threads
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!runnable_locked()) {
      if (shutdown_) break;
      ++idle_;
      bool woken = work_ready_.wait_for(lock, keep_alive_, [this] { return runnable_locked() || shutdown_; });
      --idle_;
      if (!woken) break;  // idle for too long
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    bool blocking = job.core == nullptr;
    // Spawning decisions count the threads free for blocking work; the limit itself is enforced
    // here, on the blocking tasks actually running.
    if (!blocking && counted) {
      --blocking_threads_;
      counted = false;
    } else if (blocking && !counted) {
      ++blocking_threads_;
      counted = true;
    }
    if (blocking) ++running_blocking_;
    lock.unlock();
    pool::follow_turns();
    if (blocking) {
      TaskHeader::run(std::move(job.task));
    } else {
      workers_.run_core(*job.core);
    }
    lock.lock();
    if (blocking) {
      --running_blocking_;
    } else if (!counted) {
      // The core moved on (or the runtime stops): this thread now serves blocking work.
      ++blocking_threads_;
      counted = true;
    }
  }
  if (counted) --blocking_threads_;
  // A thread that ended keeps its stack until it is joined: the threads that ended before this one
  // are joined here (again, while others ended meanwhile), so that of the threads of a burst, which
  // leave together, only the last holds its stack until the pool next makes a thread or ends. Those on
  // the list are past this point: joining them cannot wait on this thread.
  while (!finished_.empty()) join_finished_locked(lock);
  auto self = threads_.find(std::this_thread::get_id());
  if (self != threads_.end()) {
    finished_.push_back(std::move(self->second));
    threads_.erase(self);
  }
  work_ready_.notify_all();
}

void BlockingPool::shutdown_and_join() noexcept {
  std::unique_lock lock(mutex_);
  shutdown_ = true;
  work_ready_.notify_all();
  if (threads_.count(std::this_thread::get_id()) != 0) {
    fatal("a runtime cannot be destroyed from one of its own threads");
  }
  while (!threads_.empty()) work_ready_.wait(lock);
  join_finished_locked(lock);
  // The runtime waits for all its tasks before it stops the pool, so nothing is left queued.
  queue_.clear();
}

}  // namespace ploven::rt::detail
