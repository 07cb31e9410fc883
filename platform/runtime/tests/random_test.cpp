// Of platform/core, tested beside the runtime: the cases in a forked child use platform/testing's helper,
// which core (of the same layer) may not include.

#include "platform/core/random.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <set>

#include "platform/testing/forked_child.h"

namespace ploven::random {
namespace {

TEST(Random, BelowStaysUnderItsBoundAndReachesEveryValue) {
  for (const std::uint64_t bound : {1ULL, 2ULL, 26ULL, 1000ULL}) {
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 20000; ++i) {
      const std::uint64_t drawn = below(bound);
      ASSERT_LT(drawn, bound);
      seen.insert(drawn);
    }
    EXPECT_EQ(seen.size(), bound);
  }
  EXPECT_EQ(below(0), 0u);
}

TEST(Random, AForkedChildDoesNotRepeatItsParentsNumbers) {
  (void)next();  // this thread's generator is seeded before the fork
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const std::string ended = test_support::in_forked_child([&] {
    std::array<std::uint64_t, 4> drawn{};
    for (std::uint64_t& value : drawn) value = next();
    return ::write(pipe_ends[1], drawn.data(), sizeof drawn) == sizeof drawn ? 0 : 1;
  });
  ASSERT_EQ(ended, "status 0");
  std::array<std::uint64_t, 4> childs{};
  ASSERT_EQ(::read(pipe_ends[0], childs.data(), sizeof childs), static_cast<ssize_t>(sizeof childs));
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  std::array<std::uint64_t, 4> parents{};
  for (std::uint64_t& value : parents) value = next();
  EXPECT_NE(childs, parents);
}

TEST(Random, SystemBytesFillTheWholeSpan) {
  std::array<std::uint8_t, 300> bytes{};
  fill_from_system(bytes);
  int zeros = 0;
  for (const std::uint8_t byte : bytes) zeros += byte == 0;
  EXPECT_LT(zeros, 20);  // a span left unfilled would be all zeros
}

}  // namespace
}  // namespace ploven::random
