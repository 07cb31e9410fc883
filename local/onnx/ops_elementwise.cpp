// Element-wise operators (unary, binary with broadcasting, comparisons, logic, Where, Cast, Clip), the
// reductions, Softmax and the normalisations.

#include <cmath>
#include <cstring>
#include <limits>

#include "local/onnx/ops_common.h"
#include "local/onnx/ops_math.h"

namespace ploven::local::onnx::ops {

// Each in the widest vectors the processor has.
__attribute__((target_clones("avx512f", "avx2", "default"))) void exp_span(const float* a, float* o, std::size_t n,
                                                                            float shift) {
  // Softmax passes the row's maximum as shift, so the largest exponent is 0 and the exponentials
  // stay in (0, 1] for finite input; op_exp passes 0. Element i is read before it is written, so o
  // may be a.
  for (std::size_t i = 0; i < n; ++i) o[i] = exp_f32(a[i] - shift);
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void erf_span(const float* a, float* o, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) o[i] = erf_f32(a[i]);
}

namespace {
__attribute__((target_clones("avx512f", "avx2", "default"))) void gelu_loop(const float* a, float* o, std::size_t n) {
  // The exact GELU, x times the normal distribution function at x, written with erf: the factor
  // 0.7071... is 1/sqrt(2).
  for (std::size_t i = 0; i < n; ++i) o[i] = 0.5F * a[i] * (1.0F + erf_f32(a[i] * 0.70710678118654752F));
}
}  // namespace

// The loop's vector body and its remainder round some values differently (by an ulp), so the last
// elements go through the body too, in a padded vector: a value does not depend on where a range ends.
void gelu_span(const float* a, float* o, std::size_t n) {
  constexpr std::size_t kVector = 16;  // a whole number of vectors in every clone
  // The largest multiple of 16 within n: for n = 37 it is 32, and the last 5 elements take the
  // padded path. For n = 0 both are 0 and the function returns below.
  const std::size_t whole = n / kVector * kVector;
  gelu_loop(a, o, whole);
  if (whole == n) return;
  // The zeros fill the lanes after the real elements; their results are computed too and dropped
  // by the last copy, which takes only n - whole values.
  alignas(64) float tail[kVector] = {};
  // The first call wrote only o[0, whole), so these inputs are still intact when o is a.
  std::memcpy(tail, a + whole, (n - whole) * sizeof(float));
  gelu_loop(tail, tail, kVector);
  std::memcpy(o + whole, tail, (n - whole) * sizeof(float));
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void tanh_span(const float* a, float* o, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) o[i] = tanh_f32(a[i]);
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void gelu_tanh_span(const float* a, float* o,
                                                                                 std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) o[i] = gelu_tanh_f32(a[i]);
}

namespace {

// Lets a kernel leave its loop out of the instantiations for integer and bool elements: dispatch
// takes a generic lambda, whose body has to compile for those types as well.
template <class T>
constexpr bool is_float = std::is_floating_point_v<T>;

/// The fewest elements of a range of an element-wise loop (a few microseconds of work): a loop of
/// fewer stays on one thread.
constexpr std::size_t kElementGrain = 1U << 13;

// ---- unary ----

// The unary kernels write over their input when it dies at their node (elementwise_output).

template <class Fn>
Tensor unary_float(const OpContext& ctx, Inputs in, Fn fn) {
  const Tensor& x = arg(ctx, in, 0);
  if (x.type() != DType::Float && x.type() != DType::Double) {
    fail(ctx, "needs a floating-point input, got " + dtype_name(x.type()));
  }
  // Taken only after the type check, because from here on the output may be the input's own
  // buffer.
  const ElementwiseOutput out = elementwise_output(ctx, in, {0}, x.type(), x.shape());
  dispatch(x.type(), [&](auto zero) {
    using T = decltype(zero);
    if constexpr (is_float<T>) {
      const T* a = x.data<T>();
      T* o = out.data<T>();
      ctx.pool.parallel_for(x.size(), kElementGrain, [&](std::size_t begin, std::size_t end) {
        // The cast brings back to T what fn computed in a wider type: the GELU fallbacks have
        // double constants, so an f32 element is worked out in double and rounded once here.
        for (std::size_t i = begin; i < end; ++i) o[i] = static_cast<T>(fn(a[i]));
      });
    }
    return 0;
  });
  return out.tensor;
}

// The counterpart of unary_float for integers as well as floats. It runs on the calling thread.
// With C++ promotion, fn may return int for a narrower T, and the cast stores it back in the
// tensor's own type.
template <class Fn>
Tensor unary_numeric(const OpContext& ctx, Inputs in, Fn fn) {
  const Tensor& x = arg(ctx, in, 0);
  if (x.type() == DType::Bool) fail(ctx, "needs a numeric input");
  const ElementwiseOutput out = elementwise_output(ctx, in, {0}, x.type(), x.shape());
  dispatch(x.type(), [&](auto zero) {
    using T = decltype(zero);
    if constexpr (!std::is_same_v<T, bool>) {
      const T* a = x.data<T>();
      T* o = out.data<T>();
      for (std::size_t i = 0; i < x.size(); ++i) o[i] = static_cast<T>(fn(a[i]));
    }
    return 0;
  });
  return out.tensor;
}

// EXPR is written in terms of v, one element, and is instantiated for float and for double. Each
// use defines a complete kernel with the signature the registry holds.
#define PLOVEN_UNARY_FLOAT(NAME, EXPR)                                \
  std::vector<Tensor> NAME(const OpContext& ctx, Inputs in) {         \
    return {unary_float(ctx, in, [](auto v) { return EXPR; })};       \
  }
// As above, but EXPR must also compile for the integer types, since unary_numeric calls it for
// every type except bool.
#define PLOVEN_UNARY_NUMERIC(NAME, EXPR)                              \
  std::vector<Tensor> NAME(const OpContext& ctx, Inputs in) {         \
    return {unary_numeric(ctx, in, [](auto v) { return EXPR; })};     \
  }

/// `span(a, o, n)` over an f32 input, in parallel; empty when the input is not f32 or the graph keeps
/// the C library's functions.
template <class Span>
std::vector<Tensor> vector_unary(const OpContext& ctx, Inputs in, Span span) {
  const Tensor& x = arg(ctx, in, 0);
  // The empty result tells the caller to use its scalar version. It has to be returned before an
  // output is chosen, so that the input is untouched when the caller starts again.
  if (x.type() != DType::Float || ctx.separate_rounding) return {};
  const ElementwiseOutput out = elementwise_output(ctx, in, {0}, DType::Float, x.shape());
  const float* a = x.data<float>();
  float* o = out.data<float>();
  ctx.pool.parallel_for(x.size(), kElementGrain, [&](std::size_t begin, std::size_t end) {
    // Each thread gets its own part of the input and the same part of the output, so span must
    // compute an element from that element alone.
    span(a + begin, o + begin, end - begin);
  });
  return {out.tensor};
}

// The pattern of the kernels with a vector form: try the span first, and fall back on the C
// library for f64 or where separate_rounding asks for it. Other types also reach the fallback, and
// unary_float rejects them.
std::vector<Tensor> op_erf(const OpContext& ctx, Inputs in) {
  std::vector<Tensor> out = vector_unary(ctx, in, erf_span);
  if (!out.empty()) return out;
  return {unary_float(ctx, in, [](auto v) { return std::erf(v); })};
}

std::vector<Tensor> op_exp(const OpContext& ctx, Inputs in) {
  std::vector<Tensor> out =
      vector_unary(ctx, in, [](const float* a, float* o, std::size_t n) { exp_span(a, o, n, 0.0F); });
  if (!out.empty()) return out;
  return {unary_float(ctx, in, [](auto v) { return std::exp(v); })};
}

std::vector<Tensor> op_tanh(const OpContext& ctx, Inputs in) {
  std::vector<Tensor> out = vector_unary(ctx, in, tanh_span);
  if (!out.empty()) return out;
  return {unary_float(ctx, in, [](auto v) { return std::tanh(v); })};
}

// The integer literals in these expressions convert to the type of v, so an f32 input is computed
// in f32 and an f64 input in f64.
PLOVEN_UNARY_FLOAT(op_cos, std::cos(v))
PLOVEN_UNARY_FLOAT(op_sin, std::sin(v))
PLOVEN_UNARY_FLOAT(op_sqrt, std::sqrt(v))
PLOVEN_UNARY_FLOAT(op_log, std::log(v))
PLOVEN_UNARY_FLOAT(op_sigmoid, 1 / (1 + std::exp(-v)))
PLOVEN_UNARY_FLOAT(op_reciprocal, 1 / v)
PLOVEN_UNARY_FLOAT(op_floor, std::floor(v))
PLOVEN_UNARY_FLOAT(op_ceil, std::ceil(v))
PLOVEN_UNARY_FLOAT(op_softplus, std::log(std::exp(v) + 1))
PLOVEN_UNARY_NUMERIC(op_neg, -v)
PLOVEN_UNARY_NUMERIC(op_abs, v < 0 ? -v : v)
PLOVEN_UNARY_NUMERIC(op_relu, v < 0 ? 0 : v)

std::vector<Tensor> op_gelu(const OpContext& ctx, Inputs in) {
  // The tanh approximation is used only when the attribute is present and says so; an absent
  // attribute or another text gives the erf form.
  const bool tanh_form = [&] {
    const Attribute* a = ctx.node.attribute("approximate", Attribute::Kind::String);
    return a != nullptr && a->s == "tanh";
  }();
  if (tanh_form) {
    std::vector<Tensor> out = vector_unary(ctx, in, gelu_tanh_span);
    if (!out.empty()) return out;
    // The double constants make this run in double even for f32 elements; unary_float narrows the
    // result.
    return {unary_float(ctx, in, [](auto v) {
      return 0.5 * v * (1 + std::tanh(0.7978845608028654 * (v + 0.044715 * v * v * v)));
    })};
  }
  std::vector<Tensor> out = vector_unary(ctx, in, gelu_span);
  if (!out.empty()) return out;
  return {unary_float(ctx, in, [](auto v) { return 0.5 * v * (1 + std::erf(v * 0.7071067811865476)); })};
}

std::vector<Tensor> op_leaky_relu(const OpContext& ctx, Inputs in) {
  const float alpha = ctx.node.float_or("alpha", 0.01F);
  // A NaN fails the comparison and passes through unchanged, as it does in op_relu.
  return {unary_float(ctx, in, [alpha](auto v) { return v < 0 ? v * alpha : v; })};
}

std::vector<Tensor> op_not(const OpContext& ctx, Inputs in) {
  const Tensor& x = arg(ctx, in, 0);
  Tensor out = Tensor::uninitialized(DType::Bool, x.shape());
  const bool* a = x.data<bool>();
  bool* o = out.data<bool>();
  for (std::size_t i = 0; i < x.size(); ++i) o[i] = !a[i];
  return {out};
}

std::vector<Tensor> op_identity(const OpContext& ctx, Inputs in) { return {arg(ctx, in, 0)}; }

// ---- binary ----

// `po` may be the buffer of `a` or `b` when that operand has the output's shape: each output element is
// computed from the elements of the same index.
template <class Out, class T, class Fn>
void broadcast_binary(ThreadPool& pool, const Tensor& a, const Tensor& b, const Shape& shape, Out* po, Fn fn) {
  const T* pa = a.data<T>();
  const T* pb = b.data<T>();
  const std::size_t total = element_count(shape);
  auto parallel = [&](auto body) {
    pool.parallel_for(total, kElementGrain, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) body(i);
    });
  };
  // The three cases before the general one index the operands by the output index directly and
  // need no strides. Here both shapes equal the output's.
  if (a.shape() == b.shape()) {
    parallel([&](std::size_t i) { po[i] = static_cast<Out>(fn(pa[i], pb[i])); });
    return;
  }
  // With one value on one side, the other operand has as many elements as the output in the same
  // order, even if the ranks differ: [3] with [1, 1] gives [1, 3].
  if (b.size() == 1) {
    const T v = pb[0];
    parallel([&](std::size_t i) { po[i] = static_cast<Out>(fn(pa[i], v)); });
    return;
  }
  if (a.size() == 1) {
    const T v = pa[0];
    parallel([&](std::size_t i) { po[i] = static_cast<Out>(fn(v, pb[i])); });
    return;
  }
  // The rank is at least 1 from here on: two scalars have equal shapes and were handled above, so
  // shape[rank - 1] exists.
  const std::vector<std::size_t> sa = broadcast_strides(a.shape(), shape), sb = broadcast_strides(b.shape(), shape);
  const std::size_t rank = shape.size();
  const auto inner = static_cast<std::size_t>(shape[rank - 1]);
  // An empty output gives 0 rows, whichever dimension is 0, so the remainder by dim below never
  // divides by zero.
  const std::size_t rows = inner == 0 ? 0 : total / inner;
  // One output row (the last axis) at a time; the row's offsets come from its index.
  pool.parallel_for(rows, std::max<std::size_t>(1, kElementGrain / std::max<std::size_t>(inner, 1)),
                    [&](std::size_t begin, std::size_t end) {
                      for (std::size_t r = begin; r < end; ++r) {
                        // Turns the row number into outer coordinates, last outer axis first, so a
                        // thread can start at any row. Output [2, 3, 4] with a of [2, 1, 4] has sa
                        // = [4, 0, 1]. Row 4 gives index 4 % 3 = 1 on axis 1, which adds 0, then
                        // index 1 on axis 0, which adds 4, so oa is 4.
                        std::size_t rest = r, oa = 0, ob = 0;
                        for (std::size_t d = rank - 1; d-- > 0;) {
                          const auto dim = static_cast<std::size_t>(shape[d]);
                          const std::size_t index = rest % dim;
                          rest /= dim;
                          oa += index * sa[d];
                          ob += index * sb[d];
                        }
                        Out* row = po + r * inner;
                        // The step along the last axis is 1 for an operand that spans it and 0 for
                        // one that repeats its single value across the row.
                        const std::size_t ia = sa[rank - 1], ib = sb[rank - 1];
                        for (std::size_t j = 0; j < inner; ++j) row[j] = static_cast<Out>(fn(pa[oa + j * ia], pb[ob + j * ib]));
                      }
                    });
}

