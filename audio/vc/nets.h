#pragma once
// The two networks of voice conversion that run on libtorch: the HuBERT content encoder and the
// NSF-HiFiGAN generator. This header is torch-free: weights cross as float tensors, inputs and
// outputs as float buffers. The backend library registers an `RvcNets` under "audio.rvc".

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/error.h"
#include "local/weights/pth.h"

namespace ploven::audio::vc {

using NamedTensors = std::map<std::string, local::weights::FloatTensor>;

struct NsfHifiganConfig {
  std::vector<std::size_t> upsample_rates{10, 10, 2, 2};
  std::vector<std::size_t> upsample_kernel_sizes{16, 16, 4, 4};
  std::vector<std::size_t> resblock_kernel_sizes{3, 7, 11};
  std::vector<std::vector<std::size_t>> resblock_dilation_sizes{{1, 3, 5}, {1, 3, 5}, {1, 3, 5}};
  std::size_t content_dim = 768;
  std::size_t n_speakers = 109;
  std::size_t pitch_bins = 256;
  std::size_t upsample_initial_channel = 512;
  std::uint32_t sample_rate = 40000;
};

/// The configuration's refusal text, or "" when it is sound. (Inline: both sides of the seam use it.)
inline std::string check_config(const NsfHifiganConfig& c) {
  if (c.upsample_rates.empty()) return "upsample_rates must be non-empty";
  if (c.upsample_rates.size() != c.upsample_kernel_sizes.size()) {
    return "upsample_rates len " + std::to_string(c.upsample_rates.size()) + " != upsample_kernel_sizes len " +
           std::to_string(c.upsample_kernel_sizes.size());
  }
  if (c.resblock_kernel_sizes.empty()) return "resblock_kernel_sizes must be non-empty";
  if (c.resblock_kernel_sizes.size() != c.resblock_dilation_sizes.size()) {
    return "resblock_kernel_sizes len " + std::to_string(c.resblock_kernel_sizes.size()) +
           " != resblock_dilation_sizes len " + std::to_string(c.resblock_dilation_sizes.size());
  }
  if (c.upsample_initial_channel == 0) return "upsample_initial_channel must be > 0";
  const std::size_t stages = c.upsample_rates.size();
  if (stages >= 64 || (c.upsample_initial_channel >> stages) == 0) {
    return "upsample_initial_channel " + std::to_string(c.upsample_initial_channel) + " is too small for " +
           std::to_string(stages) + " stages (would reach 0 channels)";
  }
  return "";
}

class HubertNet {
 public:
  virtual ~HubertNet() = default;
  /// The width of a content vector (768 for hubert_base).
  virtual std::size_t width() const = 0;
  /// The last layer's output for 16 kHz samples (at least 400): (T, 768) row-major, T frames.
  virtual std::vector<float> forward(std::span<const float> samples, std::size_t& frames) const = 0;
};

class GeneratorNet {
 public:
  virtual ~GeneratorNet() = default;
  /// The content width it takes (768 by default).
  virtual std::size_t content_dim() const = 0;
  /// `content` is (content_dim, n) row-major; `coarse` and `pitch_hz` hold n values. Returns n * U
  /// samples.
  virtual std::vector<float> forward(std::span<const float> content, std::size_t channels,
                                     std::span<const std::int64_t> coarse, std::span<const float> pitch_hz,
                                     std::int64_t speaker_id) const = 0;
};

class RvcNets {
 public:
  virtual ~RvcNets() = default;
  /// Builds the encoder from the checkpoint's state tensors (weight normalisation folded). The networks
  /// take the tensors whole: their weights are the tensors' own floats, not copies of them.
  /// Throws AudioError (Network).
  virtual std::shared_ptr<const HubertNet> hubert(NamedTensors tensors) const = 0;
  /// Builds the generator; the widths the tensors set replace those of `config`. Throws AudioError:
  /// NetworkInput with the configuration's refusal, Network for a missing or misshapen tensor.
  virtual std::shared_ptr<const GeneratorNet> generator(NamedTensors tensors, const NsfHifiganConfig& config) const = 0;
  /// Seeds the excitation noise (for reproducible test runs).
  virtual void seed(std::uint64_t seed) const = 0;
};

/// The mapped name of a stored generator tensor, or "" with `dropped` true.
std::string remap_generator_key(const std::string& stored, bool& dropped);

/// Folds weight-normalised pairs: every `X.weight_g` with `X.weight_v` becomes `X.weight`
/// (v * g / ||v||, the norm over every axis but the first). Throws AudioError (Network) for a pair with
/// an empty dimension.
void fold_weight_norm(NamedTensors& tensors);

}  // namespace ploven::audio::vc
