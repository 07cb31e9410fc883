#include "python/bind/python_threads.h"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <thread>

#include "python/bind/error.h"
#include "python/bind/gil.h"

namespace ploven::py {

namespace {

// Whether the job this thread just ran left no call in flight: the engine's next call is then likely
// to come at once, and waiting for it briefly beats parking (see hop.h).
thread_local bool may_linger = false;

}  // namespace

PythonThreads& PythonThreads::shared() {
  // Never destroyed: its threads serve until the process ends.
  static PythonThreads* pool = [] {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::make_unique<PythonThreads>(std::min<std::size_t>(32, cores + 4)).release();
  }();
  return *pool;
}

void PythonThreads::post(std::unique_ptr<PythonJob> job) {
  bool start_thread = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    queued_.fetch_add(1, std::memory_order_release);
    // Every idle thread will take one queued job; a job beyond them needs a thread of its own.
    if (queue_.size() > idle_ && threads_ < size_) {
      ++threads_;
      start_thread = true;
    }
  }
  if (start_thread) {
    std::thread([this] { serve(); }).detach();
  } else {
    ready_.notify_one();
  }
}

std::size_t PythonThreads::started() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::unique_ptr<PythonJob> PythonThreads::next_job() {
  std::unique_lock lock(mutex_);
  ++idle_;
  if (queue_.empty() && std::exchange(may_linger, false) && hops_.next_call_budget().should_try()) {
    lock.unlock();
    spin_until([this] { return queued_.load(std::memory_order_acquire) != 0; }, hops_.next_call_budget());
    lock.lock();
  }
  ready_.wait(lock, [this] { return !queue_.empty(); });
  --idle_;
  std::unique_ptr<PythonJob> job = std::move(queue_.front());
  queue_.pop_front();
  queued_.fetch_sub(1, std::memory_order_relaxed);
  return job;
}

void PythonThreads::serve() {
  pthread_setname_np(pthread_self(), "ploven-python");
  park_if_interpreter_exiting();
  // One Python thread state for the thread's life: taking the lock for a job is then only that.
  PyGILState_Ensure();
  PyThreadState* released = PyEval_SaveThread();
  for (;;) {
    std::unique_ptr<PythonJob> job = next_job();
    park_if_interpreter_exiting();
    try {
      PyEval_RestoreThread(released);
      drain_pending_releases();
      try {
        job->run();
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        set_python_error_from_current();
      }
      // Jobs deliver their own failures; what is left here is a fault of the job itself.
      if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
      job.reset();  // with the lock: it may hold Python objects
      may_linger = hops_.idle();
      released = PyEval_SaveThread();
    } catch (abi::__forced_unwind&) {
      // The interpreter shut down and ended this thread as it asked for the lock. The unwinding must
      // not leave this frame, and the thread has no further use.
      park_forever();
    }
  }
}

}  // namespace ploven::py
