// The backend library's registry, reached through the C functions the loader looks up.

#include <gtest/gtest.h>

#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "local/torch/entry.h"

extern "C" const void* ploven_torch_entry(const char* name) noexcept;
extern "C" void ploven_torch_set_threads(unsigned threads) noexcept;

namespace {

const int kAnswer = 42;
// The registry keeps the address of the object, not a copy, so the lookup can be compared with
// &kAnswer.
PLOVEN_TORCH_ENTRY("test.answer", kAnswer);

TEST(TorchLibrary, FindsARegisteredEntryByName) {
  EXPECT_EQ(ploven_torch_entry("test.answer"), &kAnswer);
  // One letter short: a name matches whole or not at all.
  EXPECT_EQ(ploven_torch_entry("test.answe"), nullptr);
  EXPECT_EQ(ploven_torch_entry(""), nullptr);
}

TEST(TorchLibrary, ARepeatedNameStopsTheLoad) {
  // A duplicate aborts the process, so the second registration runs in the death test's child,
  // whose stderr is matched against the text.
  EXPECT_DEATH(ploven::local::torch::backend::Registration("test.answer", &kAnswer),
               "registers \"test.answer\" twice");
}

TEST(TorchLibrary, SetsLibtorchsThreadCount) {
  ploven_torch_set_threads(2);
  EXPECT_EQ(at::get_num_threads(), 2);
  // 0 asks for the default count, which is stored in place of the 0.
  ploven_torch_set_threads(0);
  EXPECT_EQ(static_cast<unsigned>(at::get_num_threads()), ploven::local::torch::backend::default_threads());
}

// The promises fix the order: the worker takes the count of 2, the main thread then sets 3, and
// only then does the worker ask again. The new count reaches it through apply_threads, which
// compares the process-wide count with what this thread last applied.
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
  // The count is process-wide, so the 3 would otherwise stay for the tests that follow.
  ploven_torch_set_threads(0);
}

using ploven::local::torch::backend::for_pieces;

TEST(TorchLibrary, PiecesRunOnceEachOnThreadsOfTheirOwn) {
  for (const int threads : {1, 4}) {
    std::vector<std::atomic<int>> runs(37);
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::thread::id> seen;
    bool together = threads == 1;  // with one thread the pieces run on the caller, one after another
    bool inference_held = true, alone = true;
    // Inference mode belongs to a thread, so for_pieces has to carry the caller's mode over to its
    // pool threads.
    const c10::InferenceMode inference;
    for_pieces(static_cast<std::int64_t>(runs.size()), threads, [&](std::int64_t i) {
      ++runs[static_cast<std::size_t>(i)];
      std::unique_lock<std::mutex> lock(mutex);
      inference_held = inference_held && c10::InferenceMode::is_enabled();
      alone = alone && at::get_num_threads() == 1;
      seen.insert(std::this_thread::get_id());
      changed.notify_all();
      // The first piece waits for a second thread: pieces must run at once.
      if (i == 0 && !together) {
        // The wait releases the mutex, so another piece can add its thread to `seen`. If the
        // pieces ran one after another, it would time out and leave `together` false.
        together = changed.wait_for(lock, std::chrono::seconds(60), [&] { return seen.size() >= 2; });
      }
    });
    for (const auto& count : runs) EXPECT_EQ(count.load(), 1) << threads << " threads";
    EXPECT_TRUE(together) << threads << " threads";
    EXPECT_TRUE(inference_held) << threads << " threads";
    EXPECT_TRUE(alone) << "the operations of a piece run on its own thread";
    // The caller takes pieces too, so it counts among the `threads`.
    EXPECT_LE(seen.size(), static_cast<std::size_t>(threads));
  }
  for_pieces(0, 4, [](std::int64_t) { ADD_FAILURE() << "no piece to run"; });
}

TEST(TorchLibrary, AFailingPieceEndsTheRunWithItsError) {
  // Pieces run with a count of 1, and the caller's own count must be restored on the error path
  // too.
  const int configured = at::get_num_threads();
  for (const int threads : {1, 3}) {
    std::atomic<int> started{0};
    try {
      for_pieces(10000, threads, [&](std::int64_t i) {
        ++started;
        if (i == 5) throw std::runtime_error("piece 5 failed");
      });
      ADD_FAILURE() << "no error came back";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "piece 5 failed");
    }
    // The failure flag is read before each piece. On one thread exactly six pieces start, 0 to 5.
    EXPECT_LT(started.load(), 10000) << threads << " threads";
    EXPECT_EQ(at::get_num_threads(), configured) << "the caller's count is as it was";
  }
}

}  // namespace
