#pragma once
// Where engine threads meet asyncio event loops. Each asyncio loop gets one `AsyncioLoop`: engine
// threads post jobs to it without the interpreter lock, and the loop's thread runs them in batches
// after one wake-up (an eventfd the loop watches with add_reader; the loop's own self-pipe for a loop on
// select() that cannot take the eventfd's number).
//
// Two words are kept apart throughout: the asyncio loop (Python's event loop, on which coroutines run)
// is not the engine's event loop of a run; and Python's context variables (`contextvars.Context`,
// called "context vars" here) are not the engine `Context` of a run that steps receive.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/core/error.h"
#include "platform/runtime/frame_memory.h"
#include "platform/runtime/readable_watch.h"
#include "platform/runtime/task_local.h"
#include "python/bind/hop.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// Work that runs with the interpreter lock held, on an asyncio loop's thread or on a Python thread of
/// the pool. A job that is never run (its loop closed) is destroyed wherever that is noticed,
/// possibly without the lock. Pooled: jobs are made on engine threads and freed on Python ones.
class PythonJob : public rt::PooledAllocation {
 public:
  virtual ~PythonJob() = default;
  virtual void run() = 0;

 protected:
  /// The turns of the loop a job may take again (see `run_again`) after its first run.
  static constexpr unsigned kMostRunsAgain = 64;

  /// From `run` on an asyncio loop's thread: the job is kept and run again at the loop's next turn,
  /// rather than destroyed (what it had to do could not be done now: the interpreter had no memory for it,
  /// say). What it raised meanwhile is not reported, unless it stops the program or is a MemoryError:
  /// those reach the batch's caller as any job's do. A job asks so for at most kMostRunsAgain turns, so
  /// that one whose want of memory lasts cannot keep the loop busy for ever: false when it has had them
  /// all (nothing is then asked), and the job must end now, as best it can.
  bool run_again() noexcept {
    if (runs_again_ >= kMostRunsAgain) return false;
    again_ = true;
    return true;
  }
  /// Whether `run_again` would still be granted.
  bool may_run_again() const noexcept { return runs_again_ < kMostRunsAgain; }

 private:
  friend class AsyncioLoop;
  friend class PythonThreads;
  PythonJob* next_ = nullptr;
  bool again_ = false;
  unsigned char runs_again_ = 0;  // the turns it was queued again for
};

/// One asyncio loop as seen from engine threads. `post` may be called from any thread and never takes
/// the interpreter lock; everything else needs the lock. Jobs run on the loop's thread in the order
/// each thread posted them. Engine work running on the loop's thread (inside `OwnThreadPosts`) may have
/// the loop watch a descriptor for it (`rt::ReadableWatcher`): one watch at a time, through the selector.
class AsyncioLoop final : public rt::ReadableWatcher {
 public:
  /// The `AsyncioLoop` of `loop`, made (and its reader registered) on first use. Interpreter lock held.
  static std::shared_ptr<AsyncioLoop> of(PyObject* loop);

  AsyncioLoop(const AsyncioLoop&) = delete;
  AsyncioLoop& operator=(const AsyncioLoop&) = delete;
  ~AsyncioLoop();

  /// Queues `job` and wakes the loop unless a wake-up is already pending. False when the loop has
  /// closed; the job is then dropped.
  bool post(std::unique_ptr<PythonJob> job);

