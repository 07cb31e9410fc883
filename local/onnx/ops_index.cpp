// Operators that address elements by their coordinates: Trilu (a triangle of the last two axes), CumSum
// (running sums along one axis), ScatterND (writes slices at listed coordinates) and Einsum (products
// summed over the labels an equation names).

#include <array>
#include <limits>

#include "local/onnx/ops_common.h"

namespace ploven::local::onnx::ops {
namespace {

/// A tensor input that holds one integer (a scalar or a one-element vector).
std::int64_t single_int(const OpContext& ctx, const Tensor& t, const char* what) {
  // The size test lets [0] below be read, and the rank test refuses a shape such as [1, 1] even
  // though it holds a single value.
  if (t.rank() > 1 || t.size() != 1) fail(ctx, std::string(what) + " must be a single value, got " + t.describe());
  if (t.type() != DType::Int32 && t.type() != DType::Int64) {
    fail(ctx, std::string(what) + " must be i32 or i64, got " + dtype_name(t.type()));
  }
  return t.as_int64()[0];
}

// ---- Trilu ----

std::vector<Tensor> op_trilu(const OpContext& ctx, Inputs in) {
  const Tensor& x = arg(ctx, in, 0);
  if (x.rank() < 2) fail(ctx, "needs an input of rank 2 or more, got " + x.describe());
  const std::int64_t upper = ctx.node.int_or("upper", 1);
  if (upper != 0 && upper != 1) fail(ctx, "upper must be 0 or 1, got " + std::to_string(upper));
  // Without the second input k is 0, so the main diagonal is kept by both the upper and the lower
  // form.
  const Tensor* k_input = optional_arg(in, 1);
  const std::int64_t k = k_input == nullptr ? 0 : single_int(ctx, *k_input, "k");
  const std::int64_t rows = x.shape()[x.rank() - 2], cols = x.shape()[x.rank() - 1];
  Tensor out = x;
  // An empty tensor has to leave here: with zero rows or columns, matrix is 0 and the loop bound
  // below would divide by it.
  if (out.size() == 0) return {out};
  // The work is done on raw bytes with the element size, so one loop serves all element types
  // without a dispatch.
  const std::size_t size = dtype_size(x.type());
  const auto matrix = static_cast<std::size_t>(rows * cols);
  std::byte* o = out.raw();
  // Element (i, j) stays when j - i >= k (upper) or j - i <= k (lower); the others become zero.
  for (std::size_t m = 0; m < out.size() / matrix; ++m) {
    for (std::int64_t i = 0; i < rows; ++i) {
      // The row starts at matrix m, then row i within it, counted in elements and scaled to bytes
      // only at the end.
      std::byte* row = o + (m * matrix + static_cast<std::size_t>(i * cols)) * size;
      for (std::int64_t j = 0; j < cols; ++j) {
        // j - i cannot overflow (both below 2^62); k may be anything.
        const std::int64_t d = j - i;
        // For a 3 x 3 matrix with upper = 1 and k = 1, row 0 keeps columns 1 and 2, row 1 keeps
        // column 2 and row 2 is cleared whole. With upper = 0 and k = 0, row 0 keeps just column 0
        // and row 2 keeps all three.
        const bool keep = upper != 0 ? d >= k : d <= k;
        // Only the elements outside the triangle are written; out began as x, so the kept ones
        // already hold their values.
        if (!keep) std::memset(row + static_cast<std::size_t>(j) * size, 0, size);
      }
    }
  }
  return {out};
}

// ---- CumSum ----

std::vector<Tensor> op_cumsum(const OpContext& ctx, Inputs in) {
  const Tensor& x = arg(ctx, in, 0);
  if (x.rank() == 0) fail(ctx, "needs an input of rank 1 or more");
  const std::size_t axis = normalize_axis(ctx, single_int(ctx, arg(ctx, in, 1), "axis"), x.rank());
  const std::int64_t exclusive = ctx.node.int_or("exclusive", 0);
  const std::int64_t reverse = ctx.node.int_or("reverse", 0);
  if (exclusive != 0 && exclusive != 1) fail(ctx, "exclusive must be 0 or 1, got " + std::to_string(exclusive));
  if (reverse != 0 && reverse != 1) fail(ctx, "reverse must be 0 or 1, got " + std::to_string(reverse));
  // The shape is folded to [outer, len, inner] around the axis, so one index formula serves every
  // rank. For shape [2, 3, 4] and axis 1 that is outer 2, len 3, inner 4.
  std::size_t outer = 1, inner = 1;
  for (std::size_t d = 0; d < axis; ++d) outer *= static_cast<std::size_t>(x.shape()[d]);
  for (std::size_t d = axis + 1; d < x.rank(); ++d) inner *= static_cast<std::size_t>(x.shape()[d]);
  const auto len = static_cast<std::size_t>(x.shape()[axis]);
  Tensor out = Tensor::uninitialized(x.type(), x.shape());
  dispatch(x.type(), [&](auto zero) {
    using T = decltype(zero);
    // The bool case is cut at compile time, so the sums below are not instantiated for bool and
    // the node fails instead.
    if constexpr (std::is_same_v<T, bool>) {
      fail(ctx, "needs a numeric input, got bool");
    } else {
      const T* a = x.data<T>();
      T* o = out.data<T>();
      for (std::size_t p = 0; p < outer; ++p) {
        for (std::size_t q = 0; q < inner; ++q) {
          // Each line along the axis starts its own sum; carrying it over would mix neighbouring
          // lines.
          T sum = 0;
          for (std::size_t step = 0; step < len; ++step) {
            // Reverse changes just the order of the visit; each result is still stored at the
            // position it belongs to. In [2, 3, 4] with axis 1, p = 1, k = 2, q = 3 gives (1 * 3 +
            // 2) * 4 + 3 = 23, the last element.
            const std::size_t k = reverse != 0 ? len - 1 - step : step;
            const std::size_t at = (p * len + k) * inner + q;
            // Exclusive stores the sum before adding the element. [1, 2, 3] gives [1, 3, 6]
            // plainly, [0, 1, 3] exclusive, [6, 5, 3] reversed and [5, 3, 0] with both.
            if (exclusive != 0) {
              o[at] = sum;
              sum = static_cast<T>(sum + a[at]);
            } else {
              sum = static_cast<T>(sum + a[at]);
              o[at] = sum;
            }
          }
        }
      }
    }
    return 0;
  });
  return {out};
}

// ---- ScatterND ----

enum class ScatterReduction { None, Add, Mul, Max, Min };

// An absent attribute means plain overwriting, the same as "none"; an unknown name fails the node
// before any output is made.
ScatterReduction scatter_reduction(const OpContext& ctx) {
  const Attribute* a = ctx.node.attribute("reduction", Attribute::Kind::String);
  if (a == nullptr || a->s == "none") return ScatterReduction::None;
  if (a->s == "add") return ScatterReduction::Add;
  if (a->s == "mul") return ScatterReduction::Mul;
  if (a->s == "max") return ScatterReduction::Max;
  if (a->s == "min") return ScatterReduction::Min;
  fail(ctx, "unknown reduction \"" + a->s + "\" (none, add, mul, max or min)");
}

// The offset in data of the slice each row of `indices` names. Every offset is found before anything is
// written, so that a bad index leaves nothing half written.
std::vector<std::size_t> scatter_offsets(const OpContext& ctx, const Tensor& data, const Tensor& indices,
                                         const std::vector<std::size_t>& strides, std::size_t depth) {
  // The row count comes from the leading dimensions and not from indices.size() / depth, because
  // depth may be 0.
  const std::size_t count = element_count(Shape(indices.shape().begin(), indices.shape().end() - 1));
  const std::int64_t* idx = indices.data<std::int64_t>();
  std::vector<std::size_t> offsets(count);
  for (std::size_t u = 0; u < count; ++u) {
    std::size_t offset = 0;
    for (std::size_t d = 0; d < depth; ++d) {
      std::int64_t i = idx[u * depth + d];
      const std::int64_t dim = data.shape()[d];
      // A negative index counts from the end of its axis: -2 on an axis of size 5 becomes 3. It is
      // shifted once, so -6 on that axis is still negative and is refused. The message reads idx
      // again to show the index as it was given.
      if (i < 0) i += dim;
      if (i < 0 || i >= dim) {
        fail(ctx, "index " + std::to_string(idx[u * depth + d]) + " out of range for axis " + std::to_string(d) +
                      " of size " + std::to_string(dim));
      }
      // For data of shape [4, 5, 6] the strides are 30, 6 and 1, so the row (1, -2) gives 1 * 30 +
      // 3 * 6 = 48.
      offset += static_cast<std::size_t>(i) * strides[d];
    }
    offsets[u] = offset;
  }
  return offsets;
}

// One slice of updates into its place in the output, by the node's reduction (for booleans: add and max
// are "or", mul and min "and").
template <class T>
void scatter_slice(T* dst, const T* from, std::size_t slice, ScatterReduction reduction) {
  for (std::size_t j = 0; j < slice; ++j) {
    if constexpr (std::is_same_v<T, bool>) {
      // What is left after None, Add and Max is Mul or Min; a new reduction would fall into the
      // "and" branch unless it is given its own test here.
      if (reduction == ScatterReduction::None) {
        dst[j] = from[j];
      } else if (reduction == ScatterReduction::Add || reduction == ScatterReduction::Max) {
        dst[j] = dst[j] || from[j];
      } else {
        dst[j] = dst[j] && from[j];
      }
    } else {
      switch (reduction) {
        case ScatterReduction::None:
          dst[j] = from[j];
          break;
        case ScatterReduction::Add:
          // Narrow integers are widened by the arithmetic, and the cast brings the result back to
          // T.
          dst[j] = static_cast<T>(dst[j] + from[j]);
          break;
        case ScatterReduction::Mul:
          dst[j] = static_cast<T>(dst[j] * from[j]);
          break;
        case ScatterReduction::Max:
          dst[j] = std::max(dst[j], from[j]);
          break;
        case ScatterReduction::Min:
          dst[j] = std::min(dst[j], from[j]);
          break;
      }
    }
  }
}

// Checks the three inputs, turns the index rows into offsets, then applies the slices one after
// another in row order. That order matters for repeated rows: without a reduction the last one
// wins, and with one they all accumulate.
std::vector<Tensor> op_scatter_nd(const OpContext& ctx, Inputs in) {
  const Tensor& data = arg(ctx, in, 0);
  const Tensor& indices = arg(ctx, in, 1);
  const Tensor& updates = arg(ctx, in, 2);
  const ScatterReduction reduction = scatter_reduction(ctx);
  // scatter_offsets reads the indices as 64-bit integers directly, so no other type may get
  // through.
  if (indices.type() != DType::Int64) fail(ctx, "indices must be i64, got " + dtype_name(indices.type()));
  // Both tensors are read below through the one T that data's type selects.
  if (updates.type() != data.type()) {
    fail(ctx, "updates are " + dtype_name(updates.type()) + " but data is " + dtype_name(data.type()));
  }
  if (data.rank() == 0) fail(ctx, "data must have rank 1 or more");
  if (indices.rank() == 0) fail(ctx, "indices must have rank 1 or more");
  // The last dimension of indices says how many leading axes each row addresses; the remaining
  // axes of data form the slice.
  const auto depth = static_cast<std::size_t>(indices.shape().back());
  if (depth > data.rank()) {
    fail(ctx, "indices address " + std::to_string(depth) + " axes of data of rank " + std::to_string(data.rank()));
  }
  // updates: indices.shape[:-1] + data.shape[depth:]
  Shape expected(indices.shape().begin(), indices.shape().end() - 1);
  // For data [4, 5, 6] and indices [3, 2], depth is 2 and updates must be [3, 6]: three slices of
  // six elements. This match is what keeps src + u * slice inside updates in the loop below.
  expected.insert(expected.end(), data.shape().begin() + static_cast<std::ptrdiff_t>(depth), data.shape().end());
  if (updates.shape() != expected) {
    fail(ctx, "updates have shape " + shape_text(updates.shape()) + ", expected " + shape_text(expected));
  }
  const std::vector<std::size_t> strides = strides_of(data.shape());
  // Each row of indices names one slice of data.shape[depth:] elements.
  const std::size_t slice = depth == 0 ? data.size() : strides[depth - 1];
  const std::vector<std::size_t> offsets = scatter_offsets(ctx, data, indices, strides, depth);
  // Elements that no row addresses keep their value from data, and the reductions combine with
  // those values.
  Tensor out = data;
  dispatch(data.type(), [&](auto zero) {
    using T = decltype(zero);
    const T* src = updates.data<T>();
    T* o = out.data<T>();
    for (std::size_t u = 0; u < offsets.size(); ++u) scatter_slice(o + offsets[u], src + u * slice, slice, reduction);
    return 0;
  });
  return {out};
}

// ---- Einsum ----

/// Labels: the 52 letters, then one per axis that an ellipsis stands for.
constexpr int kLetterLabels = 52;

// The result, 0 to 51, indexes the per-label vectors directly, so it must stay below
// kLetterLabels; -1 tells the caller that the character is no letter.
int letter_label(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return 26 + (c - 'A');
  return -1;
}

// A marker inside a term and never an index; it differs from the -1 of letter_label, and every
// loop over a term's letters must test for it first.
constexpr int kEllipsis = -2;

// One operand's term, or the output's, as parsed: "ab...c" becomes the letters 0, 1, kEllipsis, 2
// with the flag set. The marker takes one entry, so the count of named axes is one less than the
// size when the flag is set.
struct EinsumTerm {
  std::vector<int> letters;  // labels in order; kEllipsis where the ellipsis stands
  bool ellipsis = false;
};

// Spaces are skipped, and an empty text gives a term with no labels, which fits a scalar.
EinsumTerm parse_term(const OpContext& ctx, const std::string& text) {
  EinsumTerm term;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ') continue;
    if (c == '.') {
      // compare stops at the end of the text, so a trailing ".." does not match and fails. A
      // second ellipsis is refused as well, so the ellipsis labels enter a term at most once.
      if (term.ellipsis || text.compare(i, 3, "...") != 0) fail(ctx, "malformed ellipsis in the equation");
      term.ellipsis = true;
      term.letters.push_back(kEllipsis);
      // Two characters are skipped here and the third by the loop's own increment.
      i += 2;
      continue;
    }
    const int label = letter_label(c);
    if (label < 0) fail(ctx, std::string("the equation holds '") + c + "', which is not a letter");
    term.letters.push_back(label);
  }
  return term;
}

/// The labels of each axis of a term's operand of rank `rank`, with the ellipsis axes right-aligned on
/// the labels kLetterLabels + (ellipsis_rank - e) ... kLetterLabels + ellipsis_rank - 1.
std::vector<int> axis_labels(const OpContext& ctx, const EinsumTerm& term, std::size_t rank, std::size_t ellipsis_rank,
                             std::size_t which) {
  const std::size_t named = term.letters.size() - (term.ellipsis ? 1 : 0);
  // With an ellipsis the rank may exceed the named axes or equal them, in which case the ellipsis
  // stands for nothing; without one the two must agree. The subtraction below relies on this,
  // being unsigned.
  if (term.ellipsis ? rank < named : rank != named) {
    fail(ctx, "input " + std::to_string(which) + " has rank " + std::to_string(rank) + " but its term names " +
                  std::to_string(named) + " axes");
  }
  const std::size_t e = rank - named;
  std::vector<int> labels;
  for (int l : term.letters) {
    if (l != kEllipsis) {
      labels.push_back(l);
      continue;
    }
    // If the widest ellipsis covers 2 axes and this one covers 1, its axis gets label 53, not 52:
    // it lines up with the last axis of the wider one, as in numpy broadcasting.
    for (std::size_t i = 0; i < e; ++i) labels.push_back(kLetterLabels + static_cast<int>(ellipsis_rank - e + i));
  }
  return labels;
}

// Splits at every comma and keeps empty pieces, so an empty left side is one term without labels
// and "i," is two terms.
std::vector<EinsumTerm> einsum_terms(const OpContext& ctx, const std::string& lhs) {
  std::vector<EinsumTerm> terms;
  for (std::size_t start = 0;;) {
    const std::size_t comma = lhs.find(',', start);
    terms.push_back(parse_term(ctx, lhs.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) return terms;
    start = comma + 1;
  }
}

// What the terms say of their operands: each label's size and how often it appears, and each operand's
// label per axis. Letters come first, then the labels an ellipsis stands for.
struct EinsumLabels {
  std::size_t ellipsis_rank = 0;
  int count = 0;
  std::vector<std::int64_t> sizes;
  std::vector<int> occurrences;
  std::vector<std::vector<int>> of_input;
};

// Works in two passes, because the widest ellipsis among all operands must be known before any
// ellipsis axis can be given its label.
EinsumLabels einsum_labels(const OpContext& ctx, const std::vector<EinsumTerm>& terms, Inputs in, DType type) {
  EinsumLabels labels;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const Tensor& x = arg(ctx, in, t);
    if (x.type() != type) fail(ctx, "inputs differ in type");
    // The labels an ellipsis stands for (a rank too small for the term is refused below).
    const std::size_t named = terms[t].letters.size() - (terms[t].ellipsis ? 1 : 0);
    // The rank test also keeps the unsigned subtraction from wrapping round.
    if (terms[t].ellipsis && x.rank() > named) labels.ellipsis_rank = std::max(labels.ellipsis_rank, x.rank() - named);
  }
  // The size of every label; an ellipsis axis of size 1 broadcasts.
  labels.count = kLetterLabels + static_cast<int>(labels.ellipsis_rank);
  // -1 marks a label that no operand has used yet; a real size may be 0.
  labels.sizes.assign(static_cast<std::size_t>(labels.count), -1);
  labels.occurrences.assign(static_cast<std::size_t>(labels.count), 0);
  labels.of_input.resize(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const Tensor& x = *in[t];
    std::vector<int>& axes = labels.of_input[t];
    axes = axis_labels(ctx, terms[t], x.rank(), labels.ellipsis_rank, t);
    for (std::size_t d = 0; d < x.rank(); ++d) {
      const auto l = static_cast<std::size_t>(axes[d]);
      // Counts axes, not operands: "ii" counts i twice, so the implicit form leaves it out of the
      // output and yields the trace.
      ++labels.occurrences[l];
      const std::int64_t dim = x.shape()[d];
      std::int64_t& size = labels.sizes[l];
      // The first sight of a label sets its size, and an ellipsis label of size 1 gives way to a
      // later one. Sizes 1 then 4, or 4 then 1, both settle on 4, while 2 and 3 fail. A letter
      // never broadcasts: j of size 3 in one input and 1 in another is an error.
      if (size < 0 || (axes[d] >= kLetterLabels && size == 1)) {
        size = dim;
      } else if (dim != size && !(axes[d] >= kLetterLabels && dim == 1)) {
        fail(ctx, "a label has sizes " + std::to_string(size) + " and " + std::to_string(dim));
      }
    }
  }
  return labels;
}

// The output's labels: as written after "->", or (implicit form) the ellipsis then the letters seen once,
// sorted.
std::vector<int> einsum_output_labels(const OpContext& ctx, const std::string& equation, std::size_t arrow,
                                      const EinsumLabels& labels) {
  std::vector<int> out_labels;
  const auto ellipsis = [&] {
    for (std::size_t i = 0; i < labels.ellipsis_rank; ++i) out_labels.push_back(kLetterLabels + static_cast<int>(i));
  };
  if (arrow == std::string::npos) {
    ellipsis();
    for (int l = 0; l < kLetterLabels; ++l) {
      // In "ij,jk" j occurs twice and is summed, while i and k occur once and form the output, a
      // matrix product.
      if (labels.occurrences[static_cast<std::size_t>(l)] == 1) out_labels.push_back(l);
    }
    return out_labels;
  }
  const EinsumTerm out_term = parse_term(ctx, equation.substr(arrow + 2));
  std::vector<bool> seen(static_cast<std::size_t>(labels.count), false);
  for (int l : out_term.letters) {
    if (l == kEllipsis) {
      ellipsis();
      continue;
    }
    // Such a label still has size -1, which must not reach the output's shape.
    if (labels.occurrences[static_cast<std::size_t>(l)] == 0) fail(ctx, "the output names a label no input has");
    if (seen[static_cast<std::size_t>(l)]) fail(ctx, "the output repeats a label");
    seen[static_cast<std::size_t>(l)] = true;
    out_labels.push_back(l);
  }
  return out_labels;
}

// The contraction to run: the output's labels and shape, the labels summed over and their sizes, and each
// operand's stride per label (summed over repeated labels: a diagonal; 0 where it broadcasts).
struct EinsumContraction {
  std::vector<int> out_labels;
  Shape out_shape;
  std::vector<int> summed;
  std::vector<std::size_t> summed_sizes;
  std::size_t summed_total = 1;
  std::vector<std::vector<std::size_t>> stride;
};

// Turns labels into plain strides, so that einsum_sum needs neither the equation nor the operands'
// shapes. A label an operand lacks keeps stride 0 there, and moving along it leaves that operand
// in place.
EinsumContraction einsum_contraction(const EinsumLabels& labels, std::vector<int> out_labels, Inputs in) {
  EinsumContraction c;
  c.out_labels = std::move(out_labels);
  std::vector<bool> in_output(static_cast<std::size_t>(labels.count), false);
  for (int l : c.out_labels) in_output[static_cast<std::size_t>(l)] = true;
  for (int l = 0; l < labels.count; ++l) {
    // Unused letters have to be skipped, as their size is -1. An ellipsis that the written output
    // leaves out is summed over like any other label.
    if (labels.occurrences[static_cast<std::size_t>(l)] > 0 && !in_output[static_cast<std::size_t>(l)]) {
      c.summed.push_back(l);
    }
  }
  for (int l : c.out_labels) c.out_shape.push_back(labels.sizes[static_cast<std::size_t>(l)]);
  c.stride.assign(in.size(), std::vector<std::size_t>(static_cast<std::size_t>(labels.count), 0));
  for (std::size_t t = 0; t < in.size(); ++t) {
    const std::vector<std::size_t> own = strides_of(in[t]->shape());
    for (std::size_t d = 0; d < in[t]->rank(); ++d) {
      const auto l = static_cast<std::size_t>(labels.of_input[t][d]);
      // Adding rather than assigning makes the diagonal: "ii" on a 3 x 3 matrix gets 3 + 1 = 4 for
      // i, which visits elements 0, 4 and 8. An axis of size 1 under a larger label adds nothing,
      // so its one element is reused.
      if (in[t]->shape()[d] != 1 || labels.sizes[l] == 1) c.stride[t][l] += own[d];
    }
  }
  for (int l : c.summed) {
    c.summed_sizes.push_back(static_cast<std::size_t>(labels.sizes[static_cast<std::size_t>(l)]));
    // With nothing to sum the total stays 1, one product per output element; a summed label of
    // size 0 makes it 0, and the output elements are then zero.
    c.summed_total *= c.summed_sizes.back();
  }
  return c;
}

// Each output element: the sum over the summed labels of the operands' product, accumulated in Acc.
template <class T, class Acc>
void einsum_sum(const EinsumContraction& c, Inputs in, Tensor& out) {
  const std::size_t terms = in.size();
  std::vector<const T*> data;
  for (std::size_t t = 0; t < terms; ++t) data.push_back(in[t]->data<T>());
  T* o = out.data<T>();
  std::vector<std::size_t> sum_index(c.summed.size(), 0);
  std::vector<std::size_t> base(terms, 0);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The operands' offsets for this output element.
    std::size_t rest = i;
    std::fill(base.begin(), base.end(), 0);
    // Splits i into coordinates, last axis first. For shape [2, 3], i = 4 gives 4 % 3 = 1, then 4
    // / 3 = 1, so the element (1, 1). No dimension can be 0 here, since the outer loop would then
    // not run.
    for (std::size_t d = c.out_labels.size(); d-- > 0;) {
      const auto dim = static_cast<std::size_t>(c.out_shape[d]);
      const std::size_t at = rest % dim;
      rest /= dim;
      for (std::size_t t = 0; t < terms; ++t) base[t] += at * c.stride[t][static_cast<std::size_t>(c.out_labels[d])];
    }
    Acc acc = 0;
    std::fill(sum_index.begin(), sum_index.end(), 0);
    std::vector<std::size_t> offset = base;
    for (std::size_t s = 0; s < c.summed_total; ++s) {
      Acc product = 1;
      for (std::size_t t = 0; t < terms; ++t) product *= static_cast<Acc>(data[t][offset[t]]);
      acc += product;
      // advance the summed labels' odometer
      for (std::size_t d = c.summed.size(); d-- > 0;) {
        const auto l = static_cast<std::size_t>(c.summed[d]);
        ++sum_index[d];
        for (std::size_t t = 0; t < terms; ++t) offset[t] += c.stride[t][l];
        // The last summed label moves fastest. If it has not reached its size, the other labels
        // stay put; otherwise its whole run is taken back from every offset and the next label to
        // the left advances.
        if (sum_index[d] < c.summed_sizes[d]) break;
        for (std::size_t t = 0; t < terms; ++t) offset[t] -= c.stride[t][l] * c.summed_sizes[d];
        sum_index[d] = 0;
      }
    }
    // Op_einsum picks double or a 64-bit integer for Acc, so f32 and i32 results are narrowed
    // once, here, and not at every step.
    o[i] = static_cast<T>(acc);
  }
}

