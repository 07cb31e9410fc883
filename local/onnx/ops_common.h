#pragma once
// Helpers the kernel files share: argument checks, axis handling and broadcasting.

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "local/onnx/ops.h"

namespace ploven::local::onnx::ops {

inline const Tensor& arg(const OpContext& ctx, Inputs in, std::size_t index) {
  if (index >= in.size() || in[index] == nullptr) {
    throw OnnxError(ctx.node.label() + ": missing input " + std::to_string(index));
  }
  return *in[index];
}
inline const Tensor* optional_arg(Inputs in, std::size_t index) { return index < in.size() ? in[index] : nullptr; }

/// Where an element-wise kernel writes an output of `type` and `shape`: over input `index` when that
/// input dies at this node, nothing else shares its buffer and it has the output's type and shape, else
/// in a new buffer. Only for kernels that read each element of that input before they write the same
/// element of the output. Write through `bytes`; return `tensor`, which must not be written through (it
/// shares the input's buffer until the plan lets the input go).
struct ElementwiseOutput {
  Tensor tensor;
  std::byte* bytes = nullptr;
  template <class T>
  T* data() const noexcept {
    return reinterpret_cast<T*>(bytes);
  }
};

/// The first of the inputs `candidates` that qualifies is taken.
inline ElementwiseOutput elementwise_output(const OpContext& ctx, Inputs in, std::initializer_list<std::size_t> candidates,
                                            DType type, const Shape& shape) {
  for (std::size_t index : candidates) {
    if (Tensor* x = ctx.reusable_input(in, index); x != nullptr && x->type() == type && x->shape() == shape) {
      std::byte* bytes = x->raw();
      return {*x, bytes};
    }
  }
  Tensor out = Tensor::uninitialized(type, shape);
  std::byte* bytes = out.raw();
  return {std::move(out), bytes};
}

[[noreturn]] inline void fail(const OpContext& ctx, const std::string& what) {
  throw OnnxError(ctx.node.label() + ": " + what);
}

/// `axis` in [-rank, rank) made non-negative.
inline std::size_t normalize_axis(const OpContext& ctx, std::int64_t axis, std::size_t rank) {
  const auto r = static_cast<std::int64_t>(rank);
  if (axis < -r || axis >= r) fail(ctx, "axis " + std::to_string(axis) + " out of range for rank " + std::to_string(rank));
  return static_cast<std::size_t>(axis < 0 ? axis + r : axis);
}

inline std::vector<std::size_t> strides_of(const Shape& shape) {
  std::vector<std::size_t> strides(shape.size(), 1);
  for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * static_cast<std::size_t>(shape[i]);
  return strides;
}

/// The numpy broadcast of two shapes.
inline Shape broadcast_shapes(const OpContext& ctx, const Shape& a, const Shape& b) {
  const std::size_t rank = std::max(a.size(), b.size());
  Shape out(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    const std::int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
    const std::int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
    if (da != db && da != 1 && db != 1) fail(ctx, "shapes " + shape_text(a) + " and " + shape_text(b) + " do not broadcast");
    out[i] = da == 1 ? db : da;
  }
  return out;
}

/// Strides of `shape` seen through the broadcast into `out` (0 on broadcast dimensions).
inline std::vector<std::size_t> broadcast_strides(const Shape& shape, const Shape& out) {
  std::vector<std::size_t> own = strides_of(shape);
  std::vector<std::size_t> result(out.size(), 0);
  const std::size_t offset = out.size() - shape.size();
  for (std::size_t i = 0; i < shape.size(); ++i) result[offset + i] = shape[i] == 1 ? 0 : own[i];
  return result;
}

/// Calls `f(out_index, offsets...)` for every element of `out`, with the offsets of each operand.
template <std::size_t N, class F>
void for_each_broadcast(const Shape& out, const std::array<std::vector<std::size_t>, N>& strides, F&& f) {
  const std::size_t total = element_count(out);
  if (total == 0) return;
  const std::size_t rank = out.size();
  if (rank == 0) {
    std::array<std::size_t, N> offsets{};
    f(std::size_t{0}, offsets);
    return;
  }
  std::vector<std::int64_t> index(rank, 0);
  std::array<std::size_t, N> base{};
  const auto inner = static_cast<std::size_t>(out[rank - 1]);
  std::size_t o = 0;
  while (o < total) {
    std::array<std::size_t, N> offsets = base;
    for (std::size_t j = 0; j < inner; ++j) {
      f(o + j, offsets);
      for (std::size_t k = 0; k < N; ++k) offsets[k] += strides[k][rank - 1];
    }
    o += inner;
    // advance the outer index
    for (std::size_t d = rank - 1; d-- > 0;) {
      ++index[d];
      for (std::size_t k = 0; k < N; ++k) base[k] += strides[k][d];
      if (index[d] < out[d]) break;
      for (std::size_t k = 0; k < N; ++k) base[k] -= strides[k][d] * static_cast<std::size_t>(out[d]);
      index[d] = 0;
    }
  }
}

}  // namespace ploven::local::onnx::ops

#include <map>

namespace ploven::local::onnx::ops {
using Registry = std::map<std::string, Kernel>;
void register_elementwise(Registry& registry);
void register_linear(Registry& registry);
void register_shape(Registry& registry);
void register_index(Registry& registry);
void register_contrib(Registry& registry);
void register_attention(Registry& registry);
std::shared_ptr<const void> prepare_matmul(const Node& node, std::span<const Tensor* const> constants);
/// The softmax of `rows` contiguous rows of `len` from `src` into `dst` (which may be `src`), with the
/// vectorised exponential: the Softmax kernel's own, for kernels that end in one.
void softmax_last_axis(const float* src, float* dst, std::size_t rows, std::size_t len);
/// The chain MatMul(q, k), Div(., divisor), Add(., mask), Softmax over the last axis, MatMul(., v) as
/// the plan fuses it: inputs q, k, divisor, mask, v. With the attribute kHeadsSideBySide 1, q, k and v
/// are given before the transposes that make their heads ([0, 2, 1, 3] for q and v, [0, 2, 3, 1] for
/// k) and the output after the one that unmakes them ([0, 2, 1, 3]).
std::vector<Tensor> op_attention_chain(const OpContext& ctx, Inputs in);
/// MatMul(a, B) + bias then the GELU of com.microsoft:Gelu, as the plan fuses them: inputs a, B, bias,
/// B a constant matrix prepared with the bias (prepare_matmul_with_bias). Each block of the product
/// takes its bias and its GELU as it is stored.
std::vector<Tensor> op_matmul_gelu(const OpContext& ctx, Inputs in);
/// MatMul(a, B) + bias, then Add with a fourth input of the product's shape, as the plan fuses them
/// (B as for op_matmul_gelu; the attribute kResidualFirst 1 when the addend is the Add's first operand).
/// Each block of the product takes its bias and its addend as it is stored; an addend of another shape
/// or type is added by the Add kernel after the product.
std::vector<Tensor> op_matmul_add(const OpContext& ctx, Inputs in);
std::shared_ptr<const void> prepare_matmul_with_bias(const std::shared_ptr<const void>& prepared);
}  // namespace ploven::local::onnx::ops
