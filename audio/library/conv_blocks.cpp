#include "audio/library/conv_blocks.h"

#include <vector>

namespace ploven::audio::library {

namespace {

// v · g / sqrt(Σ v² + eps), the sum taken over every axis but the first, which g indexes.
at::Tensor normalised_weight(const at::Tensor& v, const at::Tensor& g, double eps, const char* what) {
  TORCH_CHECK(v.dim() == 3, what, ": weight_v must be 3-D, got ", v.sizes());
  TORCH_CHECK(g.dim() == 3 && g.size(0) == v.size(0) && g.size(1) == 1 && g.size(2) == 1, what,
              ": weight_g must be (", v.size(0), ", 1, 1), got ", g.sizes());
  const at::Tensor v32 = v.to(at::kFloat);
  at::Tensor norm = v32.pow(2).sum({1, 2}, /*keepdim=*/true);
  if (eps != 0.0) norm = norm + eps;
  return (v32 * (g.to(at::kFloat) / norm.sqrt())).contiguous();
}

}  // namespace

at::Tensor wn_conv1d_weight(const at::Tensor& weight_v, const at::Tensor& weight_g, double eps) {
  return normalised_weight(weight_v, weight_g, eps, "wn_conv1d_weight");
}

at::Tensor wn_conv_transpose1d_weight(const at::Tensor& weight_v, const at::Tensor& weight_g, double eps) {
  return normalised_weight(weight_v, weight_g, eps, "wn_conv_transpose1d_weight");
}

at::Tensor snake(const at::Tensor& x, const at::Tensor& alpha) {
  TORCH_CHECK(x.dim() >= 3, "snake: input must have at least 3 dimensions, got ", x.dim());
  const std::vector<int64_t> shape(x.sizes().begin(), x.sizes().end());
  const at::Tensor flat = x.dim() == 3 ? x : x.reshape({shape[0], shape[1], -1});
  const at::Tensor a = alpha.to(flat.scalar_type());
  const at::Tensor e = at::scalar_tensor(1e-9, at::kFloat).to(flat.scalar_type());
  // In place on one buffer: the same operations in the same order as x + inv · sin(a·x)², one
  // allocation instead of four (the activations of a codec are hundreds of megabytes).
  at::Tensor y = a * flat;
  y.sin_();
  y.mul_(y);
  y.mul_((a + e).reciprocal());
  y.add_(flat);
  return x.dim() == 3 ? y : y.reshape(shape);
}

}  // namespace ploven::audio::library
