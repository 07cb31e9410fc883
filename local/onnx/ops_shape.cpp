// Operators that move or make data without arithmetic: Shape, Reshape, Transpose, (Un)Squeeze,
// Flatten, Concat, Slice, Split, Gather, Expand, Tile, Constant, ConstantOfShape, Range, Size.

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "local/onnx/ops_common.h"

namespace ploven::local::onnx::ops {
namespace {

/// Copies `count` elements of `size` bytes each.
inline void copy_elements(std::byte* dst, const std::byte* src, std::size_t count, std::size_t size) {
  // memcpy may not be given a null pointer even for zero bytes, so an empty copy returns before
  // the call, whatever the pointers are. Callers such as op_concat and op_split rely on this for
  // parts of length 0.
  if (count != 0) std::memcpy(dst, src, count * size);
}

// Takes the tensor by value, so the new shape lands on the copy and the caller's input keeps its
// own. Callers make sure beforehand that the element count is unchanged. Plan::fold compares raw
// pointers to recognise an output that shares its input's buffer, as a reshape's does, and charges
// such an output nothing.
Tensor reshaped(Tensor x, Shape shape) {
  x.reshape(std::move(shape));
  return x;
}

// Returns the dimensions from `start` up to but not including `end`, both counted from the back
// when negative. For shape {2,3,4,5}, start 1 and end -1 give the range [1, 3) and so {3,4}.
std::vector<Tensor> op_shape(const OpContext& ctx, Inputs in) {
  const Shape& shape = arg(ctx, in, 0).shape();
  const auto rank = static_cast<std::int64_t>(shape.size());
  std::int64_t start = ctx.node.int_or("start", 0), end = ctx.node.int_or("end", rank);
  if (start < 0) start += rank;
  if (end < 0) end += rank;
  start = std::clamp<std::int64_t>(start, 0, rank);
  end = std::clamp<std::int64_t>(end, 0, rank);
  // A start beyond the end gives an empty vector: std::max stops the iterator range from running
  // backwards.
  std::vector<std::int64_t> dims(shape.begin() + start, shape.begin() + std::max(start, end));
  return {Tensor::from<std::int64_t>({static_cast<std::int64_t>(dims.size())}, dims)};
}

std::vector<Tensor> op_size(const OpContext& ctx, Inputs in) {
  return {Tensor::scalar<std::int64_t>(static_cast<std::int64_t>(arg(ctx, in, 0).size()))};
}

// Resolves the 0 and -1 entries of the target, then relabels the data without moving it. For x of
// shape {2,3,4} and target {0,-1}, the 0 becomes 2, known is 2, and the -1 becomes 24 / 2 = 12,
// giving {2,12}.
std::vector<Tensor> op_reshape(const OpContext& ctx, Inputs in) {
  const Tensor& x = arg(ctx, in, 0);
  std::vector<std::int64_t> target = ctx.opset >= 5 ? arg(ctx, in, 1).as_int64() : ctx.node.ints_or("shape", {});
  const bool allow_zero = ctx.node.int_or("allowzero", 0) != 0;
  // Product of each target dimension except the -1, with the copied ones (0) already replaced.
  std::int64_t known = 1;
  int infer = -1;
  for (std::size_t i = 0; i < target.size(); ++i) {
    // This must come before the tests below, so that the copied dimension is multiplied into
    // `known`. With allowzero set, a 0 stays a real empty dimension and makes `known` 0.
    if (target[i] == 0 && !allow_zero) {
      if (i >= x.rank()) fail(ctx, "0 in the target shape has no input dimension");
      target[i] = x.shape()[i];
    }
    if (target[i] == -1) {
      if (infer >= 0) fail(ctx, "more than one -1 in the target shape");
      infer = static_cast<int>(i);
    } else if (target[i] < 0) {
      fail(ctx, "negative dimension in the target shape");
    } else {
      known *= target[i];
    }
  }
  if (infer >= 0) {
    // Testing for 0 first keeps the remainder and the division below from dividing by zero; with a
    // known size of 0, no single value for the -1 could be derived either.
    if (known == 0 || static_cast<std::int64_t>(x.size()) % known != 0) {
      fail(ctx, "cannot reshape " + shape_text(x.shape()) + " into " + shape_text(target));
    }
    target[static_cast<std::size_t>(infer)] = static_cast<std::int64_t>(x.size()) / known;
  }
  // This is the one size check for a target without -1.
  if (element_count(target) != x.size()) fail(ctx, "cannot reshape " + shape_text(x.shape()) + " into " + shape_text(target));
  return {reshaped(x, target)};
}

// The result always has rank 2. For {2,3,4}, axis 1 gives {2,12}, axis 0 gives {1,24} and axis 3
// gives {24,1}: an empty product is 1, which is why an axis equal to the rank is accepted.
std::vector<Tensor> op_flatten(const OpContext& ctx, Inputs in) {
  const Tensor& x = arg(ctx, in, 0);
  const auto rank = static_cast<std::int64_t>(x.rank());
  std::int64_t axis = ctx.node.int_or("axis", 1);
  if (axis < 0) axis += rank;
  if (axis < 0 || axis > rank) fail(ctx, "axis out of range");
  std::int64_t outer = 1, inner = 1;
  for (std::int64_t i = 0; i < rank; ++i) (i < axis ? outer : inner) *= x.shape()[static_cast<std::size_t>(i)];
  return {reshaped(x, {outer, inner})};
}

// Reads the axes from input 1 from opset `input_since` on, and from the attribute before it. An
// empty result also stands for absent axes, and the callers read it differently: op_squeeze then
// removes each dimension of 1, while op_unsqueeze inserts nothing.
std::vector<std::int64_t> axes_of(const OpContext& ctx, Inputs in, std::int64_t input_since) {
  if (ctx.opset >= input_since) {
    const Tensor* t = optional_arg(in, 1);
    return t != nullptr ? t->as_int64() : std::vector<std::int64_t>{};
  }
  return ctx.node.ints_or("axes", {});
}

// The axes are positions in the output, not in x, so they are normalised against the larger rank.
// For x of shape {3,4} and axes {0,-1}, the rank is 4, positions 0 and 3 are marked, and the
// result is {1,3,4,1}.
std::vector<Tensor> op_unsqueeze(const OpContext& ctx, Inputs in) {
  const Tensor& x = arg(ctx, in, 0);
  const std::vector<std::int64_t> axes = axes_of(ctx, in, 13);
  const std::size_t rank = x.rank() + axes.size();
  std::vector<bool> inserted(rank, false);
  for (std::int64_t axis : axes) {
    const std::size_t a = normalize_axis(ctx, axis, rank);
    // The output rank counts each listed axis. A repeat would leave fewer marked positions than
    // that, and the loop below would read more dimensions than x has.
    if (inserted[a]) fail(ctx, "repeated axis");
    inserted[a] = true;
  }
  Shape shape;
  std::size_t next = 0;
  for (std::size_t i = 0; i < rank; ++i) shape.push_back(inserted[i] ? 1 : x.shape()[next++]);
  return {reshaped(x, shape)};
}

// Here the axes are positions in the input. {1,3,1} becomes {3} without axes and {3,1} with axes
// {0}. A repeated axis merely sets the same flag again.
std::vector<Tensor> op_squeeze(const OpContext& ctx, Inputs in) {
  const Tensor& x = arg(ctx, in, 0);
  const std::vector<std::int64_t> axes = axes_of(ctx, in, 13);
  std::vector<bool> removed(x.rank(), false);
  if (axes.empty()) {
    for (std::size_t i = 0; i < x.rank(); ++i) removed[i] = x.shape()[i] == 1;
  }
  for (std::int64_t axis : axes) {
    const std::size_t a = normalize_axis(ctx, axis, x.rank());
    if (x.shape()[a] != 1) fail(ctx, "cannot squeeze a dimension that is not 1");
    removed[a] = true;
  }
  Shape shape;
  for (std::size_t i = 0; i < x.rank(); ++i) {
    if (!removed[i]) shape.push_back(x.shape()[i]);
  }
  return {reshaped(x, shape)};
}

// Gives output axis i the input's stride for axis perm[i], then fills the output in order while
// stepping through the input. For {2,3} with perm {1,0}, the output shape is {3,2} and the input
// strides {3,1} become {1,3}, so the first output row reads a[0] and a[3].
std::vector<Tensor> op_transpose(const OpContext& ctx, Inputs in) {
  const Tensor& x = arg(ctx, in, 0);
  const std::size_t rank = x.rank();
  std::vector<std::int64_t> perm = ctx.node.ints_or("perm", {});
  // Without perm, the axes are reversed.
  if (perm.empty()) {
    for (std::size_t i = 0; i < rank; ++i) perm.push_back(static_cast<std::int64_t>(rank - 1 - i));
  }
  if (perm.size() != rank) fail(ctx, "perm does not match the rank");
  std::vector<bool> used(rank, false);
  Shape shape(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    const std::size_t p = normalize_axis(ctx, perm[i], rank);
    // With the length already equal to the rank, the absence of repeats proves that perm names
    // each axis once.
    if (used[p]) fail(ctx, "perm repeats an axis");
    used[p] = true;
    shape[i] = x.shape()[p];
  }
  Tensor out = Tensor::uninitialized(x.type(), shape);
  const std::vector<std::size_t> in_strides = strides_of(x.shape());
  std::vector<std::size_t> strides(rank);
  // perm still holds the node's own values, since only the local `p` was normalised above;
  // negative entries therefore need mapping again.
  for (std::size_t i = 0; i < rank; ++i) strides[i] = in_strides[static_cast<std::size_t>(perm[i] < 0 ? perm[i] + static_cast<std::int64_t>(rank) : perm[i])];
  const std::size_t total = out.size();
  // Past this point no dimension is 0, which the divisions by `inner` and the remainders by
  // shape[d] depend on.
  if (total == 0) return {out};
  // A scalar has no last axis, so shape[rank - 1] below would be out of bounds.
  if (rank == 0) {
    copy_elements(out.raw(), x.raw(), 1, dtype_size(x.type()));
    return {out};
  }
  // By rows of the output's last axis, in ranges of rows split between the threads; each range walks
  // its rows from the input offset of its first.
  const auto inner = static_cast<std::size_t>(shape[rank - 1]);
  // `step` is the distance in the input between neighbours of one output row.
  const std::size_t rows = total / inner, step = strides[rank - 1];
  dispatch(x.type(), [&](auto zero) {
    using T = decltype(zero);
    const T* a = x.data<T>();
    T* o = out.data<T>();
    // The grain is about 8192 elements, expressed in rows: 64 rows when inner is 128, and 1 row
    // once a row is longer than 8192. Ranges write disjoint rows of the output, so the threads
    // need no locking.
    ctx.pool.parallel_for(rows, std::max<std::size_t>(1, (std::size_t{1} << 13) / inner),
                          [&](std::size_t begin, std::size_t end) {
      std::vector<std::size_t> index(rank, 0);
      std::size_t base = 0;
      // Splits the row number `begin` into one index per outer axis, the innermost of them first;
      // the last axis is skipped because a row covers it. For shape {2,3,4} and row 4, index[1] =
      // 4 % 3 = 1 and index[0] = 1.
      for (std::size_t d = rank - 1, rest = begin; d-- > 0;) {
        index[d] = rest % static_cast<std::size_t>(shape[d]);
        rest /= static_cast<std::size_t>(shape[d]);
        base += index[d] * strides[d];
      }
      for (std::size_t r = begin; r < end; ++r) {
        T* row = o + r * inner;
        // The last axis stayed contiguous, as with perm {1,0,2}, so whole rows can be copied.
        if (step == 1) {
          std::copy(a + base, a + base + inner, row);
        } else {
          for (std::size_t j = 0; j < inner; ++j) row[j] = a[base + j * step];
        }
        // Advances to the next row like an odometer. An axis that reaches its end takes back
        // everything it added to `base`, returns to 0 and carries into the axis before it; the
        // first axis that does not overflow ends the loop.
        for (std::size_t d = rank - 1; d-- > 0;) {
          base += strides[d];
          if (++index[d] < static_cast<std::size_t>(shape[d])) break;
          base -= strides[d] * index[d];
          index[d] = 0;
        }
      }
    });
    return 0;
  });
  return {out};
}

// Sees each tensor as `outer` blocks starting at the axis and interleaves the inputs' blocks. For
// {2,3} and {2,1} on axis 1, the output is {2,4}: out_row is 4, the inputs' rows are 3 and 1, and
// their offsets within each output block are 0 and 3.
std::vector<Tensor> op_concat(const OpContext& ctx, Inputs in) {
  const Tensor& first = arg(ctx, in, 0);
  const std::size_t axis = normalize_axis(ctx, ctx.node.int_or("axis", 0), first.rank());
  Shape shape = first.shape();
  // Starts at 0 because the loop below adds the first input's length along with the others.
  shape[axis] = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const Tensor& t = arg(ctx, in, i);
    // The copies use the first input's element size for all of them, so a differing type would
    // misplace the bytes.
    if (t.type() != first.type() || t.rank() != first.rank()) fail(ctx, "inputs differ in type or rank");
    for (std::size_t d = 0; d < t.rank(); ++d) {
      if (d != axis && t.shape()[d] != first.shape()[d]) fail(ctx, "inputs differ off the concatenation axis");
    }
    shape[axis] += t.shape()[axis];
  }
  Tensor out = Tensor::uninitialized(first.type(), shape);
  std::size_t outer = 1;
  for (std::size_t d = 0; d < axis; ++d) outer *= static_cast<std::size_t>(shape[d]);
  const std::size_t size = dtype_size(first.type());
  std::size_t out_row = element_count(Shape(shape.begin() + static_cast<std::ptrdiff_t>(axis), shape.end()));
  std::size_t offset = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const Tensor& t = *in[i];
    const std::size_t row = element_count(Shape(t.shape().begin() + static_cast<std::ptrdiff_t>(axis), t.shape().end()));
    for (std::size_t p = 0; p < outer; ++p) {
      copy_elements(out.raw() + (p * out_row + offset) * size, t.raw() + p * row * size, row, size);
    }
    offset += row;
  }
  return {out};
}

