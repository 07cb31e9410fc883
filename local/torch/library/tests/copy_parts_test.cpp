// Copying a stored tensor out of a mapped file a part at a time: the values are those of one whole
// conversion, whether or not the stored bytes are aligned, and each part is said copied once, in order.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "local/torch/library/copy_parts.h"
#include "platform/core/copy_parts.h"
#include "platform/testing/copy_parts.h"

namespace ploven::local::torch {
namespace {

TEST(CopyInParts, CopiesAsOneWholeConversionDoes) {
  struct Case {
    const char* name;
    at::ScalarType from, to;
  };
  const Case cases[] = {
      {"f16 into f32", at::kHalf, at::kFloat},
      {"bf16 into f32", at::kBFloat16, at::kFloat},
      {"f32 as it is", at::kFloat, at::kFloat},
      {"f32 into bf16", at::kFloat, at::kBFloat16},
  };
  const std::vector<int64_t> shape = {1200, 4000};  // more than two parts of every type
  for (const Case& c : cases) {
    const at::Tensor values = at::randn(shape, at::TensorOptions().dtype(at::kFloat)).to(c.from);
    const auto size = static_cast<std::size_t>(values.nbytes());
    for (std::size_t misalignment : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (misalignment ? ", unaligned" : ""));
      std::vector<std::byte> file(size + misalignment);
      std::memcpy(file.data() + misalignment, values.data_ptr(), size);
      const std::span<const std::byte> stored(file.data() + misalignment, size);
      std::vector<std::span<const std::byte>> parts;
      const at::Tensor copy =
          copy_in_parts(stored, c.from, shape, c.to, [&](std::span<const std::byte> part) { parts.push_back(part); });
      EXPECT_EQ(copy.scalar_type(), c.to);
      EXPECT_EQ(copy.sizes(), at::IntArrayRef(shape));
      EXPECT_TRUE(at::equal(copy, values.to(c.to)));
      test_support::expect_parts_cover(stored, parts, files::kCopyPart);
    }
  }
}

TEST(CopyInParts, RefusesBytesThatAreNotTheShapes) {
  const std::vector<std::byte> stored(10);
  EXPECT_THROW(copy_in_parts(stored, at::kFloat, {3}, at::kFloat, [](std::span<const std::byte>) {}),
               std::invalid_argument);
}

}  // namespace
}  // namespace ploven::local::torch
