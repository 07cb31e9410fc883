#include "platform/core/error.h"

#include <gtest/gtest.h>

namespace ploven {
namespace {

TEST(Error, WhatIsTheDisplayText) {
  Error e("storage error: disk full");
  EXPECT_STREQ(e.what(), "storage error: disk full");
  const std::exception& base = e;
  EXPECT_STREQ(base.what(), "storage error: disk full");
}

TEST(FatalDeathTest, PrintsMessageAndAborts) {
  EXPECT_DEATH(fatal("cache lock poisoned"), "cache lock poisoned");
}

}  // namespace
}  // namespace ploven