/// Clamps a slice bound as numpy does for the given step.
std::int64_t clamp_bound(std::int64_t v, std::int64_t dim, bool end, std::int64_t step) {
  // For a dimension of 5 and a positive step, -2 becomes 3 and 99 becomes 5, one past the last
  // element.
  if (v < 0) v += dim;
  if (step > 0) return std::clamp<std::int64_t>(v, 0, dim);
  // Going backwards, the start must be an existing index (99 becomes 4 for a dimension of 5),
  // whereas the end is exclusive and may be -1, just before element 0. A given end of -1 still
  // means 4; it takes -6 or lower to include element 0.
  if (!end) return std::clamp<std::int64_t>(v, 0, std::max<std::int64_t>(dim - 1, 0));
  return std::clamp<std::int64_t>(v, -1, dim - 1);
}

// Turns the arguments into a first index, a signed step and a length per axis, then reads x
// through adjusted strides. Axes that are not listed keep index 0, step 1 and their full length.
std::vector<Tensor> op_slice(const OpContext& ctx, Inputs in) {
  const Tensor& x = arg(ctx, in, 0);
  std::vector<std::int64_t> starts, ends, axes, steps;
  if (ctx.opset >= 10) {
    starts = arg(ctx, in, 1).as_int64();
    ends = arg(ctx, in, 2).as_int64();
    if (const Tensor* t = optional_arg(in, 3)) axes = t->as_int64();
    if (const Tensor* t = optional_arg(in, 4)) steps = t->as_int64();
  } else {
    starts = ctx.node.ints_or("starts", {});
    ends = ctx.node.ints_or("ends", {});
    axes = ctx.node.ints_or("axes", {});
  }
  if (starts.size() != ends.size()) fail(ctx, "starts and ends differ in length");
  // Without axes, the bounds apply to the leading axes in order.
  if (axes.empty()) {
    axes.resize(starts.size());
    std::iota(axes.begin(), axes.end(), 0);
  }
  if (steps.empty()) steps.assign(starts.size(), 1);
  if (axes.size() != starts.size() || steps.size() != starts.size()) fail(ctx, "slice arguments differ in length");
  const std::size_t rank = x.rank();
  std::vector<std::int64_t> begin(rank, 0), step(rank, 1);
  Shape shape = x.shape();
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t a = normalize_axis(ctx, axes[i], rank);
    const std::int64_t dim = x.shape()[a];
    if (steps[i] == 0) fail(ctx, "step 0");
    const std::int64_t s = clamp_bound(starts[i], dim, false, steps[i]);
    const std::int64_t e = clamp_bound(ends[i], dim, true, steps[i]);
    begin[a] = s;
    step[a] = steps[i];
    // Rounds the distance up to whole steps. From 1 to 5 by 2 gives (4 + 1) / 2 = 2 elements, 1
    // and 3; from 4 down to -1 by -2 gives (5 + 1) / 2 = 3 elements, 4, 2 and 0.
    const std::int64_t count = steps[i] > 0 ? (e - s + steps[i] - 1) / steps[i] : (s - e + (-steps[i]) - 1) / (-steps[i]);
    // Bounds in the wrong order, such as 3 to 1 with step 1, give a negative count, which means an
    // empty result.
    shape[a] = std::max<std::int64_t>(count, 0);
  }
  Tensor out = Tensor::uninitialized(x.type(), shape);
  // An empty slice may begin at `dim`, past the last element, so the base offset must not be used
  // for reading.
  if (out.size() == 0) return {out};
  const std::vector<std::size_t> in_strides = strides_of(x.shape());
  std::size_t base = 0;
  std::vector<std::size_t> strides(rank);
  for (std::size_t d = 0; d < rank; ++d) {
    // Accumulates the input offset of the output's first element; with a negative step, the walk
    // goes backwards from there.
    base += static_cast<std::size_t>(begin[d]) * in_strides[d];
    strides[d] = static_cast<std::size_t>(step[d] * static_cast<std::int64_t>(in_strides[d]));  // wraps for negative steps
  }
  const std::array<std::vector<std::size_t>, 1> s{strides};
  dispatch(x.type(), [&](auto zero) {
    using T = decltype(zero);
    const T* a = x.data<T>() + base;
    T* o = out.data<T>();
    for_each_broadcast<1>(shape, s, [&](std::size_t i, const std::array<std::size_t, 1>& off) { o[i] = a[off[0]]; });
    return 0;
  });
  return {out};
}

