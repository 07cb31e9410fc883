/*
 * Checks that what() gives the display text, with NULs escaped, while message() keeps the given
 * bytes, and that fatal() ends the process with its message.
 */
#include "platform/core/error.h"

#include <gtest/gtest.h>

#include <string>

namespace ploven {
namespace {

TEST(Error, WhatIsTheDisplayText) {
  Error e("storage error: disk full");
  EXPECT_STREQ(e.what(), "storage error: disk full");
  const std::exception& base = e;
  EXPECT_STREQ(base.what(), "storage error: disk full");
}

TEST(Error, WhatShowsANulEscapedAndKeepsTheTextAfterIt) {
  using namespace std::string_literals;
  // The `s` suffix keeps the literal's full length; as a plain C string it would end at the first
  // NUL.
  const Error e("invalid id: found `\0` in ab\0cd"s);
  EXPECT_STREQ(e.what(), "invalid id: found `\\0` in ab\\0cd");
  EXPECT_EQ(e.message(), "invalid id: found `\0` in ab\0cd"s);  // the message itself stays as given
  const Error copy = e;
  EXPECT_STREQ(copy.what(), e.what());
}

TEST(FatalDeathTest, PrintsMessageAndAborts) {
  EXPECT_DEATH(fatal("cache lock poisoned"), "cache lock poisoned");
}

}  // namespace
}  // namespace ploven