// Decides which operand types are accepted and what comes out: Arithmetic refuses bool and keeps
// the operands' type, Compare gives bool from any type, Logic takes and gives bool.
enum class BinaryKind { Arithmetic, Compare, Logic };

/// `a` op `b`, broadcast. The output takes the place of whichever of `in[0]` (when it is `a`) and
/// `in[1]` (when it is `b`) dies here with the output's type and shape; `in` may be empty.
template <BinaryKind K, class Fn>
Tensor binary(const OpContext& ctx, Inputs in, const Tensor& a, const Tensor& b, Fn fn) {
  // There is no promotion between types; a kernel that accepts mixed types, such as op_pow,
  // converts before it calls this.
  if (a.type() != b.type()) fail(ctx, "operand types differ: " + dtype_name(a.type()) + " and " + dtype_name(b.type()));
  if (K == BinaryKind::Logic && a.type() != DType::Bool) fail(ctx, "needs bool inputs");
  if (K == BinaryKind::Arithmetic && a.type() == DType::Bool) fail(ctx, "needs numeric inputs");
  const Shape shape = broadcast_shapes(ctx, a.shape(), b.shape());
  // Only an operand that really is the node's input may give up its buffer. An operand the caller
  // made itself, such as the local exponent of op_pow, has another address and is entered as null.
  const Tensor* const operands[2] = {!in.empty() && in[0] == &a ? &a : nullptr, in.size() > 1 && in[1] == &b ? &b : nullptr};
  const ElementwiseOutput out =
      elementwise_output(ctx, operands, {0, 1}, K == BinaryKind::Arithmetic ? a.type() : DType::Bool, shape);
  dispatch(a.type(), [&](auto zero) {
    using T = decltype(zero);
    // The kind is tested at compile time, so fn is not instantiated for element types the kind
    // excludes; the checks above have already refused those types at run time.
    if constexpr (K == BinaryKind::Logic) {
      if constexpr (std::is_same_v<T, bool>) broadcast_binary<bool, T>(ctx.pool, a, b, shape, out.data<bool>(), fn);
    } else if constexpr (K == BinaryKind::Compare) {
      broadcast_binary<bool, T>(ctx.pool, a, b, shape, out.data<bool>(), fn);
    } else if constexpr (!std::is_same_v<T, bool>) {
      broadcast_binary<T, T>(ctx.pool, a, b, shape, out.data<T>(), fn);
    }
    return 0;
  });
  return out.tensor;
}

