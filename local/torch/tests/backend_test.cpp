/*
 * Tests the calls in front of the libtorch backend in one of two builds. With
 * PLOVEN_TORCH_EXPECTED the library must open and answer; otherwise the calls must tell that it is
 * not there.
 */
#include "local/torch/backend.h"

#include <gtest/gtest.h>

#include "platform/core/pool_policy.h"

namespace ploven::local::torch {
namespace {

#ifdef PLOVEN_TORCH_EXPECTED
TEST(TorchBackend, OpensTheLibraryBuiltBesideTheTests) {
  // Stops the test here and prints the reason, since the counts below need an open library.
  ASSERT_TRUE(available()) << unavailable_reason();
  EXPECT_EQ(unavailable_reason(), "");
  // The library starts with the pool policy's count for this process (its CPUs, not the machine's).
  EXPECT_EQ(threads(), pool::default_threads());
  set_threads(3);
  EXPECT_EQ(threads(), 3u);
  set_threads(0);
  EXPECT_EQ(threads(), pool::default_threads());
}

TEST(TorchBackend, AnUnknownEntryIsUnavailableByName) {
  try {
    entry("no.such.entry");
    FAIL() << "expected TorchUnavailable";
  } catch (const TorchUnavailable& error) {
    EXPECT_STREQ(error.what(), "the libtorch backend has no \"no.such.entry\"");
  }
}
#else
TEST(TorchBackend, WithoutLibtorchEveryCallGivesTheReason) {
  EXPECT_FALSE(available());
  EXPECT_NE(unavailable_reason(), "");
  EXPECT_THROW(entry("audio.dac"), TorchUnavailable);
  // 0 means no backend: unlike entry(), this query does not throw.
  EXPECT_EQ(threads(), 0u);
}
#endif

}  // namespace
}  // namespace ploven::local::torch
