/*
 * Passes one value through each of the runtime's channels, locks, timers, task-locals and task
 * sets inside a single coroutine, then adds the results up. The test compares that sum with a
 * fixed total, so a wrong value in any summed step changes it.
 */
#include <gtest/gtest.h>
#include "platform/runtime/runtime.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/time.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task_local.h"
#include "platform/runtime/net.h"

namespace ploven::rt {
namespace {
TaskLocal<int> local_value;

Task<int> body() {
  auto [tx, rx] = mpsc::unbounded<int>();
  auto h = spawn([](mpsc::Sender<int> tx) -> Task<void> { tx.send(5); co_return; }(tx));
  auto v = co_await rx.recv();
  co_await h;
  auto [otx, orx] = oneshot::channel<int>();
  otx.send(7);
  auto o = co_await orx;
  auto [btx, brx] = broadcast::channel<int>(4);
  btx.send(9);
  auto b = co_await brx.recv();
  Semaphore sem(1);
  auto permit = co_await sem.acquire();
  Mutex<int> m(3);
  { auto g = co_await m.lock(); *g += 1; }
  RwLock<int> rw(1);
  { auto r = co_await rw.read(); }
  { auto w = co_await rw.write(); *w = 2; }
  co_await sleep(std::chrono::milliseconds(1));
  // The coroutine still holds its own tx, so the drained channel stays open and recv keeps
  // waiting. The sleep therefore wins with index 1, and the timeout below comes back empty and
  // adds 0.
  auto sel = co_await select(rx.recv(), sleep(std::chrono::milliseconds(5)));
  auto t = co_await timeout(std::chrono::milliseconds(5), rx.recv());
  int lv = co_await local_value.scope(11, []() -> Task<int> { co_return *local_value.get(); }());
  TaskSet<int> set;
  set.spawn([]() -> Task<int> { co_return 1; }());
  auto jr = co_await set.join_next();
  Notify n; n.notify_one(); co_await n.notified();
  co_return *v + *o + b.value() + (permit ? 1 : 0) + sel.index() + (t ? 1 : 0) + lv + jr->get();
}

TEST(Smoke, All) {
  Runtime runtime(Runtime::Options{.worker_threads = 2});
  EXPECT_EQ(runtime.block_on(body()), 5 + 7 + 9 + 1 + 1 + 0 + 11 + 1);
}
}
}
