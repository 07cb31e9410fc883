// The bounded channel against the constructions it replaced, measured in the same run: a task sending to
// a task through 8 places (a FIFO semaphore of room in front of the unbounded channel, each send and
// receive a task of its own), and a blocking-pool thread sending to a task through 64 places (a mutex and
// condition variable counting unread items in front of the unbounded channel). Prints nanoseconds per
// item and the ratio new / old (goal: <= 1.0).
//
//   channel_bench [items] [worker_threads]   (default 200000 and 4; one worker shows the cost of the
//   channel itself, several add the hand-offs between threads)

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bench/support/best_of.h"
#include "platform/runtime/bounded.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/semaphore.h"

namespace {

using namespace ploven::bench;  // Clock, best_of and the times per item
namespace rt = ploven::rt;

// ---- the old constructions ----

// Task to task: each queued value carries a permit of room, given back when it is taken.
struct PermitQueue {
  struct Slot {
    std::optional<rt::Permit> permit;
    long value;
  };
  explicit PermitQueue(std::size_t capacity) : room(capacity) {}
  rt::Semaphore room;
};

rt::Task<bool> permit_send(PermitQueue& queue, const rt::mpsc::Sender<PermitQueue::Slot>& tx, long value) {
  if (tx.is_closed()) co_return false;
  std::optional<rt::Permit> permit = co_await queue.room.acquire();
  if (!permit) co_return false;
  co_return tx.send(PermitQueue::Slot{std::move(permit), value});
}

rt::Task<std::optional<long>> permit_recv(rt::mpsc::Receiver<PermitQueue::Slot>& rx) {
  std::optional<PermitQueue::Slot> slot = co_await rx.recv();
  if (!slot) co_return std::nullopt;
  co_return slot->value;
}

rt::Task<void> old_task_producer(std::shared_ptr<PermitQueue> queue, rt::mpsc::Sender<PermitQueue::Slot> tx, int items) {
  for (int i = 0; i < items; ++i) co_await permit_send(*queue, tx, i);
}

rt::Task<double> old_task_to_task(int items) {
  auto queue = std::make_shared<PermitQueue>(8);
  auto [tx, rx] = rt::mpsc::unbounded<PermitQueue::Slot>();
  const auto start = Clock::now();
  rt::JoinHandle<void> producer = rt::spawn(old_task_producer(queue, std::move(tx), items));
  long sum = 0;
  while (std::optional<long> v = co_await permit_recv(rx)) sum += *v;
  co_await producer;
  co_return nanos_per_received_item(start, sum, items);
}

// Thread to task: a count of unread items under a mutex, the sender waiting on a condition variable.
struct Credits {
  std::mutex mutex;
  std::condition_variable freed;
  std::size_t unread = 0;
};

rt::Task<double> old_thread_to_task(int items) {
  auto credits = std::make_shared<Credits>();
  auto [tx, rx] = rt::mpsc::unbounded<long>();
  const auto start = Clock::now();
  auto producer = rt::spawn_blocking([credits, tx = std::move(tx), items]() mutable {
    for (int i = 0; i < items; ++i) {
      {
        std::unique_lock lock(credits->mutex);
        credits->freed.wait(lock, [&] { return credits->unread < 64; });
        ++credits->unread;
      }
      tx.send(i);
    }
    tx = rt::mpsc::Sender<long>();
  });
  long sum = 0;
  while (std::optional<long> v = co_await rx.recv()) {
    {
      std::lock_guard lock(credits->mutex);
      --credits->unread;
      credits->freed.notify_one();
    }
    sum += *v;
  }
  co_await producer;
  co_return nanos_per_received_item(start, sum, items);
}

// ---- the bounded channel ----

rt::Task<void> new_task_producer(rt::bounded::Sender<long> tx, int items) {
  for (int i = 0; i < items; ++i) co_await tx.send(i);
}

rt::Task<double> new_task_to_task(int items) {
  auto [tx, rx] = rt::bounded::channel<long>(8);
  const auto start = Clock::now();
  rt::JoinHandle<void> producer = rt::spawn(new_task_producer(std::move(tx), items));
  long sum = 0;
  while (std::optional<long> v = co_await rx.recv()) sum += *v;
  co_await producer;
  co_return nanos_per_received_item(start, sum, items);
}

rt::Task<double> new_thread_to_task(int items) {
  auto [tx, rx] = rt::bounded::channel<long>(64);
  const auto start = Clock::now();
  auto producer = rt::spawn_blocking([tx = std::move(tx), items]() mutable {
    for (int i = 0; i < items; ++i) tx.blocking_send(i);
    tx = rt::bounded::Sender<long>();
  });
  long sum = 0;
  while (std::optional<long> v = co_await rx.recv()) sum += *v;
  co_await producer;
  co_return nanos_per_received_item(start, sum, items);
}

// Runs the measurement as a task of the runtime, so that with one worker the two ends share its thread.
rt::Task<double> on_worker(rt::Task<double> measure) { co_return co_await rt::spawn(std::move(measure)); }

void report(const char* name, double ours, double old) {
  std::printf("%-34s %10.1f %10.1f %8.2f\n", name, ours, old, ours / old);
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int workers = argc > 2 ? std::atoi(argv[2]) : 4;
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = static_cast<size_t>(std::max(1, workers))});
  std::printf("%-34s %10s %10s %8s\n", "ns per item", "bounded", "old", "ratio");
  const double task_new = best_of([&] { return runtime.block_on(on_worker(new_task_to_task(items))); });
  const double task_old = best_of([&] { return runtime.block_on(on_worker(old_task_to_task(items))); });
  report("task -> task, 8 places", task_new, task_old);
  const double thread_new = best_of([&] { return runtime.block_on(on_worker(new_thread_to_task(items))); });
  const double thread_old = best_of([&] { return runtime.block_on(on_worker(old_thread_to_task(items))); });
  report("pool thread -> task, 64 places", thread_new, thread_old);
  return 0;
}
