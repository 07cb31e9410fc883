#pragma once
// The MusicGen family's networks as the engine side sees them: plain C++ values only, no torch types.
// The networks live in the libtorch backend library (library/), registered under kMusicGenEntry; the
// backends reach them with local::torch::entry_as<MusicGenFactory>(kMusicGenEntry).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/error.h"

namespace ploven::audio::music {

inline constexpr const char* kMusicGenEntry = "audio.musicgen";

/// The T5 text encoder's shape (t5-base for every published checkpoint).
struct T5Shape {
  std::int64_t vocab_size = 32128;
  std::int64_t d_model = 768;
  std::int64_t d_kv = 64;
  std::int64_t d_ff = 3072;
  std::int64_t num_layers = 12;
  std::int64_t num_heads = 12;
  std::int64_t relative_attention_num_buckets = 32;
  std::int64_t relative_attention_max_distance = 128;
  double layer_norm_epsilon = 1e-6;
  std::uint32_t pad_token_id = 0;
};

/// The EnCodec codec's shape; its decoder half turns codes into a waveform.
struct EncodecShape {
  std::uint32_t sampling_rate = 32000;
  std::vector<std::int64_t> upsampling_ratios{8, 5, 4, 4};
  std::int64_t audio_channels = 1;
  std::int64_t hidden_size = 128;
  std::int64_t num_filters = 64;
  std::int64_t num_residual_layers = 1;
  std::int64_t kernel_size = 7;
  std::int64_t last_kernel_size = 7;
  std::int64_t residual_kernel_size = 3;
  std::int64_t dilation_growth_rate = 2;
  std::int64_t compress = 2;
  std::int64_t num_lstm_layers = 2;
  std::int64_t codebook_size = 2048;
  std::int64_t codebook_dim = 128;

  /// Samples per code frame: the product of the upsampling ratios.
  std::int64_t hop_length() const {
    std::int64_t hop = 1;
    for (std::int64_t ratio : upsampling_ratios) hop *= ratio;
    return hop;
  }
};

/// The token decoder's shape.
struct DecoderShape {
  std::int64_t hidden_size = 1024;
  std::int64_t num_hidden_layers = 24;
  std::int64_t num_attention_heads = 16;
  std::int64_t ffn_dim = 4096;
  std::int64_t vocab_size = 2048;
  std::int64_t max_position_embeddings = 2048;
  std::int64_t num_codebooks = 4;
  std::uint32_t pad_token_id = 2048;
  bool scale_embedding = false;
};

/// A whole model's configuration, built in code by the backends.
struct MusicGenModelConfig {
  T5Shape text_encoder;
  EncodecShape audio_encoder;
  DecoderShape decoder;

  /// MusicGen "small", "medium" or "large" (32 kHz). Throws std::invalid_argument for another name.
  static MusicGenModelConfig musicgen(const std::string& variant);
  /// AudioGen (16 kHz).
  static MusicGenModelConfig audiogen();
};

/// The sampling settings of one generation.
struct GenerationParams {
  std::optional<double> temperature = 1.0;
  std::optional<double> top_p = 0.9;
  std::optional<std::uint32_t> top_k = 250;
  std::size_t max_steps = 0;
  double guidance_scale = 3.0;
  std::uint64_t seed = 0;
};

/// Codes of every codebook, codebook-major (all frames of codebook 0, then codebook 1, ...).
struct TokenGrid {
  std::vector<std::uint32_t> codes;
  std::size_t frames = 0;
  std::size_t num_codebooks = 0;
  friend bool operator==(const TokenGrid&, const TokenGrid&) = default;
};

/// Told after each decoding step (steps done, steps in all); answering false stops the generation,
/// which then throws AudioError (GenerationStopped).
using StepObserver = std::function<bool(std::size_t done, std::size_t total)>;

/// A loaded model. Used by one generation at a time (the backends hold it under their engine lock).
/// Failures are AudioError (MusicTensor).
class MusicGenNetwork {
 public:
  virtual ~MusicGenNetwork() = default;
  /// The autoregressive loop over the prompt's token ids: the delay pattern, classifier-free guidance
  /// against the encoding of a lone pad token, seeded sampling.
  virtual TokenGrid generate_codes(std::span<const std::uint32_t> prompt_ids, const GenerationParams& params,
                                   const StepObserver& observer) = 0;
  /// The waveform of a grid (hop_length samples per frame); empty for 0 frames.
  virtual std::vector<float> decode_codes(const TokenGrid& grid) = 0;
};

/// The registered entry: builds a network from a safetensors checkpoint (memory-mapped) whose tensors sit
/// under "text_encoder", "audio_encoder", "decoder" and "enc_to_dec_proj". Throws AudioError (MusicTensor)
/// at the first missing or mis-shaped tensor.
class MusicGenFactory {
 public:
  virtual ~MusicGenFactory() = default;
  virtual std::unique_ptr<MusicGenNetwork> load(const std::filesystem::path& weights,
                                                const MusicGenModelConfig& config) const = 0;
};

}  // namespace ploven::audio::music
