#include "platform/runtime/detail/worker_pool.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/runtime/detail/blocking_pool.h"

namespace ploven::rt::detail {
namespace {

constexpr unsigned kMaxLifoRuns = 3;        // then the woken task waits its turn behind the queue
constexpr uint32_t kGlobalCheckInterval = 61;  // ticks between looks at the global queue first

uint64_t next_random(uint64_t& state) noexcept {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

}  // namespace

WorkerPool::WorkerPool(Runtime& runtime, size_t workers) : runtime_(runtime) {
  cores_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) cores_.push_back(std::make_unique<WorkerCore>(*this, i));
  idle_cores_.reserve(workers);
}

WorkerPool::~WorkerPool() {
  // Anything still queued belongs to tasks that were never run; drop their references.
  for (auto& core : cores_) {
    if (core->lifo != nullptr) core->lifo->release();
    while (TaskHeader* task = core->queue.pop()) task->release();
  }
  while (inject_head_ != nullptr) {
    TaskHeader* task = inject_head_;
    inject_head_ = task->queue_next;
    task->release();
  }
}

void WorkerPool::schedule(TaskRef task, bool yielded) noexcept {
  WorkerCore* core = thread_context().core;
  TaskHeader* raw = task.leak();
  if (core != nullptr && core->pool == this) {
    if (yielded) {
      // Behind the others here; a parked worker is woken only when there are others it could take. A
      // task that yields with nothing else queued (one staying ready for an answer) runs here again at once.
      const bool others = !core->queue.empty() || core->lifo != nullptr;
      push_local(*core, raw, others);
      return;
    }
    TaskHeader* previous = std::exchange(core->lifo, raw);
    if (previous != nullptr) push_local(*core, previous, true);
    return;
  }
  raw->queue_next = nullptr;
  inject(raw, raw, 1);
  notify_one();
}

void WorkerPool::push_local(WorkerCore& core, TaskHeader* task, bool notify) noexcept {
  if (!core.queue.push(task)) {
    // Full: move half of the queue, and this task, to the global queue.
    std::array<TaskHeader*, LocalQueue::kCapacity / 2> moved{};
    size_t count = core.queue.steal_half(moved.data(), moved.size());
    TaskHeader* head = task;
    TaskHeader* tail = task;
    task->queue_next = nullptr;
    for (size_t i = 0; i < count; ++i) {
      moved[i]->queue_next = nullptr;
      tail->queue_next = moved[i];
      tail = moved[i];
    }
    inject(head, tail, count + 1);
  }
  if (notify) notify_one();
}

void WorkerPool::inject(TaskHeader* first, TaskHeader* last, size_t count) noexcept {
  std::lock_guard lock(inject_mutex_);
  if (inject_tail_ != nullptr) {
    inject_tail_->queue_next = first;
  } else {
    inject_head_ = first;
  }
  inject_tail_ = last;
  inject_size_.fetch_add(count, std::memory_order_seq_cst);
}

TaskHeader* WorkerPool::pop_global(WorkerCore& core) noexcept {
  if (inject_size_.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard lock(inject_mutex_);
  size_t available = inject_size_.load(std::memory_order_relaxed);
  if (available == 0) return nullptr;
  // Take a fair share into the local queue, so the global lock is not taken for every task.
  size_t take = std::min(available / cores_.size() + 1, LocalQueue::kCapacity / 2);
  TaskHeader* first = inject_head_;
  inject_head_ = first->queue_next;
  size_t taken = 1;
  while (taken < take && inject_head_ != nullptr && core.queue.size() < LocalQueue::kCapacity) {
    TaskHeader* task = inject_head_;
    inject_head_ = task->queue_next;
    if (!core.queue.push(task)) {
      inject_head_ = task;
      break;
    }
    ++taken;
  }
  if (inject_head_ == nullptr) inject_tail_ = nullptr;
  inject_size_.fetch_sub(taken, std::memory_order_seq_cst);
  first->queue_next = nullptr;
  return first;
}

TaskHeader* WorkerPool::next_task(WorkerCore& core) noexcept {
  ++core.tick;
  if (core.tick % kGlobalCheckInterval == 0) {
    if (TaskHeader* task = pop_global(core)) {
      core.lifo_runs = 0;
      return task;
    }
  }
  if (core.lifo != nullptr) {
    if (core.lifo_runs < kMaxLifoRuns) {
      ++core.lifo_runs;
      return std::exchange(core.lifo, nullptr);
    }
    // Two tasks waking each other would otherwise starve the queue.
    push_local(core, std::exchange(core.lifo, nullptr), false);
  }
  core.lifo_runs = 0;
  if (TaskHeader* task = core.queue.pop()) return task;
  if (TaskHeader* task = pop_global(core)) return task;
  return search(core);
}

TaskHeader* WorkerPool::search(WorkerCore& core) noexcept {
  if (!core.searching) {
    // At most half the workers search at once; the others park.
    if (2 * searching_.load(std::memory_order_seq_cst) >= cores_.size()) return nullptr;
    core.searching = true;
    searching_.fetch_add(1, std::memory_order_seq_cst);
  }
  TaskHeader* found = nullptr;
  size_t count = cores_.size();
  size_t start = static_cast<size_t>(next_random(core.random) % count);
  std::array<TaskHeader*, LocalQueue::kCapacity / 2> stolen{};
  for (size_t i = 0; i < count && found == nullptr; ++i) {
    WorkerCore& victim = *cores_[(start + i) % count];
    if (&victim == &core) continue;
    size_t n = victim.queue.steal_half(stolen.data(), stolen.size());
    if (n == 0) continue;
    found = stolen[0];
    for (size_t k = 1; k < n; ++k) {
      if (!core.queue.push(stolen[k])) push_local(core, stolen[k], false);
    }
  }
  if (found == nullptr) found = pop_global(core);
  if (found != nullptr) stop_searching(core);
  return found;
}

void WorkerPool::stop_searching(WorkerCore& core) noexcept {
  if (!core.searching) return;
  core.searching = false;
  // The last searcher to find work wakes another when more work is queued. Only then: a worker woken
  // for nothing costs two context switches and then parks again, and a chain of tasks that each wake
  // the next one would pay that on every link. Work queued after the look below is not missed: its
  // notify_one, ordered against the decrement above, sees no searcher and wakes a worker itself.
  if (searching_.fetch_sub(1, std::memory_order_seq_cst) == 1 && has_work()) notify_one();
}

bool WorkerPool::has_work() const noexcept {
  if (inject_size_.load(std::memory_order_seq_cst) != 0) return true;
  return std::any_of(cores_.begin(), cores_.end(), [](const auto& core) { return !core->queue.empty(); });
}

void WorkerPool::notify_one() noexcept {
  // A read-modify-write, not a load: it orders this call against every worker that goes idle (each
  // does its own read-modify-write on the counter and then looks for work once more), so either we
  // see that worker idle or it sees the work we just queued.
  if (idle_count_.fetch_add(0, std::memory_order_seq_cst) == 0) return;
  // Someone searching will find the work (or look again when it parks).
  if (searching_.load(std::memory_order_seq_cst) != 0) return;
  WorkerCore* target;
  {
    std::lock_guard lock(idle_mutex_);
    if (idle_cores_.empty() || searching_.load(std::memory_order_seq_cst) != 0) return;
    target = idle_cores_.back();
    idle_cores_.pop_back();
    target->idle = false;
    idle_count_.fetch_sub(1, std::memory_order_seq_cst);
    // Counted as searching on its behalf, so no second worker is woken for the same work.
    searching_.fetch_add(1, std::memory_order_seq_cst);
  }
  wakeups_.fetch_add(1, std::memory_order_relaxed);
  target->parker.unpark();
}

void WorkerPool::park(WorkerCore& core) noexcept {
  if (core.searching) {
    core.searching = false;
    searching_.fetch_sub(1, std::memory_order_seq_cst);
  }
  {
    std::lock_guard lock(idle_mutex_);
    core.idle = true;
    idle_cores_.push_back(&core);
    idle_count_.fetch_add(1, std::memory_order_seq_cst);
  }
  // Work pushed before we became visible as idle was not announced to us: look once more.
  if (!shutdown_.load(std::memory_order_acquire) && !has_work()) core.parker.park();
  leave_idle(core);
}

void WorkerPool::leave_idle(WorkerCore& core) noexcept {
  std::lock_guard lock(idle_mutex_);
  if (core.idle) {
    core.idle = false;
    idle_cores_.erase(std::find(idle_cores_.begin(), idle_cores_.end(), &core));
    idle_count_.fetch_sub(1, std::memory_order_seq_cst);
  } else {
    core.searching = true;  // a notifier took us off the list and counted us as searching
  }
}

void WorkerPool::run_core(WorkerCore& core) noexcept {
  ThreadContext& context = thread_context();
  context.core = &core;
  for (;;) {
    TaskHeader* task = next_task(core);
    if (task == nullptr) {
      if (shutdown_.load(std::memory_order_acquire)) break;
      park(core);
      continue;
    }
    // A worker woken to search that found its task in its own or the global queue has stopped searching:
    // while it runs, notify_one must wake another worker for the tasks queued after this one.
    stop_searching(core);
    core.tasks_run.store(core.tasks_run.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    TaskHeader::run(TaskRef::adopt(task));
    if (context.core != &core) return;  // the task blocked in place: the core went to another thread
  }
  stop_searching(core);
  context.core = nullptr;
}

uint64_t WorkerPool::tasks_run() const noexcept {
  uint64_t total = 0;
  for (const auto& core : cores_) total += core->tasks_run.load(std::memory_order_relaxed);
  return total;
}

void WorkerPool::hand_off(WorkerCore& core) noexcept { threads_->run_core(core); }

void WorkerPool::shutdown() noexcept {
  shutdown_.store(true, std::memory_order_release);
  for (auto& core : cores_) core->parker.unpark();
}

}  // namespace ploven::rt::detail
