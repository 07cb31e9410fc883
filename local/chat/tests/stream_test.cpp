// The stream receiver every local engine hands out: its items in order and then the end, and what
// dropping it (or moving over it) does to the work that feeds it.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local/chat/stream.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/semaphore.h"

namespace ploven::local::chat {
namespace {

TEST(StreamReceiver, YieldsTheItemsInOrderThenEndsOnceEverySenderIsGone) {
  auto [sender, receiver] = stream_channel<std::string>(4);
  auto copy = sender;
  ASSERT_TRUE(sender.try_send("a"));
  ASSERT_TRUE(copy.try_send("b"));
  { auto gone = std::move(sender); }
  ASSERT_TRUE(copy.try_send("c"));
  { auto gone = std::move(copy); }
  std::vector<std::string> seen;
  while (auto item = rt::block_on(receiver.next())) seen.push_back(*item);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(rt::block_on(receiver.next()).has_value());
  EXPECT_FALSE(receiver.cancel_token().is_cancelled());
}

TEST(StreamReceiver, DroppingItCancelsTheTokenAbortsTheTaskAndFailsTheNextSend) {
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  auto gate = std::make_shared<rt::Semaphore>(0);
  auto feeder = [](std::shared_ptr<rt::Semaphore> gate) -> rt::Task<int> {
    auto permit = co_await gate->acquire();
    co_return 1;
  };
  rt::JoinHandle<int> task = runtime.spawn(feeder(gate));
  auto [sender, receiver] = stream_channel<int>(1);
  const rt::CancelToken token = receiver.cancel_token();
  receiver.own_task(rt::AbortOnDrop(task));
  { auto gone = std::move(receiver); }
  EXPECT_TRUE(token.is_cancelled());
  while (!task.is_finished()) std::this_thread::yield();
  gate->add_permits(1);
  EXPECT_THROW(task.take_finished(), rt::Cancelled);
  EXPECT_FALSE(sender.blocking_send(1, token));
  EXPECT_FALSE(sender.try_send(2));
}

TEST(StreamReceiver, AMovedFromReceiverLeavesTheStreamAndMovingOverOneDropsIt) {
  auto [first_sender, first] = stream_channel<int>(2);
  auto [second_sender, second] = stream_channel<int>(2);
  const rt::CancelToken first_token = first.cancel_token();
  const rt::CancelToken second_token = second.cancel_token();
  ASSERT_TRUE(second_sender.try_send(5));
  {
    StreamReceiver<int> moved(std::move(first));
    // `first` has given its stream away: it cancels nothing when it goes.
    first = std::move(second);  // over a moved-from receiver: nothing to drop
    EXPECT_FALSE(first_token.is_cancelled());
    EXPECT_FALSE(second_token.is_cancelled());
    moved = std::move(first);  // drops the stream `moved` held
    EXPECT_TRUE(first_token.is_cancelled());
    EXPECT_FALSE(second_token.is_cancelled());
    EXPECT_EQ(rt::block_on(moved.next()), std::optional<int>(5));
  }
  EXPECT_TRUE(second_token.is_cancelled());
}

}  // namespace
}  // namespace ploven::local::chat