// Cuts x along the axis into consecutive parts, one output tensor per size.
std::vector<Tensor> op_split(const OpContext& ctx, Inputs in) {
  const Tensor& x = arg(ctx, in, 0);
  const std::size_t axis = normalize_axis(ctx, ctx.node.int_or("axis", 0), x.rank());
  std::vector<std::int64_t> sizes;
  if (ctx.opset >= 13) {
    if (const Tensor* t = optional_arg(in, 1)) sizes = t->as_int64();
  } else {
    sizes = ctx.node.ints_or("split", {});
  }
  const std::size_t parts = ctx.node.outputs.size();
  const std::int64_t dim = x.shape()[axis];
  if (sizes.empty()) {
    const std::int64_t n = ctx.node.int_or("num_outputs", static_cast<std::int64_t>(parts));
    // Equal parts are rounded up and the last takes what remains: 7 into 3 gives 3, 3 and 1.
    // std::max keeps a count of 0 from dividing by zero.
    const std::int64_t each = (dim + n - 1) / std::max<std::int64_t>(n, 1);
    for (std::int64_t i = 0; i < n; ++i) sizes.push_back(std::min(each, dim - each * i));
  }
  if (std::accumulate(sizes.begin(), sizes.end(), std::int64_t{0}) != dim) fail(ctx, "split sizes do not add up");
  std::vector<Tensor> outs;
  std::size_t outer = 1, inner = 1;
  for (std::size_t d = 0; d < axis; ++d) outer *= static_cast<std::size_t>(x.shape()[d]);
  for (std::size_t d = axis + 1; d < x.rank(); ++d) inner *= static_cast<std::size_t>(x.shape()[d]);
  const std::size_t size = dtype_size(x.type());
  std::int64_t offset = 0;
  for (std::int64_t part : sizes) {
    Shape shape = x.shape();
    shape[axis] = part;
    Tensor out = Tensor::uninitialized(x.type(), shape);
    for (std::size_t p = 0; p < outer; ++p) {
      // The input advances by the full `dim` per outer block, the output only by its own part. For
      // {2,5} split into 2 and 3 on axis 1, the second part copies elements 2 to 4 and then 7 to
      // 9.
      copy_elements(out.raw() + p * static_cast<std::size_t>(part) * inner * size,
                    x.raw() + (p * static_cast<std::size_t>(dim) + static_cast<std::size_t>(offset)) * inner * size,
                    static_cast<std::size_t>(part) * inner, size);
    }
    offset += part;
    outs.push_back(std::move(out));
  }
  return outs;
}

