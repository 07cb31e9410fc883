#pragma once
// GoogleTest's ASSERT_* return from the enclosing function, which a coroutine cannot do: these check,
// then leave the coroutine with co_return when the check failed.

#include <gtest/gtest.h>

#define CO_ASSERT_EQ(actual, expected)               \
  do {                                               \
    EXPECT_EQ(actual, expected);                     \
    if (::testing::Test::HasFailure()) co_return;    \
  } while (false)

#define CO_ASSERT_TRUE(condition)                    \
  do {                                               \
    EXPECT_TRUE(condition);                          \
    if (::testing::Test::HasFailure()) co_return;    \
  } while (false)
