/*
 * Turns a seed into latents by drawing scaled noise and walking it down a list of noise levels.
 * The base class owns the loop, while the derived samplers supply the levels and say whether the
 * multistep correction applies. Each pass asks the denoiser for a prediction, converts it to a
 * denoised estimate and mixes that with the current latents. The estimate and its level carry over
 * to the next pass, so the steps must run in order. Nothing is kept between calls, because the
 * generator and the buffers are local.
 */
#include "audio/music/stable_audio_sampler.h"

#include <cmath>
#include <stdexcept>

namespace ploven::audio::stable_audio {

namespace {

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

std::uint64_t splitmix_finish(std::uint64_t z) noexcept {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return z;
}

std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

// xoshiro256**, seeded from the SplitMix64 sequence of the seed (its second to fifth outputs).
class Xoshiro {
 public:
  // The k-th SplitMix64 output depends only on seed + k · kGolden, so the four words are computed
  // directly, without a running state. The unsigned sums wrap, which makes large seeds valid.
  explicit Xoshiro(std::uint64_t seed) noexcept
      : s_{splitmix_finish(seed + 2 * kGolden), splitmix_finish(seed + 3 * kGolden),
           splitmix_finish(seed + 4 * kGolden), splitmix_finish(seed + 5 * kGolden)} {}

  std::uint64_t next() noexcept {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    // Both the result and this shifted copy need the old s_[1], so they are taken before the xors
    // below change it.
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // In (0, 1]: the top 24 bits, centred in their interval.
  float uniform() noexcept {
    // The added half keeps the value above zero, so the logarithm in seeded_noise stays finite.
    // The largest draw, 1 − 2^-25, rounds to 1.0f, which gives a radius of zero.
    return static_cast<float>((static_cast<double>(next() >> 40) + 0.5) * (1.0 / 16777216.0));
  }

 private:
  std::uint64_t s_[4];
};

}  // namespace

std::vector<float> seeded_noise(std::size_t count, std::uint64_t seed, float scale) {
  Xoshiro rng(seed);
  std::vector<float> out;
  out.reserve(count);
  while (out.size() < count) {
    // Two separate statements fix which draw becomes the radius and which the angle; swapping them
    // would change the values for a given seed.
    const float u1 = rng.uniform();
    const float u2 = rng.uniform();
    const float rho = std::sqrt(-2.0f * std::log(u1));
    const float theta = u2 * 6.2831855f;
    out.push_back(rho * std::cos(theta) * scale);
    // An odd count drops the sine half of its last pair: 3 values use two pairs, or four draws.
    if (out.size() < count) out.push_back(rho * std::sin(theta) * scale);
  }
  return out;
}

std::vector<float> v_to_denoised(std::span<const float> x, std::span<const float> v, float sigma) {
  if (x.size() != v.size()) throw std::invalid_argument("v_to_denoised: x and v differ in size");
  const float norm = std::sqrt(sigma * sigma + 1.0f);
  const float cx = 1.0f / norm;
  const float cv = sigma / norm;
  std::vector<float> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] * cx - v[i] * cv;
  return out;
}

std::vector<float> karras_sigmas(std::size_t steps, float sigma_min, float sigma_max) {
  constexpr double kInverseRho = 0.14285714285714285;
  const double a = std::pow(static_cast<double>(sigma_max), kInverseRho);
  const double b = std::pow(static_cast<double>(sigma_min), kInverseRho);
  std::vector<float> out;
  out.reserve(steps);
  for (std::size_t i = 0; i < steps; ++i) {
    // One step is the start level alone (the formula's i/(n-1) has no value there).
    const double ramp = steps > 1 ? static_cast<double>(i) / static_cast<double>(steps - 1) : 0.0;
    out.push_back(static_cast<float>(std::pow(a + ramp * (b - a), 7.0)));
  }
  return out;
}

std::vector<float> KarrasSampler::sigmas() const { return karras_sigmas(steps_, sigma_min_, sigma_max_); }

SigmaListSampler SigmaListSampler::small() {
  return SigmaListSampler({80.0f, 32.0f, 12.8f, 5.12f, 2.048f, 0.819f, 0.328f, 0.03f});
}

std::vector<std::pair<float, float>> Sampler::schedule() const {
  std::vector<std::pair<float, float>> out;
  for (float sigma : sigmas()) out.emplace_back(sigma / (sigma + 1.0f), sigma);
  return out;
}

std::vector<float> Sampler::sample(std::span<const std::size_t> shape, std::uint64_t seed, const Denoiser& denoiser,
                                   const std::atomic<bool>* cancelled, const rt::CancelToken* token) const {
  std::vector<float> levels = sigmas();
  // The Karras sampler starts from its sigma_max even with no steps; the list from its first level.
  const float start = levels.empty() ? initial_scale() : levels.front();
  // The closing zero is the target of the last step, so n levels give n passes. With no levels it
  // stands alone and the loop never runs.
  levels.push_back(0.0f);
  std::size_t count = 1;
  for (std::size_t d : shape) count *= d;
  std::vector<float> x = seeded_noise(count, seed, start);

  std::vector<float> previous;
  float sigma_previous = 0.0f;
  for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
    // The token counts a step before the flag is looked at and before the denoiser runs, so a
    // cancelled step costs no network call.
    if (token != nullptr && !token->step()) throw SamplingCancelled{};
    if (cancelled != nullptr && cancelled->load(std::memory_order_relaxed)) throw SamplingCancelled{};
    const float sigma = levels[i];
    const float sigma_next = levels[i + 1];
    std::vector<float> v = denoiser(x, sigma);
    if (v.size() != x.size()) throw std::length_error("denoiser output has the wrong size");
    std::vector<float> denoised = v_to_denoised(x, v, sigma);
    const float ratio = sigma > 0.0f ? static_cast<float>(static_cast<double>(sigma_next) / sigma) : 0.0f;
    const float step = static_cast<float>(static_cast<double>(sigma_next) - sigma);
    std::vector<float> next(x.size());
    for (std::size_t k = 0; k < x.size(); ++k) next[k] = x[k] * ratio - denoised[k] * step;
    // The first pass has no earlier estimate, and two nearly equal levels would make the divisor
    // below vanish; both cases keep the first-order result.
    if (multistep() && !previous.empty() && std::fabs(sigma - sigma_previous) > 1.1920929e-7f) {
      const float factor = static_cast<float>(-0.5 * (static_cast<double>(sigma_next) - sigma) /
                                              (static_cast<double>(sigma) - sigma_previous));
      for (std::size_t k = 0; k < x.size(); ++k) next[k] += (denoised[k] - previous[k]) * factor;
    }
    // The estimate can be moved away only here, after the correction has read it.
    previous = std::move(denoised);
    sigma_previous = sigma;
    x = std::move(next);
  }
  return x;
}

}  // namespace ploven::audio::stable_audio
