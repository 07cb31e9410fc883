#include "python/bind/python_threads.h"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <thread>

#include "platform/core/forced_unwind.h"
#include "platform/core/thread_start.h"
#include "platform/runtime/fork.h"
#include "python/bind/error.h"
#include "python/bind/gil.h"

namespace ploven::py {

namespace {

// Whether the job this thread just ran left no call in flight: the engine's next call is then likely
// to come at once, and waiting for it briefly beats parking (see hop.h).
thread_local bool may_linger = false;

// This thread's Python thread state, made as it started.
thread_local PyThreadState* own_thread_state = nullptr;

}  // namespace

namespace {

// Never destroyed: its threads serve until the process ends. A forked child has none of them, so it
// starts a pool of its own at its first use there (the parent's, with the counts of threads it thought
// it had, is left be). Not in the child's fork handler: a pool allocates as it is made, and the child
// may have no heap left (a copy of its parent's, which may have been full), where the handler cannot
// fail but a first use can.
std::atomic<PythonThreads*> shared_pool{nullptr};
std::mutex making_pool;

PythonThreads& make_shared_pool() {
  std::lock_guard lock(making_pool);
  if (PythonThreads* made = shared_pool.load(std::memory_order_acquire)) return *made;
  auto* made = new PythonThreads(PythonThreads::kMaxThreads);
  shared_pool.store(made, std::memory_order_release);
  return *made;
}

// Made as the module loads (platform/runtime/fork.h), with its fork handler.
[[maybe_unused]] const bool threads_made_at_load = [] {
  make_shared_pool();
  rt::on_fork_child([] {
    shared_pool.store(nullptr, std::memory_order_relaxed);
    ::new (static_cast<void*>(&making_pool)) std::mutex();  // a parent's thread may have held it
  });
  return true;
}();

}  // namespace

PythonThreads& PythonThreads::shared() {
  if (PythonThreads* made = shared_pool.load(std::memory_order_acquire)) return *made;
  return make_shared_pool();
}

void PythonThreads::post(std::unique_ptr<PythonJob> job) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(job));
  queued_.fetch_add(1, std::memory_order_release);
  // Runners take the job in turn, and a thread spinning for the next job takes it; without either, or
  // with the runners unwatched, a thread must come for it. While they are blocked, the watcher gives
  // it a thread.
  if (runners_ == 0 ? spinning_ == 0 : !watching_) summon(lock);
}

void PythonThreads::summon(std::unique_lock<std::mutex>& lock) {
  if (idle_ > 0) {
    ready_.notify_one();
    return;
  }
  if (threads_ == size_) return;
  ++threads_;
  ++starting_;
  lock.unlock();
  try {
    threads::start_detached_thread(
        kStackSize, [] { return (own_thread_state = new_thread_state_for_life()) != nullptr; }, [this] { serve(); });
  } PLOVEN_CATCH_ALL {
    // No thread could be made (the system's limit): the threads there are take the job in turn. While
    // none is made yet, whether one comes rests on the others being made now: this waits for them, and
    // where none came the job has no thread to take it.
    lock.lock();
    --threads_;
    --starting_;
    started_.notify_all();
    started_.wait(lock, [this] { return starting_ == 0 || threads_ > starting_; });
    if (threads_ == 0) throw;
    return;
  }
  lock.lock();
  --starting_;
  started_.notify_all();
}

std::unique_ptr<PythonJob> PythonThreads::take_front() {
  std::unique_ptr<PythonJob> job = std::move(queue_.front());
  queue_.pop_front();
  queued_.fetch_sub(1, std::memory_order_relaxed);
  ++jobs_taken_;
  return job;
}

