// The room a new thread needs: its stack and some beside it, under a limit on address space.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/mman.h>

#include "platform/runtime/thread_room.h"
#include "platform/testing/forked_child.h"

namespace ploven::rt {
namespace {

TEST(ThreadRoom, NeedsTheStackAndTheRoomBesideIt) {
  EXPECT_TRUE(room_for_thread());
  // In a child, under a limit just above what it holds: room appears once a reservation is given back.
  const std::string ended = test_support::in_forked_child([] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) return 10;
    const std::size_t held = [] {
      std::FILE* statm = std::fopen("/proc/self/statm", "r");
      unsigned long pages = 0;
      if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
      if (statm != nullptr) std::fclose(statm);
      return static_cast<std::size_t>(pages) * static_cast<std::size_t>(::getpagesize());
    }();
    if (held == 0) return 11;
    limit.rlim_cur = held + (std::size_t{64} << 20);
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 12;
    if (!room_for_thread()) return 1;  // 64 MiB free: room
    const std::size_t taken = std::size_t{60} << 20;  // 4 MiB left: no room for an 8 MiB stack
    void* fill = ::mmap(nullptr, taken, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (fill == MAP_FAILED) return 13;
    if (room_for_thread()) return 2;
    ::munmap(fill, taken);
    return room_for_thread() ? 0 : 3;  // and the check itself left nothing behind
  });
  EXPECT_EQ(ended, "status 0");
}

}  // namespace
}  // namespace ploven::rt
