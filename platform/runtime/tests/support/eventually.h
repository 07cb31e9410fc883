#pragma once
// Waits in a test task until a condition holds, polling with a generous limit (a loaded machine is slow).

#include <gtest/gtest.h>

#include <chrono>

#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace ploven::rt::testing {

/// Waits until `condition` holds, polling every `step`; a failure of the test after 10 s.
template <class Condition>
Task<void> eventually(Condition condition, std::chrono::microseconds step = std::chrono::microseconds(200)) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "condition not reached";
      co_return;
    }
    co_await sleep(step);
  }
}

}  // namespace ploven::rt::testing