std::unique_ptr<PythonJob> PythonThreads::wait_for_job() {
  std::unique_lock lock(mutex_);
  ++idle_;
  if (std::exchange(may_linger, false) && queue_.empty() && runners_ == 0 && hops_.next_call_budget().should_try()) {
    ++spinning_;
    lock.unlock();
    spin_until([this] { return queued_.load(std::memory_order_acquire) != 0; }, hops_.next_call_budget());
    lock.lock();
    --spinning_;
  }
  // A thread that waits for the interpreter lock says that it is held elsewhere: a thread more would
  // only wait for it too. (Thousands of calls queued at once had taken hundreds of threads, each a
  // wake-up and a hand-over of the lock.) So a burst gives the next job a thread only once the last
  // one has the lock, and runners that wait for it are not blocked.
  const auto lock_asked = [this] { return asking_for_lock_.load(std::memory_order_acquire) > 0; };
  for (;;) {
    if (!queue_.empty() && (runners_ == 0 || (burst_ && !lock_asked()))) break;
    if (!queue_.empty() && !watching_) {
      // Runners are at the queue: watch them, and take a job when they have not moved for a while.
      watching_ = true;
      const std::uint64_t seen = jobs_taken_;
      ready_.wait_for(lock, kStall);
      watching_ = false;
      if (!queue_.empty() && (runners_ == 0 || ((burst_ || jobs_taken_ == seen) && !lock_asked()))) {
        // The runners are blocked in their jobs: what is queued now takes threads without waiting.
        if (runners_ > 0) burst_ = true;
        break;
      }
      continue;
    }
    // Idle: after the keep-alive with nothing queued, the thread ends. (A job posted meanwhile is in
    // the queue, seen here under the mutex, so none is left without a thread.)
    if (ready_.wait_for(lock, keep_alive_) == std::cv_status::timeout && queue_.empty()) {
      --idle_;
      --threads_;
      return nullptr;
    }
  }
  --idle_;
  ++runners_;
  asking_for_lock_.fetch_add(1, std::memory_order_acq_rel);  // given back as this thread has the lock
  std::unique_ptr<PythonJob> job = take_front();
  if (queue_.empty()) {
    burst_ = false;
  } else if (!watching_) {
    summon(lock);  // a watcher for the runners, who also gives a burst's next job a thread
  }
  return job;
}

std::unique_ptr<PythonJob> PythonThreads::next_or_stop() {
  std::lock_guard lock(mutex_);
  burst_ = false;  // a runner is back: the queue moves again
  if (!queue_.empty()) return take_front();
  --runners_;
  return nullptr;
}

void PythonThreads::serve() {
  pthread_setname_np(pthread_self(), "ploven-python");
  park_if_interpreter_exiting();
  // One Python thread state for the thread's life: taking the lock for a job is then only that.
  PyThreadState* released = own_thread_state;
  for (;;) {
    std::unique_ptr<PythonJob> job = wait_for_job();
    if (!job) break;
    try {
      park_if_interpreter_exiting();
      take_lock(released);  // asked for as the job was taken
      drain_pending_releases();
      for (; job; job = next_or_stop()) {
        run(std::move(job));
        if (queued_.load(std::memory_order_acquire) == 0) continue;
        // Between two jobs the lock goes to a thread that asked for it (the asyncio loop's, say).
        asking_for_lock_.fetch_add(1, std::memory_order_acq_rel);
        PyThreadState* yielded = PyEval_SaveThread();
        park_if_interpreter_exiting();
        take_lock(yielded);
      }
      may_linger = hops_.idle();
      released = PyEval_SaveThread();
    } catch (abi::__forced_unwind&) {
      // The interpreter shut down and ended this thread as it asked for the lock. The unwinding must
      // not leave this frame, and the thread has no further use.
      park_forever();
    }
  }
  // Idle for the keep-alive: the thread's Python thread state ends with it, as a `threading` thread's
  // does.
  try {
    park_if_interpreter_exiting();
    PyEval_RestoreThread(released);
    PyThreadState_Clear(released);
    PyThreadState_DeleteCurrent();
  } catch (abi::__forced_unwind&) {
    park_forever();  // the interpreter shut down as the lock was asked for
  }
}

std::size_t PythonThreads::threads() noexcept {
  std::lock_guard lock(mutex_);
  return threads_;
}

void PythonThreads::set_keep_alive(std::chrono::milliseconds keep_alive) noexcept {
  {
    std::lock_guard lock(mutex_);
    keep_alive_ = keep_alive;
  }
  ready_.notify_all();  // idle threads wait the new time from now
}

void PythonThreads::take_lock(PyThreadState* state) {
  struct Asked {
    PythonThreads& pool;
    ~Asked() {  // also as the interpreter's exit unwinds this thread
      pool.asking_for_lock_.fetch_sub(1, std::memory_order_acq_rel);
      if (pool.burst_.load(std::memory_order_acquire)) {
        // The burst's watcher may go on. Through the mutex, so that the wake-up cannot fall between its
        // look at the count and its wait.
        { std::lock_guard lock(pool.mutex_); }
        pool.ready_.notify_one();
      }
    }
  } asked{*this};
  PyEval_RestoreThread(state);
}

void PythonThreads::run(std::unique_ptr<PythonJob> job) {
  try {
    job->run();
  } PLOVEN_CATCH_ALL {
    set_python_error_from_current();
  }
  // Jobs deliver their own failures; what is left here is a fault of the job itself.
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  job.reset();  // with the lock: it may hold Python objects
}

}  // namespace ploven::py
