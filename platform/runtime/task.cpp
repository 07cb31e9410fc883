// The task state machine, the block_on driver and task-local storage.

#include <algorithm>
#include <atomic>
#include <new>

#include "platform/core/error.h"
#include "platform/runtime/detail/core.h"
#include "platform/runtime/detail/task_cell.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task_local.h"
#include "platform/runtime/woken.h"

namespace ploven::rt::detail {
namespace {

std::atomic<uint64_t> next_id_block{0};

/// Task ids, unique for the process: each thread takes a block of them at a time, so spawning does
/// not contend on one counter.
uint64_t next_task_id() noexcept {
  constexpr uint64_t kBlock = 1024;
  thread_local uint64_t next = 0;
  thread_local uint64_t end = 0;
  if (next == end) {
    next = next_id_block.fetch_add(1, std::memory_order_relaxed) * kBlock + 1;
    end = next + kBlock;
  }
  return next++;
}

/// Makes `task` the thread's current task for the scope (nesting-safe: block_on inside a task).
class CurrentTask {
 public:
  explicit CurrentTask(TaskHeader& task, WaitSlot& slot) noexcept : context_(thread_context()) {
    previous_task_ = context_.task;
    previous_slot_ = context_.slot;
    previous_budget_ = context_.budget;
    context_.task = &task;
    context_.slot = &slot;
    context_.budget = kTaskBudget;
  }
  ~CurrentTask() {
    context_.task = previous_task_;
    context_.slot = previous_slot_;
    context_.budget = previous_budget_;
  }
  CurrentTask(const CurrentTask&) = delete;
  CurrentTask& operator=(const CurrentTask&) = delete;

