// Filling weights a part at a time, as loaders copy them out of a mapped file: the values land where one
// whole fill puts them, and each part of the stored bytes is said copied once, in order.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "ggml-backend.h"
#include "ggml.h"
#include "local/tensorkit/tensorkit.h"
#include "platform/core/copy_parts.h"
#include "platform/testing/copy_parts.h"

namespace ploven::local::tensorkit {
namespace {

std::vector<std::byte> random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::byte> out(size);
  for (std::byte& b : out) b = static_cast<std::byte>(random() & 0xff);
  return out;
}

// Float values of `dtype` (finite, so that conversions are exact to compare).
std::vector<std::byte> random_floats(DType dtype, std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal;
  std::vector<float> values(count);
  for (float& v : values) v = normal(random);
  const std::span<const std::byte> f32(reinterpret_cast<const std::byte*>(values.data()), values.size() * 4);
  return convert_floats(DType::F32, f32, dtype);
}

std::vector<std::byte> contents(ggml_tensor* tensor) {
  std::vector<std::byte> out(ggml_nbytes(tensor));
  ggml_backend_tensor_get(tensor, out.data(), 0, out.size());
  return out;
}

TEST(WeightStore, FillsAPartAtATimeAsOneWholeFillDoes) {
  struct Case {
    const char* name;
    DType from;  // Ggml: the tensor's own type, as stored
    ggml_type type;
    std::int64_t ne0, ne1;
  };
  // Each stores more than two parts, the last one short.
  const Case cases[] = {
      {"f16 into f32", DType::F16, GGML_TYPE_F32, 1536, 3000},
      {"bf16 into f16", DType::BF16, GGML_TYPE_F16, 1000, 5000},
      {"f32 as it is", DType::F32, GGML_TYPE_F32, 1000, 2500},
      {"q8_0 rows", DType::Ggml, GGML_TYPE_Q8_0, 4096, 2100},
  };
  Backend backend(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WeightStore store(4);
    const std::int64_t ne[] = {c.ne0, c.ne1};
    ggml_tensor* tensor = store.declare("t", c.type, ne);
    store.allocate(backend.get());
    const std::size_t count = static_cast<std::size_t>(c.ne0 * c.ne1);
    const std::vector<std::byte> stored = c.from == DType::Ggml ? random_bytes(ggml_nbytes(tensor), 3)
                                                                : random_floats(c.from, count, 3);
    std::vector<std::span<const std::byte>> parts;
    store.fill_from(tensor, 0, c.from, stored, [&](std::span<const std::byte> part) { parts.push_back(part); });

    const DType to = c.type == GGML_TYPE_F32 ? DType::F32 : DType::F16;
    EXPECT_TRUE(contents(tensor) == (c.from == DType::Ggml ? stored : convert_floats(c.from, stored, to)));
    test_support::expect_parts_cover(stored, parts, files::kCopyPart);
    if (c.from == DType::Ggml) {
      EXPECT_EQ(parts[0].size() % ggml_row_size(c.type, c.ne0), 0u);  // whole rows
    }
  }
}

TEST(WeightStore, FillsFromAnElementOnAndRefusesWhatDoesNotFit) {
  Backend backend(1);
  WeightStore store(4);
  const std::int64_t ne[] = {64, 8};
  ggml_tensor* floats = store.declare("floats", GGML_TYPE_F32, ne);
  ggml_tensor* blocks = store.declare("blocks", GGML_TYPE_Q8_0, ne);
  store.allocate(backend.get());
  const std::vector<std::byte> first = random_floats(DType::F16, 64 * 3, 1), rest = random_floats(DType::F16, 64 * 5, 2);
  auto ignore = [](std::span<const std::byte>) {};
  store.fill_from(floats, 0, DType::F16, first, ignore);
  store.fill_from(floats, 64 * 3, DType::F16, rest, ignore);
  std::vector<std::byte> whole = first;
  whole.insert(whole.end(), rest.begin(), rest.end());
  EXPECT_TRUE(contents(floats) == convert_floats(DType::F16, whole, DType::F32));

  EXPECT_THROW(store.fill_from(floats, 64 * 4, DType::F16, rest, ignore), TensorError);  // past the end
  EXPECT_THROW(store.fill_from(floats, 0, DType::U32, first, ignore), TensorError);
  const std::vector<std::byte> row(ggml_row_size(GGML_TYPE_Q8_0, 64));
  EXPECT_THROW(store.fill_from(blocks, 32, DType::Ggml, row, ignore), TensorError);  // not at a row
  EXPECT_THROW(store.fill_from(blocks, 0, DType::F16, first, ignore), TensorError);  // not a float tensor
  EXPECT_THROW(store.fill_from(blocks, 0, DType::Ggml, std::span(row).first(10), ignore), TensorError);
}

}  // namespace
}  // namespace ploven::local::tensorkit