// EXPR is written in terms of x and y, which have the same type because binary insists on it. The
// result is cast to the output type in broadcast_binary.
#define PLOVEN_BINARY(NAME, KIND, EXPR)                                                          \
  std::vector<Tensor> NAME(const OpContext& ctx, Inputs in) {                                    \
    return {binary<BinaryKind::KIND>(ctx, in, arg(ctx, in, 0), arg(ctx, in, 1),                  \
                                     [](auto x, auto y) { return EXPR; })};                      \
  }

// For integers narrower than int the sum is computed as int and cast back, so it wraps: 200 + 100
// in uint8_t is stored as 44.
PLOVEN_BINARY(op_add, Arithmetic, x + y)
PLOVEN_BINARY(op_sub, Arithmetic, x - y)
PLOVEN_BINARY(op_mul, Arithmetic, x* y)
PLOVEN_BINARY(op_equal, Compare, x == y)
PLOVEN_BINARY(op_less, Compare, x < y)
PLOVEN_BINARY(op_greater, Compare, x > y)
PLOVEN_BINARY(op_less_equal, Compare, x <= y)
PLOVEN_BINARY(op_greater_equal, Compare, x >= y)
PLOVEN_BINARY(op_and, Logic, x&& y)
PLOVEN_BINARY(op_or, Logic, x || y)
PLOVEN_BINARY(op_xor, Logic, x != y)

std::vector<Tensor> op_div(const OpContext& ctx, Inputs in) {
  const Tensor& a = arg(ctx, in, 0);
  const Tensor& b = arg(ctx, in, 1);
  // Floating-point division needs no such check, as a zero divisor gives an infinity or NaN. The
  // whole divisor is scanned before binary runs, since binary may start to write over an input.
  if (a.type() != DType::Float && a.type() != DType::Double) {
    // Integer division truncates; a zero divisor is refused rather than trapping.
    for (std::int64_t v : b.as_int64()) {
      if (v == 0) fail(ctx, "integer division by zero");
    }
  }
  return {binary<BinaryKind::Arithmetic>(ctx, in, a, b, [](auto x, auto y) { return x / y; })};
}

std::vector<Tensor> op_pow(const OpContext& ctx, Inputs in) {
  const Tensor& a = arg(ctx, in, 0);
  // A local tensor that the conversion below may replace. Because its address is never that of
  // in[1], binary can reuse only the base's buffer.
  Tensor exponent = arg(ctx, in, 1);
  if (exponent.type() != a.type()) {
    // The exponent may have another type: bring it to the base's.
    Tensor converted(a.type(), exponent.shape());
    // Left empty for a floating-point exponent, and the loop below uses that to choose its source.
    // An integer exponent without elements is empty too, but then the loop does not run.
    const std::vector<std::int64_t> ints = exponent.type() == DType::Float || exponent.type() == DType::Double
                                               ? std::vector<std::int64_t>{}
                                               : exponent.as_int64();
    dispatch(a.type(), [&](auto zero) {
      using T = decltype(zero);
      if constexpr (!std::is_same_v<T, bool>) {
        T* o = converted.data<T>();
        for (std::size_t i = 0; i < exponent.size(); ++i) {
          if (!ints.empty()) {
            o[i] = static_cast<T>(ints[i]);
          } else if (exponent.type() == DType::Float) {
            o[i] = static_cast<T>(exponent.data<float>()[i]);
          } else {
            o[i] = static_cast<T>(exponent.data<double>()[i]);
          }
        }
      }
      return 0;
    });
    exponent = std::move(converted);
  }
  return {binary<BinaryKind::Arithmetic>(ctx, in, a, exponent, [](auto x, auto y) {
    using T = decltype(x);
    if constexpr (std::is_floating_point_v<T>) {
      // Squaring is common enough to have its own path: one multiplication in place of a call to
      // pow.
      if (y == T(2)) return static_cast<T>(x * x);
      return static_cast<T>(std::pow(x, y));
    } else {
      // Integer bases go through double, and the cast back drops any fraction: 2 to the power -1
      // is 0.5 and is stored as 0.
      return static_cast<T>(std::pow(static_cast<double>(x), static_cast<double>(y)));
    }
  })};
}

