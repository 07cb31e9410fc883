// The backend library's registry, reached through the C functions the loader looks up.

#include <gtest/gtest.h>

#include <ATen/Parallel.h>

#include <future>
#include <thread>

#include "local/torch/entry.h"

extern "C" const void* ploven_torch_entry(const char* name) noexcept;
extern "C" void ploven_torch_set_threads(unsigned threads) noexcept;

namespace {

const int kAnswer = 42;
PLOVEN_TORCH_ENTRY("test.answer", kAnswer);

TEST(TorchLibrary, FindsARegisteredEntryByName) {
  EXPECT_EQ(ploven_torch_entry("test.answer"), &kAnswer);
  EXPECT_EQ(ploven_torch_entry("test.answe"), nullptr);
  EXPECT_EQ(ploven_torch_entry(""), nullptr);
}

TEST(TorchLibrary, ARepeatedNameStopsTheLoad) {
  EXPECT_DEATH(ploven::local::torch::backend::Registration("test.answer", &kAnswer),
               "registers \"test.answer\" twice");
}

TEST(TorchLibrary, SetsLibtorchsThreadCount) {
  ploven_torch_set_threads(2);
  EXPECT_EQ(at::get_num_threads(), 2);
  ploven_torch_set_threads(0);
  EXPECT_EQ(static_cast<unsigned>(at::get_num_threads()), ploven::local::torch::backend::default_threads());
}

TEST(TorchLibrary, ACountSetLaterReachesAThreadThatRanAnOperationBefore) {
  ploven_torch_set_threads(2);
  std::promise<void> ran;
  std::promise<void> changed;
  std::promise<std::pair<int, int>> counts;
  std::thread pool_thread([&] {
    // The thread's first parallel operation takes the count of the moment (so does this query).
    (void)at::get_num_threads();
    ran.set_value();
    changed.get_future().wait();
    const int before = at::get_num_threads();
    ploven::local::torch::backend::apply_threads();
    counts.set_value({before, at::get_num_threads()});
  });
  ran.get_future().wait();
  ploven_torch_set_threads(3);
  changed.set_value();
  const auto [before, after] = counts.get_future().get();
  pool_thread.join();
  EXPECT_EQ(before, 2);  // what libtorch alone would keep
  EXPECT_EQ(after, 3);
  ploven_torch_set_threads(0);
}

}  // namespace
