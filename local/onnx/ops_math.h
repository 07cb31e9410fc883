#pragma once
// The elementary functions of the f32 kernels, written without branches or library calls so that a
// loop over them vectorises: e^x within about 1 ulp, erf within about 2, tanh within about 3. The span
// forms run each in the widest vectors the processor has.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace ploven::local::onnx::ops {

/// The polynomial with the given coefficients, highest power first, at `x`, by Horner's rule: one
/// multiply-add a coefficient, in that order.
template <class... Rest>
[[gnu::always_inline]] inline float horner_f32(float x, float first, Rest... rest) {
  float p = first;
  ((p = p * x + rest), ...);
  return p;
}

/// e^x: inf above 88.72, 0 below -87.33 (where e^x is no longer a normal float), NaN for NaN.
[[gnu::always_inline]] inline float exp_f32(float x) {
  constexpr float kHigh = 88.72283F, kLow = -87.33654F;
  float c = x > kHigh ? kHigh : x;
  c = c < kLow ? kLow : c;
  // x = n ln2 + r, |r| <= ln2 / 2, with ln2 in two parts so that n ln2 loses nothing.
  const float n = (c * 1.44269504088896341F + 12582912.0F) - 12582912.0F;
  const float r = (c - n * 0.693359375F) - n * -2.12194440e-4F;
  float p = 1.9875691500e-4F;
  p = p * r + 1.3981999507e-3F;
  p = p * r + 8.3334519073e-3F;
  p = p * r + 4.1665795894e-2F;
  p = p * r + 1.6666665459e-1F;
  p = p * r + 5.0000001201e-1F;
  const float er = p * r * r + r + 1.0F;
  // 2^n from the bits of n + 2^23 (no float-to-int conversion, so NaN is harmless); n = 128 is
  // taken as 2^127 x 2.
  const float top = n > 127.0F ? 1.0F : 0.0F;
  const std::uint32_t biased = std::bit_cast<std::uint32_t>(n - top + 8388735.0F) - 0x4B000000U;
  const float y = er * std::bit_cast<float>(biased << 23) * (1.0F + top);
  const float bounded = x > kHigh ? std::numeric_limits<float>::infinity() : x < kLow ? 0.0F : y;
  return x != x ? x : bounded;
}

/// erf(x): the Taylor series up to |x| = 1, 1 - erfc(|x|) beyond (Numerical Recipes' erfc, relative
/// error below 1.2e-7).
[[gnu::always_inline]] inline float erf_f32(float x) {
  const float s = x * x;
  const float p = horner_f32(s, 9.422759065e-11F, -1.229055530e-9F, 1.480719282e-8F, -1.636584469e-7F,
                             1.646211437e-6F, -1.492565036e-5F, 1.205533298e-4F, -8.548327023e-4F, 5.223977625e-3F,
                             -2.686617065e-2F, 1.128379167e-1F, -3.761263890e-1F, 1.128379167e+0F);
  const float small = x * p;
  float z = std::fabs(x);
  z = z < 10.0F ? z : 10.0F;
  const float t = 1.0F / (1.0F + 0.5F * z);
  const float q = horner_f32(t, 0.17087277F, -0.82215223F, 1.48851587F, -1.13520398F, 0.27886807F, -0.18628806F,
                             0.09678418F, 0.37409196F, 1.00002368F, -1.26551223F);
  const float erfc = t * exp_f32(q - z * z);
  const float large = x < 0.0F ? erfc - 1.0F : 1.0F - erfc;
  const float y = std::fabs(x) <= 1.0F ? small : large;
  return x != x ? x : y;
}

/// tanh(x): x p(x^2) up to |x| = 0.625 (p fitted to tanh(x) / x there, relative error below 2 ulp),
/// 1 - 2 / (e^2|x| + 1) with the sign of x beyond (below 3 ulp; exactly 1 once e^2|x| overflows). NaN for
/// NaN.
[[gnu::always_inline]] inline float tanh_f32(float x) {
  const float s = x * x;
  const float p = horner_f32(s, 2.125637838616967e-3F, -8.155734278261662e-3F, 2.1690327674150467e-2F,
                             -5.394439399242401e-2F, 1.333318054676056e-1F, -3.33333283662796e-1F, 1.0F);
  const float small = x * p;
  const float z = std::fabs(x);
  const float large = 1.0F - 2.0F / (exp_f32(2.0F * z) + 1.0F);
  const float y = z <= 0.625F ? small : x < 0.0F ? -large : large;
  return x != x ? x : y;
}

/// The tanh form of GELU, 0.5 x (1 + tanh(sqrt(2 / pi) (x + 0.044715 x^3))), as x / (1 + e^-2u) for
/// that tanh's argument u: the same value, without the cancellation of 1 + tanh(u) where u is negative
/// (the result's relative error grows with |u| below x = -2 as f32's rounding of u is magnified; the
/// absolute error stays below 1e-6 max(1, |x|)).
[[gnu::always_inline]] inline float gelu_tanh_f32(float x) {
  const float u = 0.7978845608028654F * (x + 0.044715F * x * x * x);
  return x / (1.0F + exp_f32(-2.0F * u));
}

/// o[i] = exp_f32(a[i] - shift) for i < n; `o` may be `a`.
void exp_span(const float* a, float* o, std::size_t n, float shift);
/// o[i] = erf_f32(a[i]) for i < n; `o` may be `a`.
void erf_span(const float* a, float* o, std::size_t n);
/// o[i] = 0.5 a[i] (1 + erf(a[i] / sqrt 2)) for i < n, each value the same wherever the span starts and
/// ends; `o` may be `a`.
void gelu_span(const float* a, float* o, std::size_t n);
/// o[i] = tanh_f32(a[i]) for i < n; `o` may be `a`.
void tanh_span(const float* a, float* o, std::size_t n);
/// o[i] = gelu_tanh_f32(a[i]) for i < n; `o` may be `a`.
void gelu_tanh_span(const float* a, float* o, std::size_t n);

}  // namespace ploven::local::onnx::ops
