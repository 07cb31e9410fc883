#pragma once
// For the tests of loaders that copy a tensor out of a mapped file a part at a time: the parts they said
// copied, in order, cover the stored bytes exactly, in more than two parts of at most `most` bytes.

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <vector>

namespace ploven::test_support {

inline void expect_parts_cover(std::span<const std::byte> stored, const std::vector<std::span<const std::byte>>& parts,
                               std::size_t most) {
  ASSERT_GT(parts.size(), 2u);
  const std::byte* next = stored.data();
  for (const auto& part : parts) {
    EXPECT_EQ(part.data(), next);
    EXPECT_LE(part.size(), most);
    next = part.data() + part.size();
  }
  EXPECT_EQ(next, stored.data() + stored.size());
}

}  // namespace ploven::test_support
