#include "platform/runtime/native_work.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/runtime/fork.h"

namespace ploven::rt {

namespace {

// Never destroyed: the exit handlers that use it run among the static destructors. A forked child
// starts with a registry of its own: the parent's jobs do not run there, and its exit must not wait
// for them.
std::atomic<NativeJobs*> process_jobs{nullptr};
// A forked child's registry is made here, in place: the child may have no heap left (it has a copy of
// its parent's, which may have been full), and its fork handler cannot fail. An empty registry
// allocates nothing. A child's child makes its own over it.
alignas(NativeJobs) unsigned char child_jobs[sizeof(NativeJobs)];

}  // namespace

NativeJobs& NativeJobs::process() noexcept {
  static const bool made = [] {
    process_jobs.store(new NativeJobs(), std::memory_order_release);
    on_fork_child([] {
      process_jobs.store(::new (static_cast<void*>(child_jobs)) NativeJobs(), std::memory_order_relaxed);
    });
    return true;
  }();
  (void)made;
  return *process_jobs.load(std::memory_order_acquire);
}

namespace {

// Made as the module loads (fork.h): the blocking pool's threads are the first to ask for it.
[[maybe_unused]] const bool jobs_made_at_load = (NativeJobs::process(), true);

}  // namespace

NativeJobs::Scope::Scope(NativeJobs& jobs, CancelToken token) : jobs_(jobs), token_(std::move(token)) {
  std::unique_lock lock(jobs_.mutex_);
  if (jobs_.deadline_) throw Cancelled();
  jobs_.running_.push_back(token_);
  ++jobs_.admitted_;
  if (jobs_.held_) jobs_.released_.wait(lock, [this] { return !jobs_.held_ || jobs_.deadline_.has_value(); });
}

void NativeJobs::hold_starts(bool held) {
  {
    std::lock_guard lock(mutex_);
    held_ = held;
  }
  released_.notify_all();
}

NativeJobs::Scope::~Scope() {
  const bool cancelled = token_.is_cancelled();
  const std::uint64_t steps = token_.steps();
  const std::uint64_t after_cancel = token_.steps_after_cancel();
  std::lock_guard lock(jobs_.mutex_);
  if (cancelled) {
    CancelledSteps& record = jobs_.cancelled_steps_;
    ++record.jobs;
    if (steps > 0) ++record.stepping_jobs;
    record.most_after_cancel = std::max(record.most_after_cancel, after_cancel);
  }
  auto found = std::find(jobs_.running_.begin(), jobs_.running_.end(), token_);
  if (found != jobs_.running_.end()) jobs_.running_.erase(found);
  if (jobs_.running_.empty()) jobs_.ended_.notify_all();
}

bool NativeJobs::shutdown(std::chrono::milliseconds limit) {
  std::vector<CancelToken> running;
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard lock(mutex_);
    if (!deadline_) deadline_ = std::chrono::steady_clock::now() + limit;
    deadline = *deadline_;
    running = running_;
  }
  released_.notify_all();  // a job held at its start goes on, to meet its cancelled token
  // Outside the lock: a token's callbacks may take locks of their own.
  for (const CancelToken& token : running) token.cancel();
  std::unique_lock lock(mutex_);
  return ended_.wait_until(lock, deadline, [this] { return running_.empty(); });
}

std::size_t NativeJobs::running() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

NativeJobs::CancelledSteps NativeJobs::cancelled_steps() const {
  std::lock_guard lock(mutex_);
  return cancelled_steps_;
}

std::uint64_t NativeJobs::running_steps() const {
  std::lock_guard lock(mutex_);
  std::uint64_t steps = 0;
  for (const CancelToken& token : running_) steps += token.steps();
  return steps;
}

std::uint64_t NativeJobs::admitted() const {
  std::lock_guard lock(mutex_);
  return admitted_;
}

bool NativeJobs::is_shut_down() const {
  std::lock_guard lock(mutex_);
  return deadline_.has_value();
}

namespace {

void stop_at_exit(int status, void*) {
  if (NativeJobs::process().shutdown(kNativeExitLimit)) return;
  // A job still runs inside a native library whose static state the next exit steps destroy: end here.
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

void stop_native_jobs_at_exit() { (void)on_exit(&stop_at_exit, nullptr); }

}  // namespace ploven::rt