std::vector<Tensor> op_mod(const OpContext& ctx, Inputs in) {
  const bool fmod = ctx.node.int_or("fmod", 0) != 0;
  const Tensor& b = arg(ctx, in, 1);
  // As in op_div, a zero integer divisor must be found before any output is written.
  if (b.type() != DType::Float && b.type() != DType::Double) {
    for (std::int64_t v : b.as_int64()) {
      if (v == 0) fail(ctx, "integer division by zero");
    }
  }
  return {binary<BinaryKind::Arithmetic>(ctx, in, arg(ctx, in, 0), b, [fmod](auto x, auto y) {
    using T = decltype(x);
    if constexpr (std::is_floating_point_v<T>) {
      // std::fmod gives the remainder the sign of the dividend, which is the answer when the
      // attribute is set. Otherwise a nonzero remainder whose sign differs from the divisor's is
      // moved by one divisor: -7 mod 3 gives -1, then -1 + 3 = 2, and 7 mod -3 gives 1, then -2.
      const T r = std::fmod(x, y);
      if (fmod) return r;
      return (r != 0 && ((r < 0) != (y < 0))) ? static_cast<T>(r + y) : r;
    } else {
      // The % operator truncates like std::fmod, so the same correction applies. For unsigned
      // types both sign tests are false and r is returned as it is.
      const T r = static_cast<T>(x % y);
      if (fmod) return r;
      return (r != 0 && ((r < 0) != (y < 0))) ? static_cast<T>(r + y) : r;
    }
  })};
}

// Folds the inputs from left to right, broadcasting at each step, so the accumulator's shape can
// grow. A single input is returned unchanged.
template <class Fn>
std::vector<Tensor> variadic(const OpContext& ctx, Inputs in, Fn fn) {
  Tensor acc = arg(ctx, in, 0);
  // No inputs are offered for reuse, so each step writes to a new buffer. The accumulator starts
  // as the first input and must not be written over.
  for (std::size_t i = 1; i < in.size(); ++i) acc = binary<BinaryKind::Arithmetic>(ctx, {}, acc, arg(ctx, in, i), fn);
  return {acc};
}
std::vector<Tensor> op_max(const OpContext& ctx, Inputs in) {
  return variadic(ctx, in, [](auto x, auto y) { return x < y ? y : x; });
}
std::vector<Tensor> op_min(const OpContext& ctx, Inputs in) {
  return variadic(ctx, in, [](auto x, auto y) { return y < x ? y : x; });
}
std::vector<Tensor> op_sum(const OpContext& ctx, Inputs in) {
  return variadic(ctx, in, [](auto x, auto y) { return x + y; });
}

std::vector<Tensor> op_where(const OpContext& ctx, Inputs in) {
  const Tensor& c = arg(ctx, in, 0);
  const Tensor& x = arg(ctx, in, 1);
  const Tensor& y = arg(ctx, in, 2);
  if (x.type() != y.type()) fail(ctx, "operand types differ");
  // The condition takes part in the broadcast, so the output can be larger than both branches.
  const Shape shape = broadcast_shapes(ctx, broadcast_shapes(ctx, c.shape(), x.shape()), y.shape());
  // An element of the output reads the same element of a branch of the output's shape.
  const ElementwiseOutput out = elementwise_output(ctx, in, {1, 2}, x.type(), shape);
  const std::array<std::vector<std::size_t>, 3> strides{
      broadcast_strides(c.shape(), shape), broadcast_strides(x.shape(), shape), broadcast_strides(y.shape(), shape)};
  const bool* pc = c.data<bool>();
  dispatch(x.type(), [&](auto zero) {
    using T = decltype(zero);
    const T* px = x.data<T>();
    const T* py = y.data<T>();
    T* po = out.data<T>();
    // Runs over the output in order with one offset per operand. With c of [2, 1], x of [2, 3] and
    // y of [1], the strides are [1, 0], [3, 1] and [0, 0], so output element 4, at (1, 1), reads
    // c[1], x[4] and y[0].
    for_each_broadcast<3>(shape, strides, [&](std::size_t o, const std::array<std::size_t, 3>& off) {
      po[o] = pc[off[0]] ? px[off[1]] : py[off[2]];
    });
    return 0;
  });
  return {out.tensor};
}

std::vector<Tensor> op_cast(const OpContext& ctx, Inputs in) {
  const Tensor& x = arg(ctx, in, 0);
  const std::int64_t to = ctx.node.int_or("to", 1);
  // Must come before the cast to DType, as the number comes from the model and need not name a
  // type the tensors can hold.
  if (!dtype_supported(static_cast<std::int32_t>(to))) fail(ctx, "unsupported target type " + std::to_string(to));
  Tensor out = Tensor::uninitialized(static_cast<DType>(to), x.shape());
  dispatch(x.type(), [&](auto zero_in) {
    using I = decltype(zero_in);
    const I* a = x.data<I>();
    // The inner dispatch is nested so that the loop is compiled for each pair of source and target
    // type, with no test of the type per element.
    dispatch(out.type(), [&](auto zero_out) {
      using O = decltype(zero_out);
      O* o = out.data<O>();
      for (std::size_t i = 0; i < x.size(); ++i) {
        // Only a floating-point value going to an integer other than bool can be out of range in a
        // way C++ leaves undefined, so only that pair takes the checked path.
        if constexpr (std::is_floating_point_v<I> && std::is_integral_v<O> && !std::is_same_v<O, bool>) {
          const double v = static_cast<double>(a[i]);
          // Out-of-range and NaN values saturate instead of being undefined.
          if (std::isnan(v)) {
            o[i] = 0;
          } else if (v >= static_cast<double>(std::numeric_limits<O>::max())) {
            o[i] = std::numeric_limits<O>::max();
          } else if (v <= static_cast<double>(std::numeric_limits<O>::min())) {
            o[i] = std::numeric_limits<O>::min();
          } else {
            o[i] = static_cast<O>(v);
          }
        } else {
          // To bool, every nonzero value, NaN included, becomes true; between integers the value
          // wraps to the target's width.
          o[i] = static_cast<O>(a[i]);
        }
      }
      return 0;
    });
    return 0;
  });
  return {out};
}

std::vector<Tensor> op_clip(const OpContext& ctx, Inputs in) {
  const Tensor& x = arg(ctx, in, 0);
  if (x.type() == DType::Bool) return {x};
  const ElementwiseOutput out = elementwise_output(ctx, in, {0}, x.type(), x.shape());
  dispatch(x.type(), [&](auto zero) {
    using T = decltype(zero);
    if constexpr (!std::is_same_v<T, bool>) {
      // lowest() and not min(), which for floating-point types is the smallest positive number.
      T low = std::numeric_limits<T>::lowest();
      T high = std::numeric_limits<T>::max();
      // Before opset 11 the bounds are attributes; from then on they are the optional second and
      // third inputs.
      if (ctx.opset < 11) {
        low = static_cast<T>(ctx.node.float_or("min", static_cast<float>(low)));
        high = static_cast<T>(ctx.node.float_or("max", static_cast<float>(high)));
      } else {
        // An absent bound, or one that does not hold exactly one value, leaves the limit of the
        // type in place. The bound is read as the input's type.
        if (const Tensor* t = optional_arg(in, 1); t != nullptr && t->size() == 1) low = t->data<T>()[0];
        if (const Tensor* t = optional_arg(in, 2); t != nullptr && t->size() == 1) high = t->data<T>()[0];
      }
      const T* a = x.data<T>();
      T* o = out.data<T>();
      // The lower bound is applied first, so when low exceeds high the result is high: with low 5
      // and high 2 every number becomes 2. A NaN element stays NaN, since both comparisons are
      // false for it.
      for (std::size_t i = 0; i < x.size(); ++i) o[i] = std::min(std::max(a[i], low), high);
    }
    return 0;
  });
  return {out.tensor};
}

