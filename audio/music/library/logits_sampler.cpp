/*
 * Turns a vector of token scores into one token index, by plain argmax or by a random draw. The
 * drawing path sorts candidates, cuts them to top k, applies a softmax, cuts again to the top_p
 * nucleus and walks the cumulative mass. Each such draw advances the shared generator state once,
 * while the greedy path leaves it untouched, so the order of calls decides the tokens.
 */
#include "audio/music/library/logits_sampler.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "audio/error.h"

namespace ploven::audio::music {

namespace {

std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Needs k from 1 to 63, since a shift by 64 is undefined; the callers pass 7 and 45.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

LogitsSampler::LogitsSampler(std::uint64_t seed, std::optional<double> temperature,
                             std::optional<std::uint32_t> top_k, std::optional<double> top_p)
    : temperature_(temperature), top_k_(top_k), top_p_(top_p) {
  std::uint64_t x = seed;
  for (std::uint64_t& word : state_) word = splitmix64(x);
}

double LogitsSampler::next_uniform() {
  std::uint64_t* s = state_;
  const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
  const std::uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  // The upper 53 bits fill a double's mantissa exactly, so the largest result is 1 - 2^-53.
  return static_cast<double>(result >> 11) * 0x1.0p-53;
}

std::uint32_t LogitsSampler::sample(std::span<const float> scores) {
  if (scores.empty()) throw AudioError::music_tensor("cannot sample from an empty score vector");
  const std::size_t n = scores.size();
  if (!temperature_ || *temperature_ < 1e-7) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i) {
      if (scores[i] > scores[best]) best = i;
    }
    return static_cast<std::uint32_t>(best);
  }
  // Candidates by descending score (ties by index), cut to the top k.
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0U);
  auto higher = [&](std::uint32_t a, std::uint32_t b) { return scores[a] > scores[b] || (scores[a] == scores[b] && a < b); };
  std::size_t keep = n;
  if (top_k_ && *top_k_ > 0 && *top_k_ < n) keep = *top_k_;
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), higher);
  order.resize(keep);
  // Softmax at the temperature over the candidates.
  const double t = *temperature_;
  const double top = static_cast<double>(scores[order[0]]) / t;
  if (!std::isfinite(top)) throw AudioError::music_tensor("cannot sample: the scores have no finite maximum");
  std::vector<double> probs(keep);
  double total = 0.0;
  for (std::size_t i = 0; i < keep; ++i) {
    // Subtracting top makes the largest exponent 0, so exp cannot overflow for large scores or low
    // temperatures.
    probs[i] = std::exp(static_cast<double>(scores[order[i]]) / t - top);
    total += probs[i];
  }
  for (double& p : probs) p /= total;
  // The smallest leading set whose mass reaches top_p.
  if (top_p_ && *top_p_ < 1.0) {
    double mass = 0.0;
    std::size_t cut = keep;
    for (std::size_t i = 0; i < keep; ++i) {
      mass += probs[i];
      // With probabilities 0.5, 0.3, 0.2 and top_p 0.7, the mass reaches 0.8 at the second entry
      // and cut is 2.
      if (mass >= *top_p_) {
        cut = i + 1;
        break;
      }
    }
    probs.resize(cut);
    order.resize(cut);
  }
  const double mass = std::accumulate(probs.begin(), probs.end(), 0.0);
  const double u = next_uniform() * mass;
  double running = 0.0;
  for (std::size_t i = 0; i < probs.size(); ++i) {
    running += probs[i];
    if (u < running) return order[i];
  }
  // Reached when rounding lifts u to the full mass.
  return order.back();
}

}  // namespace ploven::audio::music