// The shape of the indices replaces the gathered axis: x {3,4} with indices {2,2} on axis 1 gives
// {3,2,2}, and a scalar index drops the axis. Each index copies one run of `inner` elements per
// outer block.
std::vector<Tensor> op_gather(const OpContext& ctx, Inputs in) {
  const Tensor& x = arg(ctx, in, 0);
  const Tensor& indices = arg(ctx, in, 1);
  const std::size_t axis = normalize_axis(ctx, ctx.node.int_or("axis", 0), x.rank());
  const std::vector<std::int64_t> idx = indices.as_int64();
  const std::int64_t dim = x.shape()[axis];
  Shape shape(x.shape().begin(), x.shape().begin() + static_cast<std::ptrdiff_t>(axis));
  shape.insert(shape.end(), indices.shape().begin(), indices.shape().end());
  shape.insert(shape.end(), x.shape().begin() + static_cast<std::ptrdiff_t>(axis) + 1, x.shape().end());
  Tensor out = Tensor::uninitialized(x.type(), shape);
  std::size_t outer = 1, inner = 1;
  for (std::size_t d = 0; d < axis; ++d) outer *= static_cast<std::size_t>(x.shape()[d]);
  for (std::size_t d = axis + 1; d < x.rank(); ++d) inner *= static_cast<std::size_t>(x.shape()[d]);
  const std::size_t size = dtype_size(x.type());
  for (std::size_t p = 0; p < outer; ++p) {
    for (std::size_t j = 0; j < idx.size(); ++j) {
      std::int64_t i = idx[j];
      // Negative indices count from the end; the error message quotes the index as it was given.
      if (i < 0) i += dim;
      if (i < 0 || i >= dim) fail(ctx, "index " + std::to_string(idx[j]) + " out of range for dimension " + std::to_string(dim));
      copy_elements(out.raw() + (p * idx.size() + j) * inner * size,
                    x.raw() + (p * static_cast<std::size_t>(dim) + static_cast<std::size_t>(i)) * inner * size, inner, size);
    }
  }
  return {out};
}