// ---- reductions ----

/// The reduced axes: from the attribute (or, from `input_since`, the second input).
std::vector<bool> reduced_axes(const OpContext& ctx, Inputs in, std::size_t rank, std::int64_t input_since,
                               bool& none) {
  std::vector<std::int64_t> axes;
  if (ctx.opset >= input_since) {
    if (const Tensor* t = optional_arg(in, 1); t != nullptr) axes = t->as_int64();
  } else {
    axes = ctx.node.ints_or("axes", {});
  }
  // Reported apart from the mask, because an empty list and a list of every axis give the same
  // mask, and only the empty one is subject to noop_with_empty_axes.
  none = axes.empty();
  // With no axes given, all are reduced. Otherwise the mask starts false and each named axis sets
  // its entry, so a repeated axis has no further effect: axes {-1, 2} at rank 3 give [false,
  // false, true].
  std::vector<bool> mask(rank, axes.empty());
  for (std::int64_t axis : axes) mask[normalize_axis(ctx, axis, rank)] = true;
  return mask;
}

enum class Reduce { Sum, Mean, Max, Min, Prod, SumSquare, L2 };

// Trailing axes only (the normalisations' case): one contiguous run of `count` values per output,
// split between threads.
template <Reduce R, class T, class Acc>
void reduce_trailing(const OpContext& ctx, const Tensor& x, std::size_t count, Tensor& out) {
  const T* a = x.data<T>();
  T* o = out.data<T>();
  // The count must not be 0 here, which reduce checks before it calls. The grain aims at about
  // 32768 input values per range: 42 outputs for runs of 768, and 1 for runs longer than that.
  ctx.pool.parallel_for(out.size(), std::max<std::size_t>(1, (1U << 15) / count), [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      Acc acc_r = 0;
      const T* run = a + r * count;
      for (std::size_t j = 0; j < count; ++j) {
        const Acc v = static_cast<Acc>(run[j]);
        // Covers Sum, Mean and SumSquare only; reduce sends the other reductions to reduce_any.
        acc_r += R == Reduce::SumSquare ? v * v : v;
      }
      // The accumulator is int64 for integer tensors, so their mean truncates towards zero: 7 over
      // 2 values is 3.
      if constexpr (R == Reduce::Mean) acc_r = static_cast<Acc>(acc_r / static_cast<Acc>(count));
      o[r] = static_cast<T>(acc_r);
    }
  });
}

// Any axes: every element goes to the output slot its kept coordinates name.
template <Reduce R, class T, class Acc>
void reduce_any(const Tensor& x, const Shape& kept, std::size_t count, Tensor& out) {
  const std::size_t n = out.size();
  // The neutral element of a product is 1 and of the sums 0. Max and Min have no neutral start
  // here and rely on the seen flags.
  std::vector<Acc> acc(n, R == Reduce::Prod ? Acc(1) : Acc(0));
  std::vector<bool> seen(n, false);
  const T* a = x.data<T>();
  // The shape kept has 1 on each reduced axis, so its stride there is 0 and all coordinates along
  // that axis share a slot. For x of [2, 3] reduced over axis 0, kept is [1, 3] with strides [0,
  // 1], and element 4, at (1, 1), goes to slot 1.
  const std::array<std::vector<std::size_t>, 1> strides{broadcast_strides(kept, x.shape())};
  for_each_broadcast<1>(x.shape(), strides, [&](std::size_t i, const std::array<std::size_t, 1>& off) {
    const Acc v = static_cast<Acc>(a[i]);
    Acc& slot = acc[off[0]];
    if constexpr (R == Reduce::Max) {
      // The first value replaces the initial 0; without that, the maximum of negative values would
      // come out as 0.
      slot = seen[off[0]] ? std::max(slot, v) : v;
    } else if constexpr (R == Reduce::Min) {
      slot = seen[off[0]] ? std::min(slot, v) : v;
    } else if constexpr (R == Reduce::Prod) {
      slot *= v;
    } else if constexpr (R == Reduce::SumSquare || R == Reduce::L2) {
      slot += v * v;
    } else {
      slot += v;
    }
    seen[off[0]] = true;
  });
  T* o = out.data<T>();
  for (std::size_t i = 0; i < n; ++i) {
    Acc v = acc[i];
    // The count is 0 when the input is empty; the slot then keeps its 0, and an integer mean does
    // not divide by zero.
    if constexpr (R == Reduce::Mean) v = count == 0 ? v : static_cast<Acc>(v / static_cast<Acc>(count));
    // The squares were summed in the loop above, so the root is taken once per slot, at the end.
    if constexpr (R == Reduce::L2) v = static_cast<Acc>(std::sqrt(static_cast<double>(v)));
    o[i] = static_cast<T>(v);
  }
}

template <Reduce R>
std::vector<Tensor> reduce(const OpContext& ctx, Inputs in) {
  const Tensor& x = arg(ctx, in, 0);
  // The opset from which the axes come as an input: ReduceSum made that change earlier than the
  // other reductions.
  const std::int64_t since = R == Reduce::Sum ? 13 : 18;
  bool none = false;
  std::vector<bool> mask = reduced_axes(ctx, in, x.rank(), since, none);
  if (none && ctx.node.int_or("noop_with_empty_axes", 0) != 0) return {x};
  const bool keep = ctx.node.int_or("keepdims", 1) != 0;
  // Two shapes for the same output elements in the same order: kept has the input's rank, as the
  // stride computation needs, while out_shape loses the reduced axes when keepdims is 0.
  Shape kept(x.rank());
  Shape out_shape;
  for (std::size_t i = 0; i < x.rank(); ++i) {
    kept[i] = mask[i] ? 1 : x.shape()[i];
    if (!mask[i]) {
      out_shape.push_back(x.shape()[i]);
    } else if (keep) {
      out_shape.push_back(1);
    }
  }
  Tensor out = Tensor::uninitialized(x.type(), out_shape);
  // How many input values meet in one output: x of [2, 3, 4] reduced over axis 1 keeps 8 elements,
  // and 24 / 8 = 3.
  const std::size_t count = element_count(kept) == 0 ? 0 : x.size() / std::max<std::size_t>(element_count(kept), 1);
  // Walks back over the reduced axes at the end of the shape. If none is left before first, each
  // output is one contiguous run: the mask [no, yes, yes] qualifies with first = 1, while [yes,
  // no, yes] stops at 2 and fails on axis 0.
  std::size_t first = x.rank();
  while (first > 0 && mask[first - 1]) --first;
  const bool trailing = std::none_of(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(first), [](bool m) { return m; });
  dispatch(x.type(), [&](auto zero) {
    using T = decltype(zero);
    if constexpr (std::is_same_v<T, bool>) {
      fail(ctx, "needs numeric input");
    } else {
      using Acc = std::conditional_t<std::is_floating_point_v<T>, double, std::int64_t>;
      // This test is made at run time, so reduce_trailing is compiled for every reduction but
      // called only for those it handles. An empty input takes the general path, because the grain
      // there divides by count.
      if (trailing && (R == Reduce::Sum || R == Reduce::Mean || R == Reduce::SumSquare) && count != 0) {
        reduce_trailing<R, T, Acc>(ctx, x, count, out);
      } else {
        reduce_any<R, T, Acc>(x, kept, count, out);
      }
    }
    return 0;
  });
  return {out};
}