 private:
  ThreadContext& context_;
  TaskHeader* previous_task_;
  WaitSlot* previous_slot_;
  uint32_t previous_budget_;
};

}  // namespace

[[noreturn]] void throw_cancelled() { throw Cancelled(); }

WaitSlot& suspend_here(std::coroutine_handle<> handle) noexcept {
  WaitSlot* slot = thread_context().slot;
  if (slot == nullptr) fatal("a runtime awaitable was awaited outside a runtime task");
  slot->resume.set(handle);
  slot->fired.store(false, std::memory_order_relaxed);
  return *slot;
}

TaskHeader::TaskHeader(Scheduler& scheduler, std::coroutine_handle<> root) noexcept
    : scheduler_(&scheduler), root_(root), id_(next_task_id()) {
  root_slot_.task = this;
  root_slot_.resume.set(root);
}

TaskHeader::~TaskHeader() = default;

void TaskHeader::destroy_self() noexcept {
  // The last reference is gone: the header was allocated by TaskCell::create.
  delete this;
}

void TaskHeader::start(TaskRef task, bool cancelled) noexcept {
  if (cancelled) task->state_.fetch_or(kCancelled, std::memory_order_acq_rel);
  Scheduler* scheduler = task->scheduler_;
  TaskHeader** keep = keep_woken;
  if (keep != nullptr && *keep == nullptr && scheduler == &scheduler->runtime()->worker_scheduler()) {
    *keep = task.leak();
    return;
  }
  scheduler->schedule(std::move(task), false);
}

void TaskHeader::run(TaskRef task) noexcept {
  TaskHeader& self = *task;
  uint32_t state = self.state_.load(std::memory_order_acquire);
  if ((state & kScheduled) == 0 || (state & (kRunning | kComplete)) != 0) fatal("a task was run while not queued");
  while (!self.state_.compare_exchange_weak(state, (state & ~kScheduled) | kRunning, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
  }
  self.poll(state);
}

void TaskHeader::poll(uint32_t state) noexcept {
  CurrentTask current(*this, root_slot_);
  if ((state & kCancelled) != 0) {
    finish(true);
    return;
  }
  // Resume only a wait that has fired: a duplicate wake-up finds nothing to do.
  if (root_slot_.fired.exchange(false, std::memory_order_acq_rel)) root_slot_.resume.resume();
  if (root_.done()) {
    finish(false);
    return;
  }
  state = state_.load(std::memory_order_acquire);
  for (;;) {
    if ((state & kCancelled) != 0) {
      // Aborted while running: it stops here, at its suspension point.
      finish(true);
      return;
    }
    if ((state & kNotified) != 0) {
      if (state_.compare_exchange_weak(state, (state & ~(kRunning | kNotified)) | kScheduled,
                                       std::memory_order_acq_rel, std::memory_order_acquire)) {
        scheduler_->schedule(TaskRef::share(this), true);
        return;
      }
      continue;
    }
    if (state_.compare_exchange_weak(state, state & ~kRunning, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return;
    }
  }
}

void TaskHeader::finish(bool cancelled) noexcept {
  // Destroying the frame runs the destructors of everything it held (awaiters unregister, permits
  // and locks go back) while this task is still the current one.
  if (cancelled) {
    store_cancelled();
  } else {
    store_result();
  }
  root_ = nullptr;
  std::vector<LocalEntry> locals = std::move(locals_);
  locals.clear();
  TaskRef joiner;
  {
    std::lock_guard lock(join_lock_);
    state_.fetch_or(kComplete, std::memory_order_acq_rel);
    if (join_waker_) {
      joiner = join_waker_.fire();
      join_waker_ = {};
    }
    if (hook_ != nullptr) {
      hook_->on_task_complete(*this);
      hook_ = nullptr;
    }
  }
  std::move(joiner).wake();
  if (registered) scheduler_->runtime()->forget(*this);
  release();  // the task's own reference
}

void TaskHeader::wake(TaskRef self) noexcept {
  uint32_t state = state_.load(std::memory_order_acquire);
  for (;;) {
    if ((state & kComplete) != 0) return;
    if ((state & kRunning) != 0) {
      if ((state & kNotified) != 0) return;
      if (state_.compare_exchange_weak(state, state | kNotified, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        return;
      }
      continue;
    }
    if ((state & kScheduled) != 0) return;
    if (state_.compare_exchange_weak(state, state | kScheduled, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      TaskHeader** keep = keep_woken;
      if (keep != nullptr && *keep == nullptr && scheduler_ == &scheduler_->runtime()->worker_scheduler()) {
        *keep = self.leak();  // queued there instead: its reference goes with it
        return;
      }
      scheduler_->schedule(std::move(self), false);
      return;
    }
  }
}

void TaskHeader::abort() noexcept {
  uint32_t state = state_.load(std::memory_order_acquire);
  for (;;) {
    if ((state & (kComplete | kCancelled)) != 0) return;
    if ((state & (kRunning | kScheduled)) != 0) {
      // Whoever runs it next (or the current poll, at its end) destroys the frame.
      if (state_.compare_exchange_weak(state, state | kCancelled, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        return;
      }
      continue;
    }
    if (state_.compare_exchange_weak(state, state | kCancelled | kScheduled, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      scheduler_->schedule(TaskRef::share(this), false);
      return;
    }
  }
}

bool TaskHeader::register_join(const Waker& waker) noexcept {
  std::lock_guard lock(join_lock_);
  if ((state_.load(std::memory_order_acquire) & kComplete) != 0) return false;
  join_waker_ = waker;
  return true;
}

void TaskHeader::unregister_join(const Waker& waker) noexcept {
  std::lock_guard lock(join_lock_);
  if (join_waker_ == waker) join_waker_ = {};
}

bool TaskHeader::set_hook(CompletionHook* hook) noexcept {
  std::lock_guard lock(join_lock_);
  if ((state_.load(std::memory_order_acquire) & kComplete) != 0) return false;
  hook_ = hook;
  return true;
}

void TaskHeader::clear_hook(CompletionHook* hook) noexcept {
  std::lock_guard lock(join_lock_);
  if (hook_ == hook) hook_ = nullptr;
}

// ---- block_on ----

void LocalDriver::schedule(TaskRef task, bool) noexcept {
  // Unparking under the lock: once the driver has taken the task it may return and go away, and
  // it can only take it after this critical section.
  std::lock_guard lock(lock_);
  pending_ = std::move(task);
  parker_.unpark();
}

void LocalDriver::run_to_completion(TaskRef task) noexcept {
  enter_blocking_section();
  ThreadContext& context = thread_context();
  Runtime* previous_runtime = context.runtime;
  context.runtime = &runtime_;
  TaskHeader* header = task.get();
  TaskHeader::start(std::move(task));
  for (;;) {
    TaskRef next;
    {
      std::lock_guard lock(lock_);
      next = std::move(pending_);
    }
    if (next) {
      TaskHeader::run(std::move(next));
      continue;
    }
    if (header->is_complete()) break;
    parker_.park();
  }
  context.runtime = previous_runtime;
}

void copy_locals(TaskHeader& from, TaskHeader& to) {
  for (const LocalEntry& entry : from.locals()) {
    if (entry.clone == nullptr) continue;
    std::shared_ptr<void> copy = entry.clone(entry.value.get());
    if (copy) to.locals().push_back(LocalEntry{entry.key, std::move(copy), entry.clone});
  }
}

// ---- task locals ----

namespace {

std::atomic<unsigned> refused_local_scopes{0};
std::atomic<const void*> refused_local_key{nullptr};

// Takes one of the refusals a test asked for scopes of `key`, if any is left.
bool take_local_scope_refusal(const void* key) noexcept {
  unsigned left = refused_local_scopes.load(std::memory_order_acquire);
  if (left == 0 || refused_local_key.load(std::memory_order_relaxed) != key) return false;
  while (left != 0 && !refused_local_scopes.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  return left != 0;
}

}  // namespace

void refuse_local_scopes(const void* key, unsigned count) noexcept {
  refused_local_scopes.store(0, std::memory_order_relaxed);
  refused_local_key.store(key, std::memory_order_relaxed);
  refused_local_scopes.store(count, std::memory_order_release);
}

LocalScope::LocalScope(const void* key, std::shared_ptr<void> value, std::shared_ptr<void> (*clone)(const void*))
    : task_(thread_context().task), value_(value.get()) {
  if (task_ == nullptr) fatal("TaskLocal::scope awaited outside a runtime task");
  if (take_local_scope_refusal(key)) throw std::bad_alloc();
  task_->locals().push_back(LocalEntry{key, std::move(value), clone});
}

LocalScope::~LocalScope() {
  auto& locals = task_->locals();
  auto it = std::find_if(locals.rbegin(), locals.rend(), [this](const LocalEntry& e) { return e.value.get() == value_; });
  if (it != locals.rend()) locals.erase(std::next(it).base());
}

const void* find_local(const void* key) noexcept {
  TaskHeader* task = thread_context().task;
  if (task == nullptr) return nullptr;
  const auto& locals = task->locals();
  for (auto it = locals.rbegin(); it != locals.rend(); ++it) {
    if (it->key == key) return it->value.get();
  }
  return nullptr;
}

}  // namespace ploven::rt::detail

namespace ploven::rt {

void YieldNow::await_suspend(std::coroutine_handle<> awaiting) noexcept {
  // Fire our own wait: the task is running, so it is marked to run again, behind the others.
  detail::Waker waker(detail::suspend_here(awaiting));
  waker.fire().wake();
}

}  // namespace ploven::rt
