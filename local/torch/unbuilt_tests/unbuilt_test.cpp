/*
 * Checks a build without the libtorch backend: asking for an entry or setting a thread count
 * throws the reason, while the plain queries still return an answer.
 */
#include <gtest/gtest.h>

#include "local/torch/backend.h"

namespace ploven::local::torch {
namespace {

TEST(TorchBackendUnbuilt, EveryCallAnswersWithTheReason) {
  EXPECT_FALSE(available());
  EXPECT_EQ(unavailable_reason(), "ploven was built without its libtorch backend");
  try {
    entry("audio.dac");
    FAIL() << "expected TorchUnavailable";
  } catch (const TorchUnavailable& error) {
    EXPECT_STREQ(error.what(), "ploven was built without its libtorch backend");
  }
  EXPECT_THROW(set_threads(2), TorchUnavailable);
  EXPECT_EQ(threads(), 0u);
}

}  // namespace
}  // namespace ploven::local::torch