std::vector<Tensor> op_einsum(const OpContext& ctx, Inputs in) {
  const Attribute* eq = ctx.node.attribute("equation", Attribute::Kind::String);
  if (eq == nullptr) fail(ctx, "needs an equation");
  if (in.empty()) fail(ctx, "needs at least one input");
  const std::string& equation = eq->s;
  const std::size_t arrow = equation.find("->");
  // Without an arrow, find returns npos and substr takes the entire equation as the input terms.
  const std::vector<EinsumTerm> terms = einsum_terms(ctx, equation.substr(0, arrow));
  // Must come before einsum_labels, which looks up the inputs by term number.
  if (terms.size() != in.size()) {
    fail(ctx,
         "the equation has " + std::to_string(terms.size()) + " terms for " + std::to_string(in.size()) + " inputs");
  }
  const DType type = arg(ctx, in, 0).type();
  const EinsumLabels labels = einsum_labels(ctx, terms, in, type);
  const EinsumContraction contraction =
      einsum_contraction(labels, einsum_output_labels(ctx, equation, arrow, labels), in);
  Tensor out = Tensor::uninitialized(type, contraction.out_shape);
  dispatch(type, [&](auto zero) {
    using T = decltype(zero);
    // The excluded types end in the error at run time, and einsum_sum is not instantiated for
    // them.
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t>) {
      fail(ctx, "needs f32, f64, i32 or i64 inputs, got " + dtype_name(type));
    } else {
      einsum_sum<T, std::conditional_t<std::is_floating_point_v<T>, double, std::int64_t>>(contraction, in, out);
    }
    return 0;
  });
  return {out};
}

}  // namespace

// The kernels above have internal linkage, so a new operator in this group stays unreachable by
// name until it is entered here.
void register_index(Registry& r) {
  r[":Trilu"] = op_trilu;
  r[":CumSum"] = op_cumsum;
  r[":ScatterND"] = op_scatter_nd;
  r[":Einsum"] = op_einsum;
}

}  // namespace ploven::local::onnx::ops
