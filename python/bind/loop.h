#pragma once
// The meeting point of engine threads and asyncio event loops. Each loop gets one bridge: engine
// threads post jobs to it without the interpreter lock, and the loop's thread runs them in
// batches after one wake-up (an eventfd the loop watches with add_reader).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/core/error.h"
#include "platform/runtime/block_pool.h"
#include "platform/runtime/task_local.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// Work that runs on an event loop's thread with the interpreter lock held. A job that is never
/// run (its loop closed) is destroyed wherever that is noticed, possibly without the lock. Pooled:
/// jobs are made on engine threads and freed on the loop's.
class LoopJob : public rt::PooledAllocation {
 public:
  virtual ~LoopJob() = default;
  virtual void run_on_loop() = 0;

 private:
  friend class LoopBridge;
  LoopJob* next_ = nullptr;
};

/// Whether the machine had idle time worth two cores lately (sampled from /proc/stat at
/// most every 100 ms; true when that cannot be read). Any thread; cheap between samples.
bool machine_has_idle_cores() noexcept;

/// Decides whether a short busy wait is worth trying: each failed wait makes the next ones be skipped
/// for longer (1, 3, 7 ... up to 255 chances), a successful one restores them. On a machine with idle
/// cores such waits replace sleeps and wake-ups; on a saturated one they would take CPU from the
/// threads being waited for, fail, and so stop. Thread-safe; approximate under races, which is fine.
class SpinBudget {
 public:
  bool should_try() noexcept {
    std::uint32_t skip = skip_.load(std::memory_order_relaxed);
    if (skip == 0) return machine_has_idle_cores();
    skip_.store(skip - 1, std::memory_order_relaxed);
    return false;
  }
  void record(bool succeeded) noexcept {
    const std::uint32_t penalty = succeeded ? 0 : std::min<std::uint32_t>(2 * penalty_.load(std::memory_order_relaxed) + 1, 255);
    penalty_.store(penalty, std::memory_order_relaxed);
    skip_.store(penalty, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint32_t> skip_{0};
  std::atomic<std::uint32_t> penalty_{0};
};

/// One asyncio event loop as seen from engine threads. `post` may be called from any thread and
/// never takes the interpreter lock; everything else needs the lock. Jobs run on the loop's thread
/// in the order each thread posted them.
class LoopBridge {
 public:
  /// The bridge of `loop`, made (and its reader registered) on first use. Interpreter lock held.
  static std::shared_ptr<LoopBridge> of(PyObject* loop);

  LoopBridge(const LoopBridge&) = delete;
  LoopBridge& operator=(const LoopBridge&) = delete;
  ~LoopBridge();

  /// Queues `job` and wakes the loop unless a wake-up is already pending. False when the loop has
  /// closed; the job is then dropped.
  bool post(std::unique_ptr<LoopJob> job);

  /// The loop object (borrowed), or nullptr once closed. Interpreter lock held.
  PyObject* loop() const { return loop_.get(); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  /// Runs every queued job. On the loop's thread, interpreter lock held.
  void drain();

  /// Counts the Python calls engine code is waiting for on this loop (any thread): a caller that
  /// posts one calls `begin_await`, and `end_await` once its outcome is sent back. Each returns the
  /// count after the change.
  std::size_t begin_await() noexcept { return awaited_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  std::size_t end_await() noexcept { return awaited_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

  /// For the loop's thread right after it sent the outcome of the only call the engine awaited: when
  /// nothing else is ready to run on the loop, waits up to `window` (lock released) for the engine's
  /// next job and runs it, sparing the loop a sleep and a wake-up per hop of a sequential chain.
  /// Lock held.
  void linger(std::chrono::nanoseconds window);
  /// The budget of engine threads' short waits for replies from this loop.
  SpinBudget& reply_wait_budget() noexcept { return reply_wait_budget_; }
  /// Stops accepting jobs and drops the queued ones: the loop closed or went away. Lock held.
  void close();

  struct Private;
  class Key {
    friend struct Private;
    Key() = default;
  };
  /// Made only through `of`.
  LoopBridge(Key, int event_fd) : event_fd_(event_fd) {}

 private:
  LoopJob* take_all();
  void discard_queued();

  friend struct Private;
  Ref loop_;
  const int event_fd_;
  std::atomic<LoopJob*> head_{nullptr};
  std::atomic<bool> wake_pending_{false};
  std::atomic<std::size_t> awaited_{0};
  SpinBudget linger_budget_;
  SpinBudget reply_wait_budget_;
  std::atomic<bool> closed_{false};
};

/// What an asynchronous method captured when it was called: the running loop and a copy of the
/// context variables. `sync_wait` marks the locals of a synchronous call that blocks the loop's
/// own thread: code running under them must not wait for that loop. Immutable; shared.
struct LoopLocals {
  std::shared_ptr<LoopBridge> loop;
  Ref context;
  bool sync_wait = false;
};
using Locals = std::shared_ptr<const LoopLocals>;

/// The locals of the running engine task, set by the bridge for the task of an asynchronous method
/// and inherited by tasks spawned with rt::spawn_inheriting.
extern const rt::TaskLocal<Locals> task_locals;

/// The locals of the running task, or nullptr.
inline Locals current_locals() {
  const Locals* locals = task_locals.get();
  return locals ? *locals : nullptr;
}

/// The running loop of this thread. Raises RuntimeError "no running event loop" (thrown as PythonError)
/// when none runs. Interpreter lock held.
Ref running_loop();

/// The running loop of this thread with a copy of the current context. Raises RuntimeError "no
/// running event loop" (thrown as PythonError) when none runs. Interpreter lock held.
Locals capture_locals();

/// The locals for a synchronous call on this thread: those of the running loop marked
/// `sync_wait`, or nullptr when no loop runs here. Interpreter lock held.
Locals capture_sync_locals();

/// The failures of the bridge itself.
class BridgeError : public Error {
 public:
  using Error::Error;
  static BridgeError loop_closed() { return BridgeError("the event loop closed before the Python call finished"); }
  static BridgeError no_loop() { return BridgeError("no event loop was captured for this task"); }
  static BridgeError would_deadlock() {
    return BridgeError(
        "a synchronous call on the event loop's thread cannot wait for a coroutine on that same loop; "
        "use the asynchronous variant");
  }
};

}  // namespace ploven::py
