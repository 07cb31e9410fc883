#pragma once
// A global capture for a GoogleTest binary that shows each test only what was traced while it ran,
// so that the tests pass in any order and when repeated.

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "platform/tracing/testing.h"

namespace ploven::tracing {

/// `install_global_capture(directives)`, emptied as each test starts. Call once per binary, before
/// the tests run (from a static initialiser).
inline std::shared_ptr<Capture> install_capture_per_test(std::string_view directives) {
  class ClearOnTestStart final : public ::testing::EmptyTestEventListener {
   public:
    explicit ClearOnTestStart(std::shared_ptr<Capture> capture) : capture_(std::move(capture)) {}
    void OnTestStart(const ::testing::TestInfo&) override { capture_->clear(); }

   private:
    std::shared_ptr<Capture> capture_;
  };
  std::shared_ptr<Capture> capture = install_global_capture(directives);
  // The listener list takes ownership.
  ::testing::UnitTest::GetInstance()->listeners().Append(std::make_unique<ClearOnTestStart>(capture).release());
  return capture;
}

}  // namespace ploven::tracing