std::vector<Tensor> arg_reduce(const OpContext& ctx, Inputs in, bool max) {
  const Tensor& x = arg(ctx, in, 0);
  const std::size_t axis = normalize_axis(ctx, ctx.node.int_or("axis", 0), x.rank());
  const bool keep = ctx.node.int_or("keepdims", 1) != 0;
  const bool last = ctx.node.int_or("select_last_index", 0) != 0;
  Shape shape = x.shape();
  const auto len = static_cast<std::size_t>(shape[axis]);
  // The shape is split into the axes before and after the reduced one, so element k of line (p, q)
  // is at (p * len + k) * inner + q. For [2, 3, 4] and axis 1, p = 1, k = 2, q = 3 gives 5 * 4 + 3
  // = 23. These products must be taken before shape is changed below.
  std::size_t outer = 1, inner = 1;
  for (std::size_t i = 0; i < axis; ++i) outer *= static_cast<std::size_t>(shape[i]);
  for (std::size_t i = axis + 1; i < shape.size(); ++i) inner *= static_cast<std::size_t>(shape[i]);
  if (keep) {
    shape[axis] = 1;
  } else {
    shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(axis));
  }
  Tensor out = Tensor::uninitialized(DType::Int64, shape);
  std::int64_t* o = out.data<std::int64_t>();
  dispatch(x.type(), [&](auto zero) {
    using T = decltype(zero);
    const T* a = x.data<T>();
    for (std::size_t p = 0; p < outer; ++p) {
      for (std::size_t q = 0; q < inner; ++q) {
        std::size_t best = 0;
        for (std::size_t k = 1; k < len; ++k) {
          const T v = a[(p * len + k) * inner + q];
          const T b = a[(p * len + best) * inner + q];
          // The strict comparison keeps the first of equal values, the other one moves on to the
          // last: the maximum of [5, 7, 7] is at 1, or at 2 with select_last_index.
          const bool better = max ? (last ? v >= b : v > b) : (last ? v <= b : v < b);
          if (better) best = k;
        }
        o[p * inner + q] = static_cast<std::int64_t>(best);
      }
    }
    return 0;
  });
  return {out};
}
std::vector<Tensor> op_argmax(const OpContext& ctx, Inputs in) { return arg_reduce(ctx, in, true); }
std::vector<Tensor> op_argmin(const OpContext& ctx, Inputs in) { return arg_reduce(ctx, in, false); }

// ---- softmax and normalisation ----

/// The rows a softmax or a normalisation reduces side by side (kept in registers).
constexpr std::size_t kInterleavedRows = 8;

/// The softmax of `Rows` contiguous rows of `len` from `src` into `dst` (which may be `src`): each row's
/// maximum, exponentials and sum exactly as one row at a time computes them, the running maxima and
/// sums of the rows side by side, so that each waits on its own chain of additions alone.
template <bool Log, std::size_t Rows>
void softmax_rows(const float* src, float* dst, std::size_t len) {
  float m[Rows], sum[Rows];
  // Negative infinity is below every finite value, so the first one replaces it.
  for (std::size_t i = 0; i < Rows; ++i) m[i] = -std::numeric_limits<float>::infinity();
  for (std::size_t k = 0; k < len; ++k) {
    for (std::size_t i = 0; i < Rows; ++i) m[i] = std::max(m[i], src[i * len + k]);
  }
  for (std::size_t i = 0; i < Rows; ++i) {
    // The maxima of all the rows are complete by now, so overwriting src when dst is the same
    // buffer loses nothing the plain softmax still needs. For the row [1, 2, 3] m is 3, the
    // exponentials are about 0.135, 0.368 and 1, their sum is 1.503, and the results are 0.090,
    // 0.245 and 0.665.
    exp_span(src + i * len, dst + i * len, len, m[i]);
    sum[i] = 0;
  }
  for (std::size_t k = 0; k < len; ++k) {
    for (std::size_t i = 0; i < Rows; ++i) sum[i] += dst[i * len + k];
  }
  for (std::size_t i = 0; i < Rows; ++i) {
    const float* s = src + i * len;
    float* d = dst + i * len;
    if constexpr (Log) {
      const float log_sum = std::log(sum[i]);
      // The logarithm of exp(s - m) / sum, taken apart so that the exponential is not computed and
      // then undone; a very negative score keeps a finite result although its exponential
      // underflows to 0.
      for (std::size_t k = 0; k < len; ++k) d[k] = s[k] - m[i] - log_sum;
    } else {
      const float inv = 1.0F / sum[i];
      for (std::size_t k = 0; k < len; ++k) d[k] *= inv;
    }
  }
}

/// Rows of the last axis: their maxima and sums a group of rows at a time (see softmax_rows).
template <bool Log>
void softmax_rows_in_groups(const float* src, float* dst, std::size_t rows, std::size_t len) {
  std::size_t r = 0;
  // For 19 rows this takes two groups of 8, and the loop after it takes the last 3 one by one.
  for (; r + kInterleavedRows <= rows; r += kInterleavedRows) {
    softmax_rows<Log, kInterleavedRows>(src + r * len, dst + r * len, len);
  }
  for (; r < rows; ++r) softmax_rows<Log, 1>(src + r * len, dst + r * len, len);
}