  /// The loop object (borrowed), or nullptr once closed. Interpreter lock held.
  PyObject* loop() const { return loop_.get(); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  /// Runs every queued job. On the loop's thread, interpreter lock held. A job that raises
  /// KeyboardInterrupt or SystemExit leaves it pending when the batch is done (for the loop to stop
  /// with), and else a MemoryError one raised; other failures are reported as unraisable.
  void drain();

  /// The calls in flight to this loop, and the budgets of the waits across its hops.
  HopState& hops() noexcept { return hops_; }
  /// For the loop's thread right after it sent an outcome and left no call in flight: when nothing
  /// else is ready to run on the loop and the hop contract allows, waits (lock released) for the
  /// engine's next job and runs it, sparing a sleep and a wake-up per hop of a chain. Lock held.
  void linger();

  /// A future of this loop awaits an engine task's outcome (its completion job was made) / no longer
  /// does (the job went). Any thread.
  void outcome_awaited() noexcept { outcomes_awaited_.fetch_add(1, std::memory_order_acq_rel); }
  void outcome_gone() noexcept { outcomes_awaited_.fetch_sub(1, std::memory_order_acq_rel); }
  /// For the loop's thread right after it started an engine task (the road of every awaited call): when
  /// that task's outcome is the only one the loop awaits and the hop contract allows, the loop's next
  /// turn, if it finds nothing else ready, waits for the outcome (lock released) and delivers it, sparing
  /// the loop a sleep and a wake-up per call of a chain of awaited calls. Lock held.
  void wait_for_lone_outcome_soon();

  /// Stops accepting jobs and drops the queued ones: the loop closed or went away. Lock held.
  void close();

  /// For the loop's own thread while it runs engine work itself (a task it woke, an operation it
  /// starts): while the scope lives, the jobs this thread posts to the loop skip the wake-up, and the
  /// thread runs them with `run_posted` before it gives the loop back. Thread-confined; nestable.
  class OwnThreadPosts {
   public:
    explicit OwnThreadPosts(AsyncioLoop& loop) noexcept;
    ~OwnThreadPosts();
    OwnThreadPosts(const OwnThreadPosts&) = delete;
    OwnThreadPosts& operator=(const OwnThreadPosts&) = delete;

   private:
    const AsyncioLoop* outer_;
    rt::ReadableWatcherScope watcher_;
  };
  /// From engine work inside an `OwnThreadPosts` scope of this loop (lock released): the loop's selector
  /// watches a duplicate of `fd` from the loop's next turn (the watch of the same live `source` goes on
  /// as it is; another one's is replaced), and calls `ready` (lock released, as engine work) on the first
  /// turn that finds it readable. Elsewhere, nothing.
  void watch_readable(int fd, std::weak_ptr<const void> source, std::function<void()> ready) noexcept override;

  /// Whether this thread is the loop's own, inside an `OwnThreadPosts` scope of it: engine work that
  /// runs here now, an answer this loop sends would run here too. Any thread.
  bool runs_engine_work_here() const noexcept;
  /// Runs every queued job now, as `drain` does (a KeyboardInterrupt, SystemExit or MemoryError a job
  /// raised is left pending), without taking a wake-up. On the loop's thread, lock held.
  void run_posted();

  struct Private;
  class Key {
    friend struct Private;
    Key() = default;
  };
  /// Made only through `of`.
  AsyncioLoop(Key, int event_fd) : event_fd_(event_fd) {}

 private:
  void wait_for_lone_outcome();
  void wake() noexcept;  // wakes the loop's thread for its next batch; any thread
  class WatchJob;
  // The selector's side of `watch_readable`, on the loop's thread, lock held: `register_watch` replaces the
  // watch, `readable` is its reader callback, `drop_watch` stops it.
  void register_watch(int fd, std::weak_ptr<const void> source, std::function<void()> ready);
  void readable(int fd);
  void drop_watch();
  bool remove_reader(int fd);
  // Unless other work is ready on the loop or a wake-up is on its way, waits busily (lock released) for
  // the next job posted here within `budget`'s hop contract and runs what came. Lock held.
  void wait_for_next_job(SpinBudget& budget);
  PythonJob* take_all();
  void discard_queued();
  void run_batch();

  friend struct Private;
  Ref loop_;
  const int event_fd_;
  std::atomic<PythonJob*> head_{nullptr};
  std::atomic<bool> wake_pending_{false};
  std::atomic<bool> closed_{false};
  HopState hops_;
  std::atomic<std::size_t> outcomes_awaited_{0};
  SpinBudget lone_outcome_budget_;  // the loop's waits for a lone outcome
  PyObject* waker_ = nullptr;       // borrowed: the waker object, which closes this bridge as it goes
  // The watch (on the loop's thread): the duplicate registered with the selector, whose it is, and the
  // call that awaits its next readiness.
  int watch_fd_ = -1;
  std::weak_ptr<const void> watch_source_;
  std::function<void()> watch_ready_;
  bool watches_refused_ = false;  // the loop could not watch a descriptor
  bool watch_below_fd_setsize_ = false;  // the loop's selector is select()'s: it watches only low descriptors
  // A select() loop whose wake-up descriptor it cannot take is woken through its own self-pipe: the bridge's
  // duplicate of the pipe's writing end, else -1. Set before the bridge is shared; closed with it.
  int self_pipe_ = -1;
};

/// What a call captured to reach Python later: an asyncio loop and a copy of the caller's context
/// variables. `sync_wait` marks the locals of a synchronous call that blocks the asyncio loop's own
/// thread: code running under them must not wait for that loop. Immutable; shared.
struct AsyncioLocals {
  std::shared_ptr<AsyncioLoop> asyncio_loop;
  Ref context_vars;
  bool sync_wait = false;
};
using Locals = std::shared_ptr<const AsyncioLocals>;

/// The locals of the running engine task, set by the bridge for the task of an asynchronous method
/// (and by `py::block_on`) and inherited by tasks spawned with rt::spawn_inheriting.
extern const rt::TaskLocal<Locals> task_locals;

/// The locals of the running engine task, or nullptr.
inline Locals current_locals() {
  const Locals* locals = task_locals.get();
  return locals ? *locals : nullptr;
}

/// The running asyncio loop of this thread. Raises RuntimeError "no running event loop" (thrown as
/// PythonError) when none runs. Cheap once confirmed on this thread (see loop.cpp). Interpreter lock held.
Ref running_asyncio_loop();

/// The running asyncio loop of this thread (borrowed), or nullptr when none runs. Lock held.
PyObject* running_asyncio_loop_or_null();

/// Raises RuntimeError "no running event loop" (thrown as PythonError) unless an asyncio loop runs on
/// this thread (`running_asyncio_loop` without its result). Lock held.
void require_running_asyncio_loop();

/// The locals an awaitable method captures: those of the Python call the road is making on this
/// thread (a plain function it runs on a Python thread of the pool: its run's asyncio loop and context
/// variables) while no asyncio loop runs on the thread, else the running asyncio loop of this thread
/// with a copy of the current context variables (a loop the function runs itself, with asyncio.run, is
/// the one its awaitables belong to). Raises RuntimeError "no running event loop" (thrown as
/// PythonError) when there is neither. Interpreter lock held.
Locals capture_locals();

/// The locals for a synchronous call on this thread: those of the road's call on this thread (also under
/// a loop the call runs itself, which the call blocks), else the running asyncio loop's marked `sync_wait`
/// (the call blocks its thread), or nullptr. Lock held.
Locals capture_sync_locals();

/// The locals of the road's call running on this thread, or nullptr; nullptr too while an asyncio loop
/// runs on the thread (one the call started), whose thread it then is. Raises as asyncio's lookup of the
/// running loop does (thrown as PythonError). Interpreter lock held.
const Locals& call_locals_of_this_thread();

/// Makes `locals` those of the road's call on this thread for its lifetime (see `capture_locals`).
/// Thread-confined; nestable.
class CallLocalsScope {
 public:
  explicit CallLocalsScope(Locals locals);
  ~CallLocalsScope();
  CallLocalsScope(const CallLocalsScope&) = delete;
  CallLocalsScope& operator=(const CallLocalsScope&) = delete;

 private:
  Locals previous_;
};

/// A new copy of the captured context variables, for a call or a task that should run in its own.
/// Copying is O(1). Interpreter lock held.
Ref copy_context_vars(const AsyncioLocals& locals);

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
