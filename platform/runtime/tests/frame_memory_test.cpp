// The block pool behind task frames: blocks freed on another thread go back to their maker, no live
// block is ever handed out twice, and blocks outlive the thread that made them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/runtime/frame_memory.h"

namespace ploven::rt::detail {
namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kRounds = 200;
#else
constexpr int kRounds = 2000;
#endif

// A block filled with its own tag, so that a block handed out twice while live is noticed.
struct Tagged {
  unsigned char* bytes;
  std::size_t size;
  unsigned char tag;
};

Tagged make_tagged(std::size_t size, unsigned char tag) {
  auto* bytes = static_cast<unsigned char*>(allocate_block(size));
  std::memset(bytes, tag, size);
  return {bytes, size, tag};
}

bool intact(const Tagged& block) {
  return std::all_of(block.bytes, block.bytes + block.size, [&](unsigned char b) { return b == block.tag; });
}

TEST(BlockPool, SizesAndAlignment) {
  for (std::size_t size : {std::size_t{1}, std::size_t{47}, std::size_t{48}, std::size_t{49}, std::size_t{1000},
                           std::size_t{1008}, std::size_t{1009}, std::size_t{100000}}) {
    Tagged block = make_tagged(size, 0x5a);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.bytes) % alignof(std::max_align_t), 0u) << size;
    EXPECT_TRUE(intact(block)) << size;
    free_block(block.bytes);
  }
  free_block(nullptr);
}

TEST(BlockPool, BlocksFreedElsewhereGoBackToTheirMaker) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "blocks are not pooled under the address sanitizer";
#endif
  std::set<void*> first;
  std::set<void*> again;
  std::thread([&] {  // a new thread: its cache starts empty
    std::vector<void*> made;
    for (int i = 0; i < 64; ++i) made.push_back(allocate_block(200));
    first.insert(made.begin(), made.end());
    std::thread([&] {
      for (void* block : made) free_block(block);
    }).join();
    for (int i = 0; i < 64; ++i) again.insert(allocate_block(200));
    for (void* block : again) free_block(block);
  }).join();
  EXPECT_EQ(again, first);
}

TEST(BlockPool, BlocksOutliveTheThreadThatMadeThem) {
  std::vector<Tagged> made;
  std::thread([&] {
    for (int i = 0; i < 300; ++i) made.push_back(make_tagged(64 + 100 * (i % 12), 0x33));
    // Some freed at home before the thread ends: they sit in its cache when it closes.
    for (int i = 0; i < 100; ++i) {
      free_block(made.back().bytes);
      made.pop_back();
    }
  }).join();
  for (const Tagged& block : made) {
    EXPECT_TRUE(intact(block));
    free_block(block.bytes);
  }
}

// Producers make tagged blocks and hand them to consumers that check and free them, while the
// producers keep making more: a block reused while still live would break another one's tag.
TEST(BlockPool, ManyThreadsNeverShareALiveBlock) {
  constexpr int kProducers = 4;
  std::mutex lock;
  std::vector<Tagged> handed;
  std::atomic<int> producing{kProducers};
  std::atomic<int> broken{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      std::vector<Tagged> kept;
      for (int i = 0; i < kRounds; ++i) {
        Tagged block = make_tagged(16 + 37 * ((i + p) % 25), static_cast<unsigned char>(p * 50 + i % 50));
        if (i % 3 == 0) {
          kept.push_back(block);  // freed at home later
        } else {
          std::lock_guard guard(lock);
          handed.push_back(block);
        }
      }
      for (const Tagged& block : kept) {
        if (!intact(block)) broken.fetch_add(1);
        free_block(block.bytes);
      }
      producing.fetch_sub(1);
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        std::vector<Tagged> taken;
        const bool last = producing.load() == 0;
        {
          std::lock_guard guard(lock);
          taken.swap(handed);
        }
        for (const Tagged& block : taken) {
          if (!intact(block)) broken.fetch_add(1);
          free_block(block.bytes);
        }
        if (last && taken.empty()) return;
        std::this_thread::yield();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(broken.load(), 0);
}

}  // namespace
}  // namespace ploven::rt::detail
