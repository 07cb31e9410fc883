#pragma once
// The seeded sampler of token scores: greedy choice, or sampling at a temperature from the whole
// distribution, the top k tokens, the nucleus reaching top_p, or top k then top p. One random stream
// (SplitMix64-seeded xoshiro256**) serves every draw in order, so a seed gives the same tokens on every
// run. No torch types.

#include <cstdint>
#include <optional>
#include <span>

namespace ploven::audio::music {

class LogitsSampler {
 public:
  /// Greedy when `temperature` is absent or below 1e-7.
  LogitsSampler(std::uint64_t seed, std::optional<double> temperature, std::optional<std::uint32_t> top_k,
                std::optional<double> top_p);

  /// The index drawn from `scores` (one per token). Throws AudioError (MusicTensor) for an empty vector or
  /// scores that leave no finite choice.
  std::uint32_t sample(std::span<const float> scores);

  /// The next uniform value in [0, 1) of the random stream.
  double next_uniform();

 private:
  std::uint64_t state_[4];
  std::optional<double> temperature_;
  std::optional<std::uint32_t> top_k_;
  std::optional<double> top_p_;
};

}  // namespace ploven::audio::music
