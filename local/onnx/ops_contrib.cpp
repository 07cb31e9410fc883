// The com.microsoft operators that ONNX Runtime's optimiser and quantiser write into BERT graphs:
// Gelu, FastGelu, BiasGelu, QuickGelu, SkipLayerNormalization, FusedMatMul, MatMulIntegerToFloat and
// DynamicQuantizeMatMul.

#include <cmath>

#include "local/onnx/ops_common.h"
#include "local/onnx/ops_math.h"

namespace ploven::local::onnx::ops {
namespace {

Kernel standard(const char* op) { return find_kernel("", op); }

std::vector<Tensor> run_standard(const OpContext& ctx, const char* op, std::vector<const Tensor*> in) {
  return standard(op)(ctx, in);
}

/// x + bias (bias broadcast over the last axis), or x when there is no bias. The addition gets `ctx`, so
/// it may write over x where x is the node's dying input: x is not to be read after.
Tensor with_bias(const OpContext& ctx, const Tensor& x, const Tensor* bias) {
  if (bias == nullptr || bias->size() == 0) return x;
  return run_standard(ctx, "Add", {&x, bias})[0];
}

/// f32 input 0 plus the bias of input `bias_index` (when given, broadcast; none when `bias_index` is
/// 0) through `span(a, o, n)`, or through `slow` element by element where the graph keeps the C
/// library's functions. The output takes the input's place where it dies here. A bias of the width of
/// the last axis is added in the same pass.
template <class Span, class Slow>
Tensor map_f32(const OpContext& ctx, Inputs in, std::size_t bias_index, Span span, Slow slow) {
  const Tensor& input = arg(ctx, in, 0);
  const Tensor* bias = bias_index == 0 ? nullptr : optional_arg(in, bias_index);
  if (bias != nullptr && bias->size() == 0) bias = nullptr;
  const bool row_bias = bias != nullptr && bias->type() == DType::Float && bias->rank() == 1 && input.rank() >= 1 &&
                        bias->shape()[0] == input.shape().back();
  // Another bias broadcasts as the addition has it, into a value of the kernel's own.
  Tensor summed;
  if (bias != nullptr && !row_bias) summed = with_bias(ctx, input, bias);
  const Tensor& x = bias != nullptr && !row_bias ? summed : input;
  if (x.type() != DType::Float) fail(ctx, "needs f32 input");
  Tensor* const own[1] = {&summed};
  const Tensor* const own_input[1] = {&summed};
  OpContext source = ctx;
  if (&x == &summed) source.dying = own;
  const ElementwiseOutput out =
      elementwise_output(source, &x == &summed ? Inputs(own_input) : in, {0}, DType::Float, x.shape());
  const float* a = x.data<float>();
  const float* b = row_bias ? bias->data<float>() : nullptr;
  const std::size_t width = row_bias ? bias->size() : 0;
  float* o = out.data<float>();
  ctx.pool.parallel_for(x.size(), 1U << 13, [&](std::size_t begin, std::size_t end) {
    const float* from = a;
    if (b != nullptr) {
      for (std::size_t i = begin; i < end; ++i) o[i] = a[i] + b[i % width];
      from = o;
    }
    if (!ctx.separate_rounding) {
      span(from + begin, o + begin, end - begin);
      return;
    }
    for (std::size_t i = begin; i < end; ++i) o[i] = slow(from[i]);
  });
  return out.tensor;
}

float gelu_erf_slow(float v) { return 0.5F * v * (1.0F + std::erf(v * 0.70710678118654752F)); }
float gelu_tanh_slow(float v) { return 0.5F * v * (1.0F + std::tanh(0.7978845608028654F * (v + 0.044715F * v * v * v))); }

std::vector<Tensor> op_gelu(const OpContext& ctx, Inputs in) { return {map_f32(ctx, in, 0, gelu_span, gelu_erf_slow)}; }

std::vector<Tensor> op_bias_gelu(const OpContext& ctx, Inputs in) {
  return {map_f32(ctx, in, 1, gelu_span, gelu_erf_slow)};
}

std::vector<Tensor> op_fast_gelu(const OpContext& ctx, Inputs in) {
  return {map_f32(ctx, in, 1, gelu_tanh_span, gelu_tanh_slow)};
}

// x * sigmoid(alpha x): the GELU approximation of CLIP and of SiLU (alpha 1) as the optimiser fuses them.
std::vector<Tensor> op_quick_gelu(const OpContext& ctx, Inputs in) {
  const float alpha = ctx.node.float_or("alpha", 1.702F);
  const auto quick = [alpha](float v) { return v / (1.0F + std::exp(-alpha * v)); };
  return {map_f32(
      ctx, in, 0,
      [&](const float* a, float* o, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) o[i] = quick(a[i]);
      },
      quick)};
}

/// `x` with its last two axes swapped.
Tensor swap_last_axes(const OpContext& ctx, const Tensor& x, const char* which) {
  if (x.rank() < 2) fail(ctx, std::string(which) + " must have rank 2 or more to be transposed, got " + x.describe());
  Node node;
  node.op_type = "Transpose";
  Attribute perm;
  perm.kind = Attribute::Kind::Ints;
  for (std::size_t i = 0; i < x.rank(); ++i) perm.ints.push_back(static_cast<std::int64_t>(i));
  std::swap(perm.ints[x.rank() - 2], perm.ints[x.rank() - 1]);
  node.attributes["perm"] = perm;
  const OpContext inner{node, ctx.opset, ctx.pool};
  std::vector<const Tensor*> args{&x};
  return standard("Transpose")(inner, args)[0];
}

// alpha * op(A) op(B), op transposing the last two axes when transA / transB is set: the scaled
// product of queries and transposed keys as the optimiser fuses it.
std::vector<Tensor> op_fused_matmul(const OpContext& ctx, Inputs in) {
  const Tensor& a = arg(ctx, in, 0);
  const Tensor& b = arg(ctx, in, 1);
  if (ctx.node.int_or("transBatchA", 0) != 0 || ctx.node.int_or("transBatchB", 0) != 0) {
    fail(ctx, "transBatchA and transBatchB are not supported");
  }
  const Tensor left = ctx.node.int_or("transA", 0) != 0 ? swap_last_axes(ctx, a, "A") : a;
  const Tensor right = ctx.node.int_or("transB", 0) != 0 ? swap_last_axes(ctx, b, "B") : b;
  Tensor product = run_standard(ctx, "MatMul", {&left, &right})[0];
  const float alpha = ctx.node.float_or("alpha", 1.0F);
  if (alpha != 1.0F) {
    if (product.type() != DType::Float) fail(ctx, "needs f32 inputs");
    float* p = product.data<float>();
    for (std::size_t i = 0; i < product.size(); ++i) p[i] *= alpha;
  }
  return {product};
}

std::vector<Tensor> op_skip_layer_norm(const OpContext& ctx, Inputs in) {
  const Tensor& x = arg(ctx, in, 0);
  const Tensor& skip = arg(ctx, in, 1);
  const Tensor& gamma = arg(ctx, in, 2);
  const Tensor* beta = optional_arg(in, 3);
  const Tensor* bias = optional_arg(in, 4);
  Tensor sum = run_standard(ctx, "Add", {&x, &skip})[0];
  sum = with_bias(ctx, sum, bias);
  // The standard LayerNormalization over the last axis, with this node's epsilon.
  Node node;
  node.op_type = "LayerNormalization";
  Attribute epsilon;
  epsilon.kind = Attribute::Kind::Float;
  epsilon.f = ctx.node.float_or("epsilon", 1e-12F);
  node.attributes["epsilon"] = epsilon;
  const OpContext inner{node, ctx.opset, ctx.pool};
  std::vector<const Tensor*> args{&sum, &gamma};
  if (beta != nullptr) args.push_back(beta);
  std::vector<Tensor> normed = standard("LayerNormalization")(inner, args);
  return {normed[0], normed[1], normed[2], sum};
}

/// (A - a_zero) x (B - b_zero) * a_scale * b_scale (+ bias), the scales per tensor or per column of B.
Tensor integer_to_float(const OpContext& ctx, const Tensor& a, const Tensor& b, const Tensor& a_scale,
                        const Tensor& b_scale, const Tensor* a_zero, const Tensor* b_zero, const Tensor* bias) {
  std::vector<const Tensor*> args{&a, &b, a_zero, b_zero};
  const Tensor product = standard("MatMulInteger")(ctx, args)[0];
  const auto n = static_cast<std::size_t>(product.shape().back());
  if (a_scale.size() != 1) fail(ctx, "a_scale must be one value");
  if (b_scale.size() != 1 && b_scale.size() != n) fail(ctx, "b_scale must be one value or one per column");
  Tensor out = Tensor::uninitialized(DType::Float, product.shape());
  const std::int32_t* p = product.data<std::int32_t>();
  const float as = a_scale.data<float>()[0];
  const float* bs = b_scale.data<float>();
  float* o = out.data<float>();
  for (std::size_t i = 0; i < product.size(); ++i) {
    o[i] = static_cast<float>(p[i]) * (as * bs[b_scale.size() == 1 ? 0 : i % n]);
  }
  return with_bias(ctx, out, bias);
}

std::vector<Tensor> op_matmul_integer_to_float(const OpContext& ctx, Inputs in) {
  return {integer_to_float(ctx, arg(ctx, in, 0), arg(ctx, in, 1), arg(ctx, in, 2), arg(ctx, in, 3), optional_arg(in, 4),
                           optional_arg(in, 5), optional_arg(in, 6))};
}

std::vector<Tensor> op_dynamic_quantize_matmul(const OpContext& ctx, Inputs in) {
  const Tensor& a = arg(ctx, in, 0);
  std::vector<Tensor> quantized = run_standard(ctx, "DynamicQuantizeLinear", {&a});
  return {integer_to_float(ctx, quantized[0], arg(ctx, in, 1), quantized[1], arg(ctx, in, 2), &quantized[2],
                           optional_arg(in, 3), optional_arg(in, 4))};
}

}  // namespace

void register_contrib(Registry& r) {
  r["com.microsoft:Gelu"] = op_gelu;
  r["com.microsoft:BiasGelu"] = op_bias_gelu;
  r["com.microsoft:FastGelu"] = op_fast_gelu;
  r["com.microsoft:QuickGelu"] = op_quick_gelu;
  r["com.microsoft:FusedMatMul"] = op_fused_matmul;
  r["com.microsoft:SkipLayerNormalization"] = op_skip_layer_norm;
  r["com.microsoft:MatMulIntegerToFloat"] = op_matmul_integer_to_float;
  r["com.microsoft:DynamicQuantizeMatMul"] = op_dynamic_quantize_matmul;
}

}  // namespace ploven::local::onnx::ops
