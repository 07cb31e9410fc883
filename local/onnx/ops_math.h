#pragma once
// The elementary functions of the f32 kernels, written without branches or library calls so that a
// loop over them vectorises: e^x within about 1 ulp, erf within about 2. The span forms run each in
// the widest vectors the processor has.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace ploven::onnx::ops {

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
  float p = 9.422759065e-11F;
  p = p * s + -1.229055530e-9F;
  p = p * s + 1.480719282e-8F;
  p = p * s + -1.636584469e-7F;
  p = p * s + 1.646211437e-6F;
  p = p * s + -1.492565036e-5F;
  p = p * s + 1.205533298e-4F;
  p = p * s + -8.548327023e-4F;
  p = p * s + 5.223977625e-3F;
  p = p * s + -2.686617065e-2F;
  p = p * s + 1.128379167e-1F;
  p = p * s + -3.761263890e-1F;
  p = p * s + 1.128379167e+0F;
  const float small = x * p;
  float z = std::fabs(x);
  z = z < 10.0F ? z : 10.0F;
  const float t = 1.0F / (1.0F + 0.5F * z);
  float q = 0.17087277F;
  q = q * t + -0.82215223F;
  q = q * t + 1.48851587F;
  q = q * t + -1.13520398F;
  q = q * t + 0.27886807F;
  q = q * t + -0.18628806F;
  q = q * t + 0.09678418F;
  q = q * t + 0.37409196F;
  q = q * t + 1.00002368F;
  q = q * t + -1.26551223F;
  const float erfc = t * exp_f32(q - z * z);
  const float large = x < 0.0F ? erfc - 1.0F : 1.0F - erfc;
  const float y = std::fabs(x) <= 1.0F ? small : large;
  return x != x ? x : y;
}

/// o[i] = exp_f32(a[i] - shift) for i < n; `o` may be `a`.
void exp_span(const float* a, float* o, std::size_t n, float shift);
/// o[i] = erf_f32(a[i]) for i < n; `o` may be `a`.
void erf_span(const float* a, float* o, std::size_t n);
/// o[i] = 0.5 a[i] (1 + erf(a[i] / sqrt 2)) for i < n; `o` may be `a`.
void gelu_span(const float* a, float* o, std::size_t n);

}  // namespace ploven::onnx::ops
