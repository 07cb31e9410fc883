// The com.microsoft operators that ONNX Runtime's optimiser and quantiser write into BERT graphs:
// Gelu, FastGelu, BiasGelu, QuickGelu, SkipLayerNormalization, FusedMatMul, MatMulIntegerToFloat and
// DynamicQuantizeMatMul.

#include <cmath>

#include "local/onnx/ops_common.h"
#include "local/onnx/ops_math.h"

namespace ploven::onnx::ops {
namespace {

Kernel standard(const char* op) { return find_kernel("", op); }

std::vector<Tensor> run_standard(const OpContext& ctx, const char* op, std::vector<const Tensor*> in) {
  return standard(op)(ctx, in);
}

/// x + bias (bias broadcast over the last axis), or x when there is no bias.
Tensor with_bias(const OpContext& ctx, const Tensor& x, const Tensor* bias) {
  if (bias == nullptr || bias->size() == 0) return x;
  return run_standard(ctx, "Add", {&x, bias})[0];
}

Tensor gelu_erf(const OpContext& ctx, const Tensor& x) {
  if (x.type() != DType::Float) fail(ctx, "needs f32 input");
  Tensor out = Tensor::uninitialized(DType::Float, x.shape());
  const float* a = x.data<float>();
  float* o = out.data<float>();
  ctx.pool.parallel_for(x.size(), 1U << 15, [&](std::size_t begin, std::size_t end) {
    if (!ctx.separate_rounding) {
      gelu_span(a + begin, o + begin, end - begin);
      return;
    }
    for (std::size_t i = begin; i < end; ++i) o[i] = 0.5F * a[i] * (1.0F + std::erf(a[i] * 0.70710678118654752F));
  });
  return out;
}

std::vector<Tensor> op_gelu(const OpContext& ctx, Inputs in) { return {gelu_erf(ctx, arg(ctx, in, 0))}; }

std::vector<Tensor> op_bias_gelu(const OpContext& ctx, Inputs in) {
  return {gelu_erf(ctx, with_bias(ctx, arg(ctx, in, 0), optional_arg(in, 1)))};
}

std::vector<Tensor> op_fast_gelu(const OpContext& ctx, Inputs in) {
  const Tensor y = with_bias(ctx, arg(ctx, in, 0), optional_arg(in, 1));
  if (y.type() != DType::Float) fail(ctx, "needs f32 input");
  Tensor out = Tensor::uninitialized(DType::Float, y.shape());
  const float* a = y.data<float>();
  float* o = out.data<float>();
  ctx.pool.parallel_for(y.size(), 1U << 15, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const float v = a[i];
      o[i] = 0.5F * v * (1.0F + std::tanh(0.7978845608028654F * (v + 0.044715F * v * v * v)));
    }
  });
  return {out};
}

// x * sigmoid(alpha x): the GELU approximation of CLIP and of SiLU (alpha 1) as the optimiser fuses them.
std::vector<Tensor> op_quick_gelu(const OpContext& ctx, Inputs in) {
  const Tensor& x = arg(ctx, in, 0);
  if (x.type() != DType::Float) fail(ctx, "needs f32 input");
  const float alpha = ctx.node.float_or("alpha", 1.702F);
  Tensor out = Tensor::uninitialized(DType::Float, x.shape());
  const float* a = x.data<float>();
  float* o = out.data<float>();
  ctx.pool.parallel_for(x.size(), 1U << 15, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) o[i] = a[i] / (1.0F + std::exp(-alpha * a[i]));
  });
  return {out};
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

}  // namespace ploven::onnx::ops
