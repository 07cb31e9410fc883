#pragma once
// The Oobleck autoencoder of Stable Audio: snake activations, dilated residual units, strided
// convolutions down (encoder) and transposed convolutions up (decoder). Both halves are loaded; only the
// decoder runs. Tensors are (batch, channels, time).
//
// Backend library only (includes ATen).

#include <ATen/ATen.h>

#include <cstdint>
#include <vector>

#include "audio/music/library/weights.h"
#include "audio/music/stable_audio_network.h"

namespace ploven::audio::music::oobleck {

/// x + (1 / (alpha + 1e-9)) · sin²(alpha · x), alpha (1, C, 1) in x's type.
at::Tensor snake(const at::Tensor& x, const at::Tensor& alpha);

struct Conv {
  at::Tensor weight, bias;
  std::int64_t stride = 1, padding = 0, dilation = 1;
  bool transposed = false;
  at::Tensor forward(const at::Tensor& x) const;
};

struct ResidualUnit {
  at::Tensor snake1;
  Conv conv1;
  at::Tensor snake2;
  Conv conv2;
  static ResidualUnit load(const WeightSource& source, std::int64_t channels, std::int64_t dilation);
  at::Tensor forward(const at::Tensor& x) const;
};

struct EncoderBlock {
  std::vector<ResidualUnit> units;
  at::Tensor snake;
  Conv conv;
  static EncoderBlock load(const WeightSource& source, std::int64_t in, std::int64_t out, std::int64_t stride,
                           const std::vector<std::size_t>& dilations);
};

struct DecoderBlock {
  at::Tensor snake;
  Conv conv;
  std::vector<ResidualUnit> units;
  static DecoderBlock load(const WeightSource& source, std::int64_t in, std::int64_t out, std::int64_t stride,
                           const std::vector<std::size_t>& dilations);
  at::Tensor forward(const at::Tensor& x) const;
};

struct Encoder {
  Conv pre_conv;
  std::vector<EncoderBlock> blocks;
  ResidualUnit post_block;
  at::Tensor post_snake;
  Conv final_conv;
  static Encoder load(const WeightSource& source, const stable_audio::OobleckConfig& config);
};

struct Decoder {
  Conv pre_conv;
  ResidualUnit pre_block;
  std::vector<DecoderBlock> blocks;
  at::Tensor post_snake;
  Conv final_conv;
  static Decoder load(const WeightSource& source, const stable_audio::OobleckConfig& config);
  /// latents (B, latent_dim, F) → waveform (B, audio_channels, N), each value in (−1, 1).
  at::Tensor forward(const at::Tensor& z) const;
};

struct Oobleck {
  Encoder encoder;
  Decoder decoder;
  stable_audio::OobleckConfig config;
  /// All-or-nothing: the encoder under "encoder", then the decoder under "decoder".
  static Oobleck load(const WeightSource& source, const stable_audio::OobleckConfig& config);
};

}  // namespace ploven::audio::music::oobleck
