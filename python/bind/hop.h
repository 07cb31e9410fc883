#pragma once
// The one latency trick of the bridge: short busy waits across a hop between threads.
//
// A sequential chain of calls (a workflow whose steps follow one another) crosses between an engine
// thread and a Python thread twice per call. Each crossing that finds its thread asleep pays a wake-up
// (tens of microseconds on an idle core), so the two sides may instead wait busily for the next
// crossing when it is likely to come at once. The contract of every such wait:
// - it happens only while exactly one call is in flight to its destination (the shape of a chain;
//   with more in flight, the side has other work and must not be held up);
// - it lasts at most `kHopWindow`, and never holds the interpreter lock;
// - it happens only while the CPUs the process may use have idle time worth two of them (the pool
//   policy's measure of its CPUs and cgroup, refreshed at most every few ms): on saturated CPUs it
//   would take the core from the thread it waits for;
// - each wait that ends empty makes its side skip the next 1, 3, 7 ... 255 chances, and one that
//   succeeds restores them, so a pattern that does not pay stops costing.
// The engine side waits with `stay_ready_until` (its task stays runnable, yielding to its worker's other
// tasks); the Python side (an asyncio loop's thread, a Python thread of the pool) with `spin_until`.
// Measured on a workflow of 100 chained steps, the waits make a step about 3x (`async def`) to 7x
// (`def`) cheaper on a machine with idle cores.
//
// A hop that ends on an asyncio loop's own thread needs no wait at all, busy machine or not: an answer
// sent there keeps the engine task it wakes and runs it on that thread, with the lock released, until
// it next waits (`rt::take_woken`); what the task posts to that loop meanwhile (its outcome, its next
// call) runs right after, without a wake-up (`AsyncioLoop::OwnThreadPosts`). While no other call to the
// loop is in flight, the task that this one wakes or starts first runs there too, and so on for a few
// links (`CallSideBase::run_woken`): a workflow's step hands its event to the run's loop, which starts
// the next step, which makes its call to the loop, all on the loop's thread. So a chain of calls to a
// loop stays on its thread and crosses to no other, whichever CPUs the threads are on and however busy
// the machine is; an engine task that calls the loop therefore does not wait for the answer on its
// worker (it would take the chain back to the workers), and a completion whose first step is a call
// into Python on the caller's loop starts on the caller's thread (`complete_future_here`). A task
// calling a Python thread of the pool still waits as above.
//
// The loop's thread waits the same way for the outcome of a lone awaited call (an engine task the loop
// started, whose outcome is the only one the loop awaits: a chain of awaited calls): the loop's next
// turn, when it finds nothing else ready, waits for it within the contract above and delivers it, so that
// the loop does not sleep and need waking for every call (`AsyncioLoop::wait_for_lone_outcome_soon`).
//
// The same holds for an engine operation that the loop's thread has nothing to do but wait for (a
// provider's lone completion, waiting on the network): `into_future_on_loop` makes it a task of the
// loop itself (`loop_task_scheduler`), so the wake-up of its reply goes straight to the loop's thread,
// which runs it there and delivers its outcome at once, instead of waking a worker that would wake the
// loop in turn: one hop between threads less per call, with no busy wait. A request that such an operation
// sends on the loop's thread has the loop's selector watch for its reply too (`rt::ReadableWatcher`), so
// that the reply wakes the loop's thread itself rather than the HTTP client's reactor, which would wake it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace ploven::py {

/// How long one busy wait of a hop may last: about what the other side takes to answer a trivial call
/// when it has a core to itself.
inline constexpr std::chrono::microseconds kHopWindow{50};

/// Whether the CPUs this process may use had idle time worth two of them lately (pool::machine_load():
/// the other work on them and the process's own; true when that cannot be read). Any thread; cheap
/// between refreshes.
bool machine_has_idle_cores() noexcept;

/// Decides whether one side's next busy wait is worth trying (see the contract above). Thread-safe;
/// approximate under races, which is fine.
class SpinBudget {
 public:
  bool should_try() noexcept {
    std::uint32_t skip = skip_.load(std::memory_order_relaxed);
    if (skip == 0) return machine_has_idle_cores();
    skip_.store(skip - 1, std::memory_order_relaxed);
    return false;
  }
  void record(bool succeeded) noexcept {
    const std::uint32_t penalty =
        succeeded ? 0 : std::min<std::uint32_t>(2 * penalty_.load(std::memory_order_relaxed) + 1, 255);
    penalty_.store(penalty, std::memory_order_relaxed);
    skip_.store(penalty, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint32_t> skip_{0};
  std::atomic<std::uint32_t> penalty_{0};
};

/// The hop state of one destination of calls (an asyncio loop, the pool of Python threads): the calls
/// in flight to it and the budgets of its two sides' waits. Thread-safe.
class HopState {
 public:
  /// A call is posted; true when it is the only one in flight (the caller may wait for its answer).
  bool begin() noexcept { return in_flight_.fetch_add(1, std::memory_order_acq_rel) == 0; }
  /// A call's outcome was sent; true when none is left in flight (the Python side may wait for the
  /// engine's next call).
  bool end() noexcept { return in_flight_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  /// Whether no call is in flight.
  bool idle() const noexcept { return in_flight_.load(std::memory_order_acquire) == 0; }
  /// The calls in flight.
  std::size_t in_flight() const noexcept { return in_flight_.load(std::memory_order_acquire); }

  /// The engine side's waits for an answer.
  SpinBudget& answer_budget() noexcept { return answer_budget_; }
  /// The Python side's waits for the next call.
  SpinBudget& next_call_budget() noexcept { return next_call_budget_; }

 private:
  std::atomic<std::size_t> in_flight_{0};
  SpinBudget answer_budget_;
  SpinBudget next_call_budget_;
};

/// For the Python side of a hop: waits busily (a pause per look) until `arrived()` or `kHopWindow` has
/// passed, and records the result in `budget`; returns whether it arrived. Call only after
/// `budget.should_try()`; never with the interpreter lock held.
template <class Arrived>
bool spin_until(Arrived arrived, SpinBudget& budget) {
  const auto deadline = std::chrono::steady_clock::now() + kHopWindow;
  bool done = false;
  while (!(done = arrived()) && std::chrono::steady_clock::now() < deadline) __builtin_ia32_pause();
  budget.record(done);
  return done;
}

/// For the engine side of a hop: keeps the engine task runnable (yielding to its worker's other tasks
/// between looks) until `answered()` or `kHopWindow` has passed, so that its worker does not park and
/// need waking for the answer. Records the result in `budget`; skipped when `budget` says so.
template <class Answered>
rt::Task<void> stay_ready_until(Answered answered, SpinBudget& budget) {
  if (!budget.should_try()) co_return;
  const auto deadline = std::chrono::steady_clock::now() + kHopWindow;
  while (!answered()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      budget.record(false);
      co_return;
    }
    co_await rt::yield_now();
  }
  budget.record(true);
}

}  // namespace ploven::py