template <bool Log>
std::vector<Tensor> softmax(const OpContext& ctx, Inputs in) {
  const Tensor& x = arg(ctx, in, 0);
  if (x.type() != DType::Float) fail(ctx, "needs f32 input");
  const std::int64_t default_axis = ctx.opset >= 13 ? -1 : 1;
  const std::size_t axis = normalize_axis(ctx, ctx.node.int_or("axis", default_axis), x.rank());
  std::size_t outer = 1, len = 1, inner = 1;
  for (std::size_t i = 0; i < x.rank(); ++i) {
    const auto d = static_cast<std::size_t>(x.shape()[i]);
    // From opset 13 only the chosen axis is normalised: [2, 3, 4] with axis 1 gives outer 2, len
    // 3, inner 4. Before that, the same input gives outer 2, len 12 and inner 1.
    if (ctx.opset >= 13) {
      (i < axis ? outer : i == axis ? len : inner) *= d;
    } else {
      (i < axis ? outer : len) *= d;  // older opsets flatten the tail into one axis
    }
  }
  // Softmax reads each row's inputs before it writes them, and may write over its input; the log form
  // reads them again after the row's exponentials are written, and may not.
  const ElementwiseOutput out = elementwise_output(ctx, Log ? Inputs{} : in, {0}, DType::Float, x.shape());
  const float* a = x.data<float>();
  float* o = out.data<float>();
  // There are outer * inner independent rows, and the grain shrinks as they get longer, so that a
  // range covers about kElementGrain elements.
  ctx.pool.parallel_for(outer * inner, std::max<std::size_t>(1, kElementGrain / std::max<std::size_t>(len, 1)),
                        [&](std::size_t begin, std::size_t end) {
    // Rows are contiguous only when nothing follows the normalised axis. The loop below handles
    // strided rows and graphs that keep the C library's exponential.
    if (inner == 1 && !ctx.separate_rounding) {
      softmax_rows_in_groups<Log>(a + begin * len, o + begin * len, end - begin, len);
      return;
    }
    for (std::size_t r = begin; r < end; ++r) {
      // Row r is line q of block p, and its elements are inner apart. With len 3 and inner 4, row
      // 6 has p = 1 and q = 2 and uses the elements 14, 18 and 22.
      const std::size_t p = r / inner, q = r % inner;
      const float* src = a + p * len * inner + q;
      float* dst = o + p * len * inner + q;
      float m = -std::numeric_limits<float>::infinity();
      for (std::size_t k = 0; k < len; ++k) m = std::max(m, src[k * inner]);
      float sum = 0;
      if (inner == 1 && !ctx.separate_rounding) {
        exp_span(src, dst, len, m);
        for (std::size_t k = 0; k < len; ++k) sum += dst[k];
      } else {
        for (std::size_t k = 0; k < len; ++k) {
          // Each score is read before its own place is written, and the maximum was found in a
          // full pass before, so the plain softmax can work in place here too.
          const float e = std::exp(src[k * inner] - m);
          dst[k * inner] = e;
          sum += e;
        }
      }
      if constexpr (Log) {
        const float log_sum = std::log(sum);
        for (std::size_t k = 0; k < len; ++k) dst[k * inner] = src[k * inner] - m - log_sum;
      } else {
        const float inv = 1.0F / sum;
        for (std::size_t k = 0; k < len; ++k) dst[k * inner] *= inv;
      }
    }
  });
  return {out.tensor};
}

// The rows a normalisation over the trailing axes from the node's `axis` (default -1) on works through:
// how many, how wide, the shape of its per-row statistics, and the node's `epsilon` (default 1e-5).
struct NormalisedRows {
  std::size_t rows = 1;
  std::size_t width = 1;
  // The input's shape with 1 on each normalised axis, so that the statistics broadcast against the
  // input.
  Shape stat_shape;
  float epsilon;
};

NormalisedRows normalised_rows(const OpContext& ctx, const Tensor& x, const Tensor& scale) {
  const std::size_t axis = normalize_axis(ctx, ctx.node.int_or("axis", -1), x.rank());
  NormalisedRows n{.stat_shape = x.shape(), .epsilon = ctx.node.float_or("epsilon", 1e-5F)};
  // For x of [2, 5, 768] and the default axis this gives 10 rows of 768 and, after the next line,
  // the statistics' shape [2, 5, 1].
  for (std::size_t i = 0; i < x.rank(); ++i) (i < axis ? n.rows : n.width) *= static_cast<std::size_t>(x.shape()[i]);
  for (std::size_t i = axis; i < n.stat_shape.size(); ++i) n.stat_shape[i] = 1;
  // The check is on the number of elements, not on the shape, because the row loops index the
  // scale by column or take its single value.
  if (scale.size() != n.width && scale.size() != 1) fail(ctx, "scale does not match the normalised axes");
  return n;
}

/// The layer normalisation of rows `width` wide, with the scale `g` and the bias `b` (null: none), each
/// one value for every column or (`*_single`) one for all.
struct LayerNormRows {
  std::size_t width;
  float epsilon;
  // The pointers g and b are borrowed, so the tensors behind them must outlive the run calls.
  const float* g;
  bool g_single;
  const float* b;
  bool b_single;

  /// `Rows` contiguous rows from `src` into `dst` (which may be `src`), their means into `mean` and
  /// their inverse deviations into `inv_std`: each row exactly as one at a time, the sums of the
  /// rows side by side, so that each waits on its own chain of additions alone.
  template <std::size_t Rows>
  void run(const float* src, float* dst, float* mean, float* inv_std) const {
    // Works in three passes: the sums for the means, the squared deviations, then the output. The
    // second needs finished means and the third finished variances, and dst is written only in the
    // third, which is what allows it to be src.
    float sum[Rows], mu[Rows], var[Rows];
    for (std::size_t i = 0; i < Rows; ++i) sum[i] = 0;
    for (std::size_t k = 0; k < width; ++k) {
      for (std::size_t i = 0; i < Rows; ++i) sum[i] += src[i * width + k];
    }
    for (std::size_t i = 0; i < Rows; ++i) {
      mu[i] = sum[i] / static_cast<float>(width);
      var[i] = 0;
    }
    for (std::size_t k = 0; k < width; ++k) {
      for (std::size_t i = 0; i < Rows; ++i) {
        const float d = src[i * width + k] - mu[i];
        var[i] += d * d;
      }
    }
    for (std::size_t i = 0; i < Rows; ++i) {
      // The variance divides by width, not width - 1. With epsilon under the root, a constant row
      // does not divide by zero: its deviations are 0 and the output is just the bias. The row [1,
      // 3] has mean 2 and variance 1, and gives about [-1, 1] before scale and bias.
      const float inv = 1.0F / std::sqrt(var[i] / static_cast<float>(width) + epsilon);
      const float* s = src + i * width;
      float* o = dst + i * width;
      for (std::size_t k = 0; k < width; ++k) {
        const float gk = g[g_single ? 0 : k];
        const float bk = b == nullptr ? 0.0F : b[b_single ? 0 : k];
        o[k] = (s[k] - mu[i]) * inv * gk + bk;
      }
      mean[i] = mu[i];
      inv_std[i] = inv;
    }
  }
};