std::vector<Tensor> op_expand(const OpContext& ctx, Inputs in) {
  const Tensor& x = arg(ctx, in, 0);
  const Shape target = arg(ctx, in, 1).as_int64();
  // The result is the broadcast of both shapes, not simply the target: a 1 in the target leaves
  // x's dimension as it is, so {3,1} with {2,1,4} gives {2,3,4}.
  const Shape shape = broadcast_shapes(ctx, x.shape(), target);
  Tensor out = Tensor::uninitialized(x.type(), shape);
  const std::array<std::vector<std::size_t>, 1> s{broadcast_strides(x.shape(), shape)};
  dispatch(x.type(), [&](auto zero) {
    using T = decltype(zero);
    const T* a = x.data<T>();
    T* o = out.data<T>();
    for_each_broadcast<1>(shape, s, [&](std::size_t i, const std::array<std::size_t, 1>& off) { o[i] = a[off[0]]; });
    return 0;
  });
  return {out};
}

// Finds the source of each output element by wrapping its coordinates to x's dimensions.
std::vector<Tensor> op_tile(const OpContext& ctx, Inputs in) {
  const Tensor& x = arg(ctx, in, 0);
  const std::vector<std::int64_t> repeats = arg(ctx, in, 1).as_int64();
  if (repeats.size() != x.rank()) fail(ctx, "repeats do not match the rank");
  Shape shape = x.shape();
  for (std::size_t d = 0; d < shape.size(); ++d) {
    if (repeats[d] < 0) fail(ctx, "negative repeat");
    shape[d] *= repeats[d];
  }
  Tensor out = Tensor::uninitialized(x.type(), shape);
  const std::vector<std::size_t> in_strides = strides_of(x.shape());
  dispatch(x.type(), [&](auto zero) {
    using T = decltype(zero);
    const T* a = x.data<T>();
    T* o = out.data<T>();
    const std::vector<std::size_t> out_strides = strides_of(shape);
    for (std::size_t i = 0; i < out.size(); ++i) {
      // For x of shape {2,2} and repeats {1,2}, output element 6 has coordinates (1, 2); 2 wraps
      // to 0, so the source is 1 * 2 + 0 = 2. The remainder cannot divide by zero, because an
      // empty output never enters the loop.
      std::size_t rest = i, src = 0;
      for (std::size_t d = 0; d < shape.size(); ++d) {
        const std::size_t c = rest / out_strides[d];
        rest %= out_strides[d];
        src += (c % static_cast<std::size_t>(x.shape()[d])) * in_strides[d];
      }
      o[i] = a[src];
    }
    return 0;
  });
  return {out};
}

