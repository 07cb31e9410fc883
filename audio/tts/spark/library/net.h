#pragma once
// BiCodec's network on libtorch: the building blocks (snake, weight-normalised convolutions, residual
// units, layer norms with or without a speaker condition, ConvNeXt blocks, the Vocos backbone), the
// quantizers (factorized VQ, residual FSQ), the speaker encoder's decoding half, the feature decoder
// and the wave generator. Backend-library sources only.
//
// Loaders read each tensor at "<prefix>.<name>" with an exact shape (`Scope::get`); a tensor that only
// has to be present and well-shaped (modules decoding never runs) is checked with `Scope::check` and not
// copied. Failures are thrown as AudioError (Network) with the message the caller reports.

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/tts/spark/bicodec.h"
#include "local/weights/weights.h"

namespace ploven::audio::spark::net {

/// Runs `f`, turning libtorch's errors into AudioError (Network) with their text (without libtorch's backtrace).
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const c10::Error& error) {
    throw AudioError::network(error.what_without_backtrace());
  }
}

/// A weight file and a key prefix inside it.
class Scope {
 public:
  Scope(const local::weights::SafetensorsFile& file, std::string prefix) : file_(&file), prefix_(std::move(prefix)) {}
  /// The scope "<prefix>.<name>".
  Scope operator/(const std::string& name) const { return {*file_, key(name)}; }
  /// The tensor "<prefix>.<name>" as 32-bit floats, which must have `shape`.
  at::Tensor get(const std::string& name, std::vector<std::int64_t> shape) const;
  /// Only checks that "<prefix>.<name>" exists with `shape` and converts to floats.
  void check(const std::string& name, const std::vector<std::int64_t>& shape) const;
  std::string key(const std::string& name) const { return prefix_.empty() ? name : prefix_ + "." + name; }

 private:
  const local::weights::TensorView& find(const std::string& name, const std::vector<std::int64_t>& shape) const;
  const local::weights::SafetensorsFile* file_;
  std::string prefix_;
};

struct Snake1d {
  at::Tensor alpha;    // (1, C, 1)
  at::Tensor inverse{};  // 1 / (alpha + 1e-9), made once at load (computed per call when left undefined)
  static Snake1d load(const Scope& s, std::int64_t channels);
  at::Tensor forward(const at::Tensor& x) const;
};

/// A plain convolution (its weight already normalised when it came from weight_g/weight_v).
struct Conv1d {
  at::Tensor weight, bias;
  std::int64_t stride = 1, padding = 0, dilation = 1, groups = 1;
  at::Tensor forward(const at::Tensor& x) const;
};

/// g · v / sqrt(Σ v² + 1e-12), the sum over every axis but the first.
at::Tensor weight_norm(const at::Tensor& g, const at::Tensor& v);

Conv1d load_wn_conv1d(const Scope& s, std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t padding,
                      std::int64_t dilation);
void check_wn_conv1d(const Scope& s, std::int64_t in, std::int64_t out, std::int64_t kernel);

struct ConvTranspose1d {
  at::Tensor weight, bias;  // weight (in, out / groups, kernel)
  std::int64_t stride = 1, padding = 0, output_padding = 0, groups = 1;
  /// The same layer as one plain convolution (`use_phases`): output step q * stride + r of every channel
  /// is phase r of step q, so the weight becomes (stride * out, in, taps) with taps = ceil(kernel /
  /// stride), its taps reversed, and the bias is repeated per phase. libtorch runs that as one product
  /// where the transposed form scatters its columns back; undefined: the transposed form.
  at::Tensor phases, phase_bias;
  /// Builds `phases` (one group only).
  void use_phases();
  at::Tensor forward(const at::Tensor& x) const;
  /// The output before the padding is cropped: (length - 1) * stride + kernel steps.
  at::Tensor uncropped(const at::Tensor& x) const;
};

struct Linear {
  at::Tensor weight, bias;  // bias may be undefined
  static Linear load(const Scope& s, std::int64_t in, std::int64_t out, bool bias = true);
  static void check(const Scope& s, std::int64_t in, std::int64_t out, bool bias = true);
  at::Tensor forward(const at::Tensor& x) const;
};

