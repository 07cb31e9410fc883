#pragma once
// The DAC network on ATen (backend library only): a convolutional encoder (512 samples to one latent
// frame), a residual vector quantizer (one index per codebook and frame, and back) and a convolutional
// decoder. Built once from a checkpoint with every weight normalisation folded in; immutable after,
// so concurrent callers share it.

#include <ATen/ATen.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "audio/codec/dac_network.h"
#include "audio/error.h"

namespace ploven::audio::dac::library {

/// Reads tensors at a dotted key prefix; a child appends its segment.
class WeightReader {
 public:
  WeightReader(const WeightSource& source, std::string prefix) : source_(&source), prefix_(std::move(prefix)) {}
  WeightReader child(std::string_view segment) const;
  WeightReader child(std::size_t index) const { return child(std::to_string(index)); }
  /// The tensor `name` under the prefix as f32, of exactly `shape`. Throws AudioError (Network).
  at::Tensor get(std::string_view name, std::vector<int64_t> shape) const;

 private:
  const WeightSource* source_;
  std::string prefix_;
};

/// A weight-normalised convolution (or transposed convolution), its weight folded.
struct DacConv {
  at::Tensor weight;
  at::Tensor bias;
  int64_t stride = 1;
  int64_t padding = 0;
  int64_t dilation = 1;
  bool transposed = false;

  static DacConv load(const WeightReader& at, int64_t in, int64_t out, int64_t kernel, int64_t stride = 1,
                      int64_t padding = 0, int64_t dilation = 1, bool transposed = false);
  at::Tensor forward(const at::Tensor& x) const;
};

struct DacSnake {
  at::Tensor alpha;
  static DacSnake load(const WeightReader& at, int64_t channels);
  at::Tensor forward(const at::Tensor& x) const;
};

struct DacResidualUnit {
  DacSnake snake1;
  DacConv conv1;
  DacSnake snake2;
  DacConv conv2;
  static DacResidualUnit load(const WeightReader& at, int64_t channels, int64_t dilation);
  at::Tensor forward(const at::Tensor& x) const;
};

struct DacEncoderBlock {
  std::array<DacResidualUnit, 3> units;
  DacSnake snake;
  DacConv conv;
  static DacEncoderBlock load(const WeightReader& at, int64_t out_channels, int64_t stride);
  at::Tensor forward(const at::Tensor& x) const;
};

/// The outline the encoder and the decoder share: a convolution in, a chain of blocks, a Snake and a
/// convolution out.
template <class Block>
struct DacBlockChain {
  DacConv first;
  std::vector<Block> blocks;
  DacSnake snake;
  DacConv last;
  /// `step` is called before each block.
  at::Tensor forward(const at::Tensor& x, const StepCheck& step = {}) const;
};

/// `forward`: (B, 1, N) → (B, L, ⌊N / 512⌋).
struct DacEncoder : DacBlockChain<DacEncoderBlock> {
  static DacEncoder load(const WeightReader& at, int64_t width, int64_t latent_dim);
};

struct DacDecoderBlock {
  DacSnake snake;
  DacConv conv;
  std::array<DacResidualUnit, 3> units;
  static DacDecoderBlock load(const WeightReader& at, int64_t in_channels, int64_t stride);
  at::Tensor forward(const at::Tensor& x) const;
};

/// `forward`: (B, L, T) → (B, 1, 512·T), unclipped.
struct DacDecoder : DacBlockChain<DacDecoderBlock> {
  static DacDecoder load(const WeightReader& at, int64_t width, int64_t latent_dim);
};

struct DacVectorQuantizer {
  DacConv in_proj;
  DacConv out_proj;
  at::Tensor codebook;             // (K, 8), as stored
  at::Tensor normalised_codebook;  // its rows divided by their norms plus 1e-12
  at::Tensor codebook_norms;       // (1, K): the row-wise sums of squares of the normalised rows

  static DacVectorQuantizer load(const WeightReader& at, int64_t latent_dim, int64_t codebook_size);
  /// (B, L, T) → the quantized latents (B, L, T) and the indices (B, T), int64.
  std::pair<at::Tensor, at::Tensor> encode(const at::Tensor& z) const;
  /// Indices (B, T) → latents (B, L, T). Throws AudioError (Network) for an index at or above K.
  at::Tensor decode(const at::Tensor& indices) const;
};

struct DacResidualVectorQuantizer {
  std::vector<DacVectorQuantizer> quantizers;
  static DacResidualVectorQuantizer load(const WeightReader& at, int64_t latent_dim, std::size_t n, int64_t size);
  /// (B, L, T) → codes (B, n, T), int64. Throws AudioError (Network) "empty codebooks" when n = 0.
  at::Tensor encode(const at::Tensor& z) const;
  /// Codes (B, n, T) → latents (B, L, T).
  at::Tensor from_codes(const at::Tensor& codes) const;
};

/// The whole network.
class DacModel final : public DacNetwork {
 public:
  /// Builds the encoder under "encoder", the quantizer under "quantizer", the decoder under "decoder".
  /// Throws AudioError (Network) for a missing or mis-shaped weight.
  static DacModel load(const DacModelConfig& config, const WeightSource& weights);

  DacCodes encode(std::span<const float> pcm, const StepCheck& step = {}) const override;
  std::vector<float> decode(std::span<const std::uint32_t> tokens, std::size_t codebooks,
                            const StepCheck& step = {}) const override;

  const DacEncoder& encoder() const noexcept { return encoder_; }
  const DacResidualVectorQuantizer& quantizer() const noexcept { return quantizer_; }
  const DacDecoder& decoder() const noexcept { return decoder_; }

 private:
  DacModelConfig config_;
  DacEncoder encoder_;
  DacResidualVectorQuantizer quantizer_;
  DacDecoder decoder_;
};

}  // namespace ploven::audio::dac::library
