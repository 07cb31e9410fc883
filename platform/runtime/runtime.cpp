// Runtime: assembles the worker pool, the thread pool, the timers and the reactor, and keeps the list
// of live tasks that shutdown cancels.

#include "platform/runtime/runtime.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <condition_variable>
#include <new>
#include <system_error>
#include <thread>

#include "platform/runtime/detail/blocking_pool.h"
#include "platform/runtime/detail/spin_lock.h"
#include "platform/runtime/detail/reactor_handle.h"
#include "platform/runtime/detail/timer_queue.h"
#include "platform/runtime/detail/worker_pool.h"
#include "platform/runtime/fork.h"
#include "platform/runtime/woken.h"

namespace ploven::rt {
namespace {

/// Storage for an object that is built once and never destroyed (no exit-time destructor).
template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

size_t resolve_workers(size_t requested) {
  if (requested != 0) return requested;
  unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : hardware;
}

}  // namespace

struct Runtime::Impl {
  Impl(Runtime& runtime, Options opts)
      : options(std::move(opts)),
        workers(runtime, resolve_workers(options.worker_threads)),
        threads(runtime, workers, options.max_blocking_threads, options.thread_name, options.blocking_keep_alive),
        timers(options.thread_name) {
    workers.set_threads(threads);
  }

  // Tasks alive on this runtime, sharded to keep spawn from contending on one lock.
  struct Shard {
    detail::SpinLock mutex;
    detail::TaskHeader* head = nullptr;
  };
  Shard& shard_of(const detail::TaskHeader& task) noexcept { return shards[task.id() % shards.size()]; }
  void abort_all() noexcept {
    for (Shard& shard : shards) {
      std::lock_guard lock(shard.mutex);
      for (detail::TaskHeader* task = shard.head; task != nullptr; task = task->live_next) task->abort();
    }
  }

  Options options;
  detail::WorkerPool workers;
  detail::BlockingPool threads;
  detail::TimerQueue timers;
  std::once_flag reactor_once;
  detail::ReactorPtr reactor;

  std::array<Shard, 16> shards;
  std::atomic<size_t> live{0};
  std::atomic<bool> shutting_down{false};
  size_t started_workers = 0;
  std::mutex drained_mutex;
  std::condition_variable drained;
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {
  // Where the system makes fewer threads than asked (a limit on threads or on address space), the
  // runtime runs with the workers it could start; it needs its timer thread and one worker.
  try {
    impl_->timers.start();
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "the task runtime could not start its timer thread");
  }
  size_t started = 0;
  for (size_t i = 0; i < impl_->workers.size(); ++i) started += impl_->threads.start_core(impl_->workers.core(i));
  if (started == 0) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "the task runtime could not start a worker thread");
  }
  impl_->started_workers = started;
}

Runtime::~Runtime() {
  impl_->shutting_down.store(true, std::memory_order_seq_cst);
  // Cancel every task, again and again for those spawned meanwhile, until none is left.
  for (;;) {
    impl_->abort_all();
    std::unique_lock lock(impl_->drained_mutex);
    if (impl_->drained.wait_for(lock, std::chrono::milliseconds(20),
                                [this] { return impl_->live.load(std::memory_order_acquire) == 0; })) {
      break;
    }
  }
  impl_->workers.shutdown();
  impl_->threads.shutdown_and_join();
  impl_->reactor.reset();
}

namespace {

// The process-wide runtime. Never destroyed: tasks and threads may outlive static destruction at
// process exit. A forked child forgets its parent's (whose threads it does not have) and makes its
// own on first use.
struct SharedRuntime {
  std::atomic<Runtime*> instance{nullptr};
  std::mutex making;
};

SharedRuntime& shared_runtime() noexcept {
  static SharedRuntime* const state = [] {
    auto* made = new SharedRuntime();
    on_fork_child([] {
      SharedRuntime& s = shared_runtime();
      s.instance.store(nullptr, std::memory_order_relaxed);
      ::new (static_cast<void*>(&s.making)) std::mutex();  // a parent's thread may have held it
    });
    return made;
  }();
  return *state;
}

// Made as the module loads (fork.h).
[[maybe_unused]] const bool shared_runtime_made_at_load = (shared_runtime(), true);

// Under a limit on address space (ulimit -v, a container's), glibc's allocator would reserve 64 MiB
// of it for each thread that allocates (an arena each, up to eight per core), and the runtime's
// threads alone would exhaust a limit of a gigabyte. There the arenas are capped, to one for each
// 512 MiB of the limit (at least one, at most eight), unless MALLOC_ARENA_MAX already says how
// many. Without a limit nothing changes.
void fit_arenas_to_address_limit() noexcept {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  if (const char* set = std::getenv("MALLOC_ARENA_MAX"); set != nullptr && *set != 0) return;
  const rlim_t arenas = std::clamp<rlim_t>(limit.rlim_cur / (rlim_t{512} << 20), 1, 8);
  (void)::mallopt(M_ARENA_MAX, static_cast<int>(arenas));
}

}  // namespace