std::vector<Tensor> op_layer_norm(const OpContext& ctx, Inputs in) {
  const Tensor& x = arg(ctx, in, 0);
  const Tensor& scale = arg(ctx, in, 1);
  const Tensor* bias = optional_arg(in, 2);
  if (x.type() != DType::Float) fail(ctx, "needs f32 input");
  // Plain variables, not a structured binding: the row loop's lambda captures them.
  const NormalisedRows norm = normalised_rows(ctx, x, scale);
  const std::size_t rows = norm.rows;
  const std::size_t width = norm.width;
  const Shape& stat_shape = norm.stat_shape;
  const float epsilon = norm.epsilon;
  if (bias != nullptr && bias->size() != width && bias->size() != 1) fail(ctx, "bias does not match the normalised axes");
  // Each row is read in full before it is written: the output may take the input's place.
  const ElementwiseOutput out = elementwise_output(ctx, in, {0}, DType::Float, x.shape());
  // Both statistics are always produced and returned after the output in this order;
  // op_skip_layer_norm takes all three results by position.
  Tensor mean = Tensor::uninitialized(DType::Float, stat_shape);
  Tensor inv_std = Tensor::uninitialized(DType::Float, stat_shape);
  const float* a = x.data<float>();
  const float* g = scale.data<float>();
  const float* b = bias != nullptr ? bias->data<float>() : nullptr;
  float* o = out.data<float>();
  float* pm = mean.data<float>();
  float* ps = inv_std.data<float>();
  const LayerNormRows norm_rows{width, epsilon, g, scale.size() == 1, b, bias != nullptr && bias->size() == 1};
  // The grain is one group, so that ranges are long enough for the interleaved form; rows left at
  // the end of a range go one at a time with the same results.
  ctx.pool.parallel_for(rows, kInterleavedRows, [&](std::size_t begin, std::size_t end) {
    std::size_t r = begin;
    for (; r + kInterleavedRows <= end; r += kInterleavedRows) {
      // The statistics advance by one value per row, the data by width.
      norm_rows.run<kInterleavedRows>(a + r * width, o + r * width, pm + r, ps + r);
    }
    for (; r < end; ++r) norm_rows.run<1>(a + r * width, o + r * width, pm + r, ps + r);
  });
  return {out.tensor, mean, inv_std};
}

// RMS normalisation over the trailing axes from `axis` on: x / sqrt(mean(x^2) + epsilon) * scale. ONNX
// Runtime's operator (its optimiser writes it for the RMS norms of Gemma, Llama and T5), outputs Y and
// the inverse root.
std::vector<Tensor> op_simplified_layer_norm(const OpContext& ctx, Inputs in) {
  const Tensor& x = arg(ctx, in, 0);
  const Tensor& scale = arg(ctx, in, 1);
  if (x.type() != DType::Float || scale.type() != DType::Float) fail(ctx, "needs f32 inputs");
  // Plain variables, not a structured binding: the row loop's lambda captures them.
  const NormalisedRows norm = normalised_rows(ctx, x, scale);
  const std::size_t rows = norm.rows;
  const std::size_t width = norm.width;
  const Shape& stat_shape = norm.stat_shape;
  const float epsilon = norm.epsilon;
  const ElementwiseOutput out = elementwise_output(ctx, in, {0}, DType::Float, x.shape());
  Tensor inv_std = Tensor::uninitialized(DType::Float, stat_shape);
  const float* a = x.data<float>();
  const float* g = scale.data<float>();
  float* o = out.data<float>();
  float* ps = inv_std.data<float>();
  ctx.pool.parallel_for(rows, 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const float* src = a + r * width;
      float* dst = o + r * width;
      float squares = 0;
      // Unlike op_layer_norm, no mean is subtracted and there is no bias. The row's squares are
      // summed in full before any element is written, which the reuse of the input's buffer
      // depends on.
      for (std::size_t k = 0; k < width; ++k) squares += src[k] * src[k];
      // For the row [3, 4] the mean square is 12.5, so inv is about 0.283 and the output about
      // [0.849, 1.131] before the scale.
      const float inv = 1.0F / std::sqrt(squares / static_cast<float>(width) + epsilon);
      for (std::size_t k = 0; k < width; ++k) dst[k] = src[k] * inv * g[scale.size() == 1 ? 0 : k];
      ps[r] = inv;
    }
  });
  return {out.tensor, inv_std};
}

}  // namespace

// Works on the calling thread; a kernel that wants it in parallel has to split the rows itself. It
// always uses the vectorised exponential, so a caller has to consider separate_rounding on its
// own.
void softmax_last_axis(const float* src, float* dst, std::size_t rows, std::size_t len) {
  softmax_rows_in_groups<false>(src, dst, rows, len);
}

// The operator's name follows the colon in each key; ops_contrib.cpp registers its kernels with
// com.microsoft before it. Its op_gelu and the one here are separate functions, each local to its
// file, so both can be registered.
void register_elementwise(Registry& r) {
  r[":Erf"] = op_erf;
  r[":Tanh"] = op_tanh;
  r[":Cos"] = op_cos;
  r[":Sin"] = op_sin;
  r[":Sqrt"] = op_sqrt;
  r[":Exp"] = op_exp;
  r[":Log"] = op_log;
  r[":Sigmoid"] = op_sigmoid;
  r[":Reciprocal"] = op_reciprocal;
  r[":Floor"] = op_floor;
  r[":Ceil"] = op_ceil;
  r[":Softplus"] = op_softplus;
  r[":Neg"] = op_neg;
  r[":Abs"] = op_abs;
  r[":Relu"] = op_relu;
  r[":LeakyRelu"] = op_leaky_relu;
  r[":Gelu"] = op_gelu;
  r[":Not"] = op_not;
  r[":Identity"] = op_identity;
  r[":Add"] = op_add;
  r[":Sub"] = op_sub;
  r[":Mul"] = op_mul;
  r[":Div"] = op_div;
  r[":Pow"] = op_pow;
  r[":Mod"] = op_mod;
  r[":Max"] = op_max;
  r[":Min"] = op_min;
  r[":Sum"] = op_sum;
  r[":Equal"] = op_equal;
  r[":Less"] = op_less;
  r[":Greater"] = op_greater;
  r[":LessOrEqual"] = op_less_equal;
  r[":GreaterOrEqual"] = op_greater_equal;
  r[":And"] = op_and;
  r[":Or"] = op_or;
  r[":Xor"] = op_xor;
  r[":Where"] = op_where;
  r[":Cast"] = op_cast;
  r[":Clip"] = op_clip;
  // Each reduction is its own instantiation of reduce, so a new one needs an enumerator, its case
  // in reduce_any and an entry here.
  r[":ReduceSum"] = reduce<Reduce::Sum>;
  r[":ReduceMean"] = reduce<Reduce::Mean>;
  r[":ReduceMax"] = reduce<Reduce::Max>;
  r[":ReduceMin"] = reduce<Reduce::Min>;
  r[":ReduceProd"] = reduce<Reduce::Prod>;
  r[":ReduceSumSquare"] = reduce<Reduce::SumSquare>;
  r[":ReduceL2"] = reduce<Reduce::L2>;
  r[":ArgMax"] = op_argmax;
  r[":ArgMin"] = op_argmin;
  r[":Softmax"] = softmax<false>;
  r[":LogSoftmax"] = softmax<true>;
  r[":LayerNormalization"] = op_layer_norm;
  r[":SimplifiedLayerNormalization"] = op_simplified_layer_norm;
}

}  // namespace ploven::local::onnx::ops