struct LayerNorm {
  at::Tensor weight, bias;
  std::int64_t dim = 0;
  static LayerNorm load(const Scope& s, std::int64_t dim);
  at::Tensor forward(const at::Tensor& x) const;
};

struct ResidualUnit {
  Snake1d snake0, snake2;
  Conv1d conv1, conv3;
  static ResidualUnit load(const Scope& s, std::int64_t dim, std::int64_t dilation);
  at::Tensor forward(const at::Tensor& x) const;
};

/// A plain layer norm, or the speaker-conditioned one (scale and shift computed from the condition).
struct NormVariant {
  std::optional<LayerNorm> layer;
  Linear scale, shift;
  std::int64_t dim = 0;
  static NormVariant load(const Scope& s, std::int64_t dim, std::optional<std::int64_t> condition_dim);
  static void check(const Scope& s, std::int64_t dim, std::optional<std::int64_t> condition_dim);
  at::Tensor forward(const at::Tensor& x, const std::optional<at::Tensor>& condition) const;
};

/// How the decoder runs its layers that read a few steps of time around each of theirs (convolutions
/// along time, and what they feed step by step): each whole, its operations on `lockstep` threads, or,
/// where the machine leaves those fewer than `threads`, split along time into stretches, each computed
/// from the layer's input over the stretch and the layer's reach on either side, up to `threads`
/// stretches at once (local::torch::backend::for_pieces). A layer is split into at most 2 * threads
/// stretches, each at least `shortest_work` multiply-adds and `reaches` times its reach long, where they
/// run on more threads than the whole layer.
struct Stretches {
  int lockstep = 1;
  int threads = 1;  // 1: every layer whole
  bool spin = true;  // the stretches' threads spin for a moment between layers
  std::int64_t shortest_work = std::int64_t{1} << 23;
  std::int64_t reaches = 4;
};

/// The stretches a layer of `steps` output steps, which reads `reach` steps beyond them on either side
/// and costs `work` multiply-adds a step, is split into under `s` (1: the layer runs whole).
std::int64_t stretch_count(std::int64_t steps, std::int64_t reach, std::int64_t work, const Stretches& s);

struct ConvNeXtBlock {
  Conv1d dwconv;
  NormVariant norm;
  Linear pwconv1, pwconv2;
  std::optional<at::Tensor> gamma;
  at::Tensor forward(const at::Tensor& h, const std::optional<at::Tensor>& condition) const;
  /// The block from the depthwise convolution's output `conv` on; `h`: the block's input at the same steps.
  at::Tensor after_dwconv(const at::Tensor& conv, const at::Tensor& h, const std::optional<at::Tensor>& condition) const;
};

struct VocosBackbone {
  Conv1d embed;
  NormVariant norm;
  std::vector<ConvNeXtBlock> convnext;
  LayerNorm final_layer_norm;
  static VocosBackbone load(const Scope& s, std::int64_t input_channels, std::int64_t dim, std::int64_t intermediate,
                            std::int64_t num_layers, bool layer_scale, std::optional<std::int64_t> condition_dim);
  static void check(const Scope& s, std::int64_t input_channels, std::int64_t dim, std::int64_t intermediate,
                    std::int64_t num_layers, bool layer_scale, std::optional<std::int64_t> condition_dim);
  at::Tensor forward(const at::Tensor& x, const std::optional<at::Tensor>& condition,
                     const Stretches& stretches = {}) const;
};

struct SamplingBlock {
  std::size_t upsample_scale = 1, downsample_scale = 1;
  std::optional<ConvTranspose1d> de_conv_upsampler;
  std::optional<Conv1d> conv_downsampler;
  static SamplingBlock load(const Scope& s, std::int64_t dim, std::int64_t groups, std::size_t upsample_scale,
                            std::size_t downsample_scale);
  static void check(const Scope& s, std::int64_t dim, std::int64_t groups, std::size_t upsample_scale,
                    std::size_t downsample_scale);
  at::Tensor forward(const at::Tensor& x) const;
};

