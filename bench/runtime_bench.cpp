// Costs of the runtime's basic operations against Asio doing the same on a thread pool of the same
// size: spawn+join of an empty task, an mpsc send/receive pair, a semaphore acquire/release and a
// oneshot round trip. Prints nanoseconds per operation and the ratio ours / Asio (goal: <= 1.5).
//
//   runtime_bench [worker_threads]   (default 4)

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/best_of.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"

namespace {

using namespace ploven::bench;  // Clock, best_of and the times per item
namespace rt = ploven::rt;

// ---- ours ----

rt::Task<void> empty_task() { co_return; }

rt::Task<double> ours_spawn_join(int ops) {
  auto start = Clock::now();
  for (int i = 0; i < ops; ++i) co_await rt::spawn(empty_task());
  co_return nanos_per_item(Clock::now() - start, ops);
}

rt::Task<void> ours_produce(rt::mpsc::Sender<int> tx, int ops) {
  for (int i = 0; i < ops; ++i) tx.send(i);
  co_return;
}

rt::Task<double> ours_mpsc(int ops) {
  auto [tx, rx] = rt::mpsc::unbounded<int>();
  auto start = Clock::now();
  rt::JoinHandle<void> producer = rt::spawn(ours_produce(std::move(tx), ops));
  long sum = 0;
  while (auto v = co_await rx.recv()) sum += *v;
  co_await producer;
  co_return nanos_per_received_item(start, sum, ops);
}

rt::Task<double> ours_semaphore(int ops) {
  rt::Semaphore semaphore(1);
  auto start = Clock::now();
  for (int i = 0; i < ops; ++i) {
    std::optional<rt::Permit> permit = co_await semaphore.acquire();
  }
  co_return nanos_per_item(Clock::now() - start, ops);
}

struct OursRequest {
  int value;
  rt::oneshot::Sender<int> reply;
};

rt::Task<void> ours_server(rt::mpsc::Receiver<OursRequest> requests) {
  while (auto request = co_await requests.recv()) request->reply.send(request->value + 1);
}

rt::Task<double> ours_oneshot(int ops) {
  auto [tx, rx] = rt::mpsc::unbounded<OursRequest>();
  rt::JoinHandle<void> server = rt::spawn(ours_server(std::move(rx)));
  auto start = Clock::now();
  for (int i = 0; i < ops; ++i) {
    auto [reply_tx, reply_rx] = rt::oneshot::channel<int>();
    tx.send(OursRequest{i, std::move(reply_tx)});
    if (co_await reply_rx != i + 1) std::abort();
  }
  double result = nanos_per_item(Clock::now() - start, ops);
  tx = rt::mpsc::Sender<OursRequest>();
  co_await server;
  co_return result;
}

// ---- Asio ----

using asio::awaitable;
using asio::use_awaitable;
using IntChannel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

awaitable<void> asio_empty() { co_return; }

awaitable<double> asio_spawn_join(int ops) {
  auto executor = co_await asio::this_coro::executor;
  auto start = Clock::now();
  for (int i = 0; i < ops; ++i) co_await asio::co_spawn(executor, asio_empty(), use_awaitable);
  co_return nanos_per_item(Clock::now() - start, ops);
}

awaitable<void> asio_produce(std::shared_ptr<IntChannel> channel, int ops) {
  for (int i = 0; i < ops; ++i) co_await channel->async_send(asio::error_code{}, i, use_awaitable);
  // A closed Asio channel drops what it still holds, so the end is a marker value.
  co_await channel->async_send(asio::error_code{}, -1, use_awaitable);
}

awaitable<double> asio_mpsc(int ops) {
  auto executor = co_await asio::this_coro::executor;
  // Asio's channels are bounded; this one holds every message, as an unbounded queue would.
  auto channel = std::make_shared<IntChannel>(executor, static_cast<size_t>(ops) + 1);
  auto start = Clock::now();
  asio::co_spawn(executor, asio_produce(channel, ops), asio::detached);
  long sum = 0;
  for (;;) {
    asio::error_code ec;
    int v = co_await channel->async_receive(asio::redirect_error(use_awaitable, ec));
    if (ec || v < 0) break;
    sum += v;
  }
  co_return nanos_per_received_item(start, sum, ops);
}

awaitable<double> asio_semaphore(int ops) {
  auto executor = co_await asio::this_coro::executor;
  // A channel of capacity n is Asio's counting semaphore: a send takes a permit, a receive returns it.
  IntChannel permits(executor, 1);
  auto start = Clock::now();
  for (int i = 0; i < ops; ++i) {
    co_await permits.async_send(asio::error_code{}, 0, use_awaitable);
    permits.try_receive([](asio::error_code, int) {});
  }
  co_return nanos_per_item(Clock::now() - start, ops);
}

struct AsioRequest {
  int value;
  std::shared_ptr<IntChannel> reply;
};
using RequestChannel = asio::experimental::concurrent_channel<void(asio::error_code, AsioRequest)>;

awaitable<void> asio_server(std::shared_ptr<RequestChannel> requests) {
  for (;;) {
    asio::error_code ec;
    AsioRequest request = co_await requests->async_receive(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    request.reply->try_send(asio::error_code{}, request.value + 1);
  }
}

awaitable<double> asio_oneshot(int ops) {
  auto executor = co_await asio::this_coro::executor;
  auto requests = std::make_shared<RequestChannel>(executor, 1024);
  asio::co_spawn(executor, asio_server(requests), asio::detached);
  auto start = Clock::now();
  for (int i = 0; i < ops; ++i) {
    auto reply = std::make_shared<IntChannel>(executor, 1);  // a one-value channel: Asio's oneshot
    AsioRequest request{i, reply};  // not a temporary (coroutine rules, DEVELOPERS.md)
    co_await requests->async_send(asio::error_code{}, std::move(request), use_awaitable);
    if (co_await reply->async_receive(use_awaitable) != i + 1) std::abort();
  }
  double result = nanos_per_item(Clock::now() - start, ops);
  requests->close();
  co_return result;
}

/// Runs a measurement as a task on one of the runtime's workers, as the Asio one runs on its pool.
template <class Body>
double run_ours(rt::Runtime& runtime, Body body, int ops) {
  return runtime.block_on([](Body body, int ops) -> rt::Task<double> { co_return co_await rt::spawn(body(ops)); }(body, ops));
}

template <class Body>
double run_asio(asio::thread_pool& pool, Body body) {
  return asio::co_spawn(pool, body(), asio::use_future).get();
}

struct Row {
  std::string name;
  double ours;
  double asio;
};

}  // namespace

int main(int argc, char** argv) {
  size_t workers = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 4;
  if (workers == 0) workers = 4;
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = workers});
  asio::thread_pool pool(workers);

  std::vector<Row> rows;
  // Each side runs enough operations for a steady figure; Asio's are fewer because each of its
  // channel operations goes through its scheduler's queue and takes far longer.
  auto measure = [&](const char* name, int our_ops, int asio_ops, auto ours, auto theirs) {
    double o = best_of([&] { return run_ours(runtime, ours, our_ops); });
    double a = best_of([&] { return run_asio(pool, [&] { return theirs(asio_ops); }); });
    rows.push_back(Row{name, o, a});
  };
  measure("spawn + join of an empty task", 200'000, 50'000, ours_spawn_join, asio_spawn_join);
  measure("mpsc send/receive pair", 1'000'000, 20'000, ours_mpsc, asio_mpsc);
  measure("semaphore acquire/release", 1'000'000, 20'000, ours_semaphore, asio_semaphore);
  measure("oneshot round trip (request + reply)", 200'000, 10'000, ours_oneshot, asio_oneshot);
  pool.join();

  std::printf("runtime_bench: %zu worker threads each; best of %d runs; ns per operation\n", workers, kRepeats);
  std::printf("%-40s %12s %12s %8s %6s\n", "operation", "ploven::rt", "asio", "ratio", "goal");
  bool all_met = true;
  for (const Row& row : rows) {
    double ratio = row.ours / row.asio;
    bool met = ratio <= 1.5;
    all_met = all_met && met;
    std::printf("%-40s %12.1f %12.1f %8.2f %6s\n", row.name.c_str(), row.ours, row.asio, ratio, met ? "met" : "MISSED");
  }
  std::printf("%s\n", all_met ? "every ratio is within the goal (<= 1.5)" : "some ratios miss the goal (<= 1.5)");
  return 0;
}