Runtime& Runtime::shared() {
  SharedRuntime& state = shared_runtime();
  if (Runtime* made = state.instance.load(std::memory_order_acquire)) return *made;
  std::lock_guard lock(state.making);
  if (Runtime* made = state.instance.load(std::memory_order_acquire)) return *made;
  fit_arenas_to_address_limit();
  auto* made = new Runtime();  // throws when not one worker thread could be started
  state.instance.store(made, std::memory_order_release);
  return *made;
}

Runtime* Runtime::current() noexcept { return detail::thread_context().runtime; }

size_t Runtime::worker_threads() const noexcept { return impl_->started_workers; }
std::uint64_t Runtime::worker_tasks_run() const noexcept { return impl_->workers.tasks_run(); }
const Runtime::Options& Runtime::options() const noexcept { return impl_->options; }
detail::Scheduler& Runtime::worker_scheduler() noexcept { return impl_->workers; }
detail::Scheduler& Runtime::blocking_scheduler() noexcept { return impl_->threads; }
detail::TimerQueue& Runtime::timers() { return impl_->timers; }

detail::Reactor& Runtime::reactor() {
  std::call_once(impl_->reactor_once, [this] { impl_->reactor = detail::make_reactor(impl_->options.thread_name); });
  return *impl_->reactor;
}

void Runtime::register_task(detail::TaskHeader& task) noexcept {
  Impl::Shard& shard = impl_->shard_of(task);
  std::lock_guard lock(shard.mutex);
  task.registered = true;
  task.live_prev = nullptr;
  task.live_next = shard.head;
  if (shard.head != nullptr) shard.head->live_prev = &task;
  shard.head = &task;
  impl_->live.fetch_add(1, std::memory_order_relaxed);
}

void Runtime::launch(const detail::TaskRef& task) noexcept {
  register_task(*task);
  // A task spawned while the runtime shuts down is cancelled before it runs.
  bool cancelled = impl_->shutting_down.load(std::memory_order_seq_cst);
  detail::TaskHeader::start(detail::TaskRef::share(task.get()), cancelled);
}

void Runtime::launch_here(const detail::TaskRef& task) noexcept {
  register_task(*task);
  if (impl_->shutting_down.load(std::memory_order_seq_cst)) {
    detail::TaskHeader::start(detail::TaskRef::share(task.get()), true);
    return;
  }
  // Born scheduled, the task is run here as a worker would run it from its queue; what wakes it later
  // schedules it on the workers. Code it runs meanwhile finds this runtime as the current one.
  detail::ThreadContext& context = detail::thread_context();
  Runtime* previous = context.runtime;
  context.runtime = this;
  detail::TaskHeader::run(detail::TaskRef::share(task.get()));
  context.runtime = previous;
}

void Runtime::forget(detail::TaskHeader& task) noexcept {
  Impl::Shard& shard = impl_->shard_of(task);
  {
    std::lock_guard lock(shard.mutex);
    (task.live_prev != nullptr ? task.live_prev->live_next : shard.head) = task.live_next;
    if (task.live_next != nullptr) task.live_next->live_prev = task.live_prev;
    task.live_prev = task.live_next = nullptr;
    task.registered = false;
  }
  if (impl_->live.fetch_sub(1, std::memory_order_acq_rel) == 1 && impl_->shutting_down.load(std::memory_order_acquire)) {
    std::lock_guard lock(impl_->drained_mutex);
    impl_->drained.notify_all();
  }
}

void WokenTask::run() noexcept {
  if (!task_) return;
  // As `launch_here` does: code the task runs finds its runtime as the current one.
  detail::ThreadContext& context = detail::thread_context();
  Runtime* previous = context.runtime;
  context.runtime = task_->scheduler()->runtime();
  detail::TaskHeader::run(std::move(task_));
  context.runtime = previous;
}

void WokenTask::schedule() noexcept {
  if (!task_) return;
  detail::Scheduler* scheduler = task_->scheduler();
  scheduler->schedule(std::move(task_), false);
}

namespace detail {

[[noreturn]] void fatal_no_runtime() { fatal("no runtime is running"); }

Runtime& current_or_fatal() {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) fatal_no_runtime();
  return *runtime;
}

void enter_blocking_section() noexcept {
  ThreadContext& context = thread_context();
  WorkerCore* core = context.core;
  if (core == nullptr) return;
  // From here this thread is a plain thread of the runtime; the core, with its queued tasks,
  // carries on elsewhere.
  context.core = nullptr;
  core->pool->hand_off(*core);
}

}  // namespace detail
}  // namespace ploven::rt