// A node without inputs counts as having constant inputs in Plan::Builder::add_node, so this
// normally runs once while the plan is built, and its result is kept as a constant.
std::vector<Tensor> op_constant(const OpContext& ctx, Inputs) {
  const Node& n = ctx.node;
  using Kind = Attribute::Kind;
  if (const Attribute* a = n.attribute("value", Kind::Tensor)) return {a->t};
  if (const Attribute* a = n.attribute("value_float", Kind::Float)) return {Tensor::scalar<float>(a->f)};
  if (const Attribute* a = n.attribute("value_int", Kind::Int)) return {Tensor::scalar<std::int64_t>(a->i)};
  if (const Attribute* a = n.attribute("value_floats", Kind::Floats)) {
    return {Tensor::from<float>({static_cast<std::int64_t>(a->floats.size())}, a->floats)};
  }
  if (const Attribute* a = n.attribute("value_ints", Kind::Ints)) {
    return {Tensor::from<std::int64_t>({static_cast<std::int64_t>(a->ints.size())}, a->ints)};
  }
  // A node with none of the attributes above, such as one carrying value_string, is refused here.
  fail(ctx, "no supported value attribute");
}

std::vector<Tensor> op_constant_of_shape(const OpContext& ctx, Inputs in) {
  const Shape shape = arg(ctx, in, 0).as_int64();
  const Attribute* value = ctx.node.attribute("value", Attribute::Kind::Tensor);
  // The ONNX default is a float zero, so this branch cannot hand out uninitialised memory as the
  // one below does before filling it.
  if (value == nullptr) return {Tensor(DType::Float, shape)};
  const Tensor& v = value->t;
  if (v.size() != 1) fail(ctx, "value must hold one element");
  Tensor out = Tensor::uninitialized(v.type(), shape);
  const std::size_t size = dtype_size(v.type());
  // Copying raw bytes serves every element type without a dispatch.
  for (std::size_t i = 0; i < out.size(); ++i) copy_elements(out.raw() + i * size, v.raw(), 1, size);
  return {out};
}

