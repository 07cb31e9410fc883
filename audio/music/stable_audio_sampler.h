#pragma once
// The Stable Audio samplers: seeded Gaussian noise (SplitMix64 seeding, xoshiro256**, Box–Muller),
// the noise-level schedules, and the v-prediction update loop that calls the diffusion transformer
// once per step. The latents are f32 values row-major; the denoiser is any callable.
//
// Concurrency: samplers are immutable and shared; concurrent `sample` calls are independent.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/runtime/cancel.h"

namespace ploven::audio::stable_audio {

/// `count` standard normal values from `seed`, each multiplied by `scale`. Exact to the bit.
std::vector<float> seeded_noise(std::size_t count, std::uint64_t seed, float scale);

/// (x − σ·v) / sqrt(σ² + 1), as x·(1/sqrt(σ²+1)) − v·(σ/sqrt(σ²+1)) with f32 factors.
std::vector<float> v_to_denoised(std::span<const float> x, std::span<const float> v, float sigma);

/// The Karras schedule: (a + i/(n−1)·(b − a))^7 with a = sigma_max^(1/7), b = sigma_min^(1/7), in f64,
/// each stored as f32.
std::vector<float> karras_sigmas(std::size_t steps, float sigma_min, float sigma_max);

/// The prediction v of the latents x at noise level σ; same length as x.
using Denoiser = std::function<std::vector<float>(std::span<const float> x, float sigma)>;

/// Thrown by `sample` when its cancel flag is set between steps.
struct SamplingCancelled {};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual std::size_t num_steps() const = 0;
  /// The step levels σ_0 … σ_(n−1), without the trailing 0.
  virtual std::vector<float> sigmas() const = 0;
  /// (t, σ) per step, t = σ / (σ + 1) in f32.
  std::vector<std::pair<float, float>> schedule() const;
  /// Latents of `shape` from the seed's noise (scaled by σ_0) through every step; `cancelled`, when set,
  /// ends the loop before the next step with SamplingCancelled, and so does `token` (whose `step` each
  /// step calls, when given) once cancelled. The denoiser's exceptions pass through.
  std::vector<float> sample(std::span<const std::size_t> shape, std::uint64_t seed, const Denoiser& denoiser,
                            const std::atomic<bool>* cancelled = nullptr,
                            const rt::CancelToken* token = nullptr) const;

 protected:
  /// Whether the second-order multistep correction applies.
  virtual bool multistep() const noexcept = 0;
  /// The noise scale when there are no steps at all.
  virtual float initial_scale() const noexcept { return 1.0f; }
};

/// A first-order sampler over a fixed list of levels.
class SigmaListSampler final : public Sampler {
 public:
  explicit SigmaListSampler(std::vector<float> sigmas) : sigmas_(std::move(sigmas)) {}
  /// 80.0, 32.0, 12.8, 5.12, 2.048, 0.819, 0.328, 0.03.
  static SigmaListSampler small();
  std::size_t num_steps() const override { return sigmas_.size(); }
  std::vector<float> sigmas() const override { return sigmas_; }

 protected:
  bool multistep() const noexcept override { return false; }

 private:
  std::vector<float> sigmas_;
};

/// The Karras schedule with a second-order multistep correction.
class KarrasSampler final : public Sampler {
 public:
  KarrasSampler(std::size_t steps, float sigma_min, float sigma_max)
      : steps_(steps), sigma_min_(sigma_min), sigma_max_(sigma_max) {}
  /// 100 steps from 80.0 to 0.002.
  static KarrasSampler open10() { return {100, 0.002f, 80.0f}; }
  std::size_t num_steps() const override { return steps_; }
  std::vector<float> sigmas() const override;

 protected:
  bool multistep() const noexcept override { return true; }
  float initial_scale() const noexcept override { return sigma_max_; }

 private:
  std::size_t steps_;
  float sigma_min_;
  float sigma_max_;
};

}  // namespace ploven::audio::stable_audio