/// Every time step repeated `s` times in a row: (B, C, T) -> (B, C, T·s).
at::Tensor repeat_interleave_dim2(const at::Tensor& x, std::int64_t s);

/// The feature decoder (the prenet; the postnet is only checked).
struct Decoder {
  Linear linear_pre, linear;
  std::vector<std::pair<SamplingBlock, VocosBackbone>> downsample;
  VocosBackbone vocos_backbone;
  bool conditioned = false;
  static Decoder load(const Scope& s, const FeatureCodecConfig& c);
  static void check(const Scope& s, const FeatureCodecConfig& c);
  at::Tensor forward(const at::Tensor& x, const std::optional<at::Tensor>& condition,
                     const Stretches& stretches = {}) const;
};

struct DecoderBlock {
  Snake1d snake;
  ConvTranspose1d upsample;
  std::vector<ResidualUnit> residuals;
};

struct WaveGenerator {
  Conv1d input_conv, output_conv;
  std::vector<DecoderBlock> blocks;
  Snake1d final_snake;
  static WaveGenerator load(const Scope& s, const WaveGeneratorConfig& c);
  /// `step` is called before each block. The result does not depend on `stretches` beyond the
  /// rounding of the products' sums.
  at::Tensor forward(const at::Tensor& x, const StepCheck& step = {}, const Stretches& stretches = {}) const;
};

struct FactorizedVectorQuantize {
  at::Tensor codebook;  // (codebook_size, codebook_dim)
  std::optional<Conv1d> out_project;
  static FactorizedVectorQuantize load(const Scope& s, std::int64_t input_dim, const QuantizerConfig& c);
  /// ids (B, T) of integers -> (B, input_dim, T).
  at::Tensor decode(const at::Tensor& ids) const;
};

struct Fsq {
  std::vector<std::uint32_t> levels, basis;
  std::uint32_t codebook_size = 0;
  std::size_t num_codebooks = 1;
  /// indices (B, T, c) -> codes (B, T, D).
  at::Tensor indices_to_codes(const at::Tensor& idx) const;
};

struct ResidualFsq {
  std::vector<Fsq> layers;
  std::vector<std::vector<float>> scales;
  std::optional<Linear> project_in, project_out;
  std::int64_t dim = 0, codebook_dim = 0;
  static ResidualFsq load(const Scope& s, const std::vector<std::uint32_t>& levels, std::size_t num_quantizers,
                          std::int64_t dim);
  /// indices (B, T, Q) -> (B, dim, T).
  at::Tensor get_output_from_indices(const at::Tensor& idx) const;
};

struct SpeakerEncoder {
  ResidualFsq quantizer;
  Linear project;
  std::int64_t latent_dim = 0, token_num = 0;
  /// Checks the whole tree (the ECAPA-TDNN and perceiver tensors are verified, not kept).
  static SpeakerEncoder load(const Scope& s, const SpeakerEncoderConfig& c);
  /// global ids (B, token_num, Q) -> speaker vector (B, out_dim).
  at::Tensor detokenize(const at::Tensor& ids) const;
};

/// The decoding half of the model (the feature encoder, the semantic input projection and the postnet
/// are checked at load and not kept).
struct Model {
  FactorizedVectorQuantize quantizer;
  SpeakerEncoder speaker_encoder;
  Decoder prenet;
  WaveGenerator decoder;
  BiCodecConfig config;
  /// Builds every module from `file` in the record's order. Throws AudioError (Network).
  static Model from_weights(const local::weights::SafetensorsFile& file, const BiCodecConfig& config);
  /// semantic (B, T) and global (B, token_num, Q) integer ids -> (B, 1, 320·T). `step` is called before
  /// each stage and each block of the wave generator.
  at::Tensor detokenize(const at::Tensor& semantic, const at::Tensor& global, const StepCheck& step = {},
                        const Stretches& stretches = {}) const;
};

/// The weight file `path` names: the file itself, "<dir>/model.safetensors" or
/// "<dir>/BiCodec/model.safetensors". Throws AudioError (CodecLoad).
std::filesystem::path locate_weights(const std::filesystem::path& path);

}  // namespace ploven::audio::spark::net