// The type of `start` selects T, and the other two inputs are read as that same type.
std::vector<Tensor> op_range(const OpContext& ctx, Inputs in) {
  const Tensor& start = arg(ctx, in, 0);
  const Tensor& limit = arg(ctx, in, 1);
  const Tensor& delta = arg(ctx, in, 2);
  return {dispatch(start.type(), [&](auto zero) -> Tensor {
    using T = decltype(zero);
    // if constexpr keeps the arithmetic below from being instantiated for bool.
    if constexpr (std::is_same_v<T, bool>) {
      fail(ctx, "needs numeric inputs");
    } else {
      const T s = start.data<T>()[0], l = limit.data<T>()[0], d = delta.data<T>()[0];
      if (d == T(0)) fail(ctx, "delta 0");
      // Rounded up because the limit is exclusive: 1 to 10 by 4 gives ceil(2.25) = 3 values, 1, 5
      // and 9; 5 to 0 by -2 gives 5, 3 and 1.
      const double count = std::ceil((static_cast<double>(l) - static_cast<double>(s)) / static_cast<double>(d));
      // A limit on the wrong side of the start gives a negative count and so an empty tensor. The
      // argument order matters: std::max returns its first argument when the comparison is false,
      // so a NaN count becomes 0 before the cast.
      const auto n = static_cast<std::int64_t>(std::max(0.0, count));
      if (n > (std::int64_t{1} << 32)) fail(ctx, "range too long");
      Tensor out = Tensor::uninitialized(start.type(), {n});
      T* o = out.data<T>();
      // Multiplies afresh for each element instead of adding delta repeatedly, so rounding errors
      // do not accumulate along a float range.
      for (std::int64_t i = 0; i < n; ++i) o[i] = static_cast<T>(s + static_cast<T>(i) * d);
      return out;
    }
  })};
}

}  // namespace

// The text before the colon is the operator's domain, empty for the default set. An operator needs
// its entry here as well as its function: Plan::Builder::check_graph refuses a model when
// find_kernel has nothing for one of its nodes.
void register_shape(Registry& r) {
  r[":Shape"] = op_shape;
  r[":Size"] = op_size;
  r[":Reshape"] = op_reshape;
  r[":Flatten"] = op_flatten;
  r[":Unsqueeze"] = op_unsqueeze;
  r[":Squeeze"] = op_squeeze;
  r[":Transpose"] = op_transpose;
  r[":Concat"] = op_concat;
  r[":Slice"] = op_slice;
  r[":Split"] = op_split;
  r[":Gather"] = op_gather;
  r[":Expand"] = op_expand;
  r[":Tile"] = op_tile;
  r[":Constant"] = op_constant;
  r[":ConstantOfShape"] = op_constant_of_shape;
  r[":Range"] = op_range;
}

}  // namespace ploven::local::onnx::ops
