#pragma once
// Functional building blocks of the convolutional audio codecs on ATen (backend library only): the
// effective weights of weight-normalised 1-D convolutions and the Snake activation. The codecs fold the
// weight normalisation into a plain weight once, when they load, and call these on every forward pass
// only for the activation. Stateless; safe from any thread.

#include <ATen/ATen.h>

namespace ploven::audio::library {

/// The weight of a weight-normalised 1-D convolution: v · g / n, with `weight_v` v of shape
/// (out, in, kernel), `weight_g` g of shape (out, 1, 1) and, per output channel o,
/// n_o = sqrt(Σ_{i,k} v[o,i,k]² + eps). Throws c10::Error for other shapes.
at::Tensor wn_conv1d_weight(const at::Tensor& weight_v, const at::Tensor& weight_g, double eps);

/// The weight of a weight-normalised transposed 1-D convolution: `weight_v` of shape (in, out, kernel),
/// `weight_g` of shape (in, 1, 1); the norm is taken per input channel over the output-channel and kernel
/// axes, with `eps` inside the square root as above.
at::Tensor wn_conv_transpose1d_weight(const at::Tensor& weight_v, const at::Tensor& weight_g, double eps);

/// Snake: y = x + (1 / (α + 1e-9)) · sin²(α · x), α of shape (1, C, 1) broadcast over batch and time, in
/// x's element type. x is (B, C, T); a higher rank is flattened from the third axis on and shaped back,
/// a lower rank throws c10::Error. With α = 0 the output is x.
at::Tensor snake(const at::Tensor& x, const at::Tensor& alpha);

}  // namespace ploven::audio::library
