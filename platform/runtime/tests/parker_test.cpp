// The parking spot of a worker: the busy wait for an unpark before it sleeps.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/runtime/detail/parker.h"

namespace ploven::rt::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether a permit is left: a park with a deadline returns before it only when one is.
bool permit_left(Parker& parker) {
  const auto deadline = Clock::now() + 20ms;
  parker.park_until(deadline);
  return Clock::now() < deadline;
}

TEST(ParkerTest, SpinningForAnUnparkTakesItsPermitWhetherItCameBeforeOrDuring) {
  Parker before;
  before.unpark();
  EXPECT_TRUE(before.spin_for_unpark(10s));
  EXPECT_FALSE(permit_left(before));

  Parker during;
  const auto began = Clock::now();
  std::thread waker([&] { during.unpark(); });
  EXPECT_TRUE(during.spin_for_unpark(10s));
  waker.join();
  EXPECT_LT(Clock::now() - began, 5s);
  EXPECT_FALSE(permit_left(during));
}

TEST(ParkerTest, SpinningWithoutAnUnparkEndsAfterItsWindowAndALaterUnparkStillWakes) {
  Parker parker;
  const auto began = Clock::now();
  EXPECT_FALSE(parker.spin_for_unpark(2ms));
  EXPECT_GE(Clock::now() - began, 2ms);
  std::thread waker([&] { parker.unpark(); });
  parker.park();  // returns only once the unpark came
  waker.join();
}

}  // namespace
}  // namespace ploven::rt::detail
