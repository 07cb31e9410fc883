#include "platform/core/thread_pool.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/core/pool_policy.h"
#include "platform/core/thread_start.h"

namespace ploven::pool {

namespace {

constexpr std::uint64_t kField = 0xffff;  // the ticket's range count and next range

inline void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

/// Spins while `waiting()` holds, for at most `microseconds` (a few pauses when 0); false once it no
/// longer holds.
template <class Waiting>
bool spin_while(unsigned microseconds, Waiting waiting) {
  if (microseconds == 0) {
    for (unsigned i = 0; i < 64; ++i) {
      if (!waiting()) return false;
      pause();
    }
    return waiting();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  for (unsigned i = 1; waiting(); ++i) {
    pause();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= deadline) return waiting();
  }
  return false;
}

}  // namespace

ThreadPool::ThreadPool(unsigned threads)
    : active_(std::max(threads, 1U)), bells_(std::make_unique<Worker[]>(std::max(threads, 1U) - 1)) {
  try {
    for (unsigned i = 1; i < std::max(threads, 1U); ++i) workers_.push_back(threads::start_thread([this, i] { work(i - 1); }));
  } catch (...) {
    // The system would not make them all: the ones made end before the refusal goes on.
    stop_workers();
    throw;
  }
}

void ThreadPool::configure(unsigned threads, unsigned spin_microseconds) noexcept {
  active_.store(std::clamp(threads, 1U, this->threads()), std::memory_order_relaxed);
  spin_microseconds_.store(spin_microseconds, std::memory_order_relaxed);
}

ThreadPool::~ThreadPool() { stop_workers(); }

void ThreadPool::stop_workers() noexcept {
  stop_.store(true);
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    bells_[i].bell.fetch_add(1);
    bells_[i].bell.notify_one();
  }
  for (std::thread& worker : workers_) worker.join();
}

void ThreadPool::finish_range() {
  // The ranges' writes reach the caller through this count; a caller asleep on it is woken by the
  // thread that finishes the last range.
  const std::size_t parts = (ticket_.load(std::memory_order_relaxed) >> 16) & kField;
  if (finished_.fetch_add(1) + 1 == parts && caller_sleeping_.load()) finished_.notify_one();
}

void ThreadPool::take_ranges(std::uint32_t generation) {
  std::uint64_t ticket = ticket_.load(std::memory_order_acquire);
  for (;;) {
    if (static_cast<std::uint32_t>(ticket >> 32) != generation) return;
    const std::size_t parts = (ticket >> 16) & kField, index = ticket & kField;
    if (index >= parts) return;
    if (!ticket_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      continue;
    }
    // The range is this thread's: until it is counted finished the loop cannot end, so its body and
    // count stand.
    try {
      (*body_)(count_ * index / parts, count_ * (index + 1) / parts);
    } catch (...) {
      std::lock_guard lock(failure_lock_);
      if (!failure_) failure_ = std::current_exception();
    }
    finish_range();
    ticket = ticket_.load(std::memory_order_acquire);
  }
}

void ThreadPool::work(std::size_t index) {
  Worker& me = bells_[index];
  std::uint32_t seen = 0;
  const auto generation = [this] { return static_cast<std::uint32_t>(ticket_.load(std::memory_order_acquire) >> 32); };
  for (;;) {
    // The operators of a run follow one another within microseconds: a worker that waits a little
    // for the next loop spares the caller a wake-up through the kernel for each of them.
    const auto idle = [&] { return generation() == seen && !stop_.load(std::memory_order_relaxed); };
    if (idle() && (spin_microseconds_.load(std::memory_order_relaxed) == 0 ||
                   spin_while(spin_microseconds_.load(std::memory_order_relaxed), idle))) {
      const std::uint32_t ring = me.bell.load();
      me.sleeping.store(true);
      // A loop published before `sleeping` was seen rings the bell; one published after is seen here.
      if (static_cast<std::uint32_t>(ticket_.load() >> 32) == seen && !stop_.load()) me.bell.wait(ring);
      me.sleeping.store(false, std::memory_order_relaxed);
      continue;
    }
    if (stop_.load()) return;
    seen = generation();
    // A loop runs on as many threads as it was given, however many workers are awake for it: a worker
    // reading a later loop's count finds this one's ranges all taken.
    if (index >= helpers_.load(std::memory_order_relaxed)) continue;
    follow_turns();
    take_ranges(seen);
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
  // Where the grain leaves fewer ranges than that, a whole number of them for each thread: six ranges
  // on four threads take the time of two, a third of the loop, where four take a quarter.
  const std::size_t fit = most >= active ? most / active * active : most;
  const std::size_t parts = std::min({active * kRangesPerThread, fit, static_cast<std::size_t>(kField)});
  const std::size_t helpers = std::min(active, parts) - 1;
  std::lock_guard run(run_lock_);
  body_ = &body;
  count_ = count;
  failure_ = nullptr;
  finished_.store(0, std::memory_order_relaxed);
  caller_sleeping_.store(false, std::memory_order_relaxed);
  helpers_.store(helpers, std::memory_order_relaxed);
  std::uint32_t generation = static_cast<std::uint32_t>(ticket_.load(std::memory_order_relaxed) >> 32) + 1;
  if (generation == 0) generation = 1;  // a worker's first `seen`
  ticket_.store(pack(generation, parts, 0));
  // The caller takes ranges itself: the others need one worker each, up to the threads the loop runs on.
  for (std::size_t i = 0; i < helpers; ++i) {
    if (bells_[i].sleeping.load()) {
      bells_[i].bell.fetch_add(1);
      bells_[i].bell.notify_one();
    }
  }
  take_ranges(generation);
  const auto unfinished = [&] { return finished_.load(std::memory_order_acquire) != parts; };
  if (spin_while(spin_microseconds_.load(std::memory_order_relaxed), unfinished)) {
    caller_sleeping_.store(true);
    for (std::uint32_t done = finished_.load(); done != parts; done = finished_.load()) finished_.wait(done);
  }
  body_ = nullptr;
  std::exception_ptr failure;
  {
    std::lock_guard lock(failure_lock_);
    failure = std::exchange(failure_, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ploven::pool
