#pragma once
// BiCodec, the Spark bundle's speech codec, as the engine side sees it: its built-in hyper-parameters
// and the decoder of speech tokens (semantic ids, one per 320 samples, and the 32 global ids
// of the voice) to a 16 kHz waveform. The network itself runs in the libtorch backend library
// (audio/tts/spark/library/), reached by name through `bicodec_factory()`. Free of torch types.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/error.h"

namespace ploven::audio::spark {

struct FeatureCodecConfig {
  std::size_t in_channels = 1024, dim = 384, intermediate_dim = 2048, num_layers = 12, out_channels = 1024;
  std::vector<std::size_t> ratios{1, 1};
  /// The speaker-vector width of the conditioned norms; absent: plain layer norms.
  std::optional<std::size_t> condition_dim;
};

struct QuantizerConfig {
  std::size_t codebook_size = 8192, codebook_dim = 8;
};

struct SpeakerEncoderConfig {
  std::size_t feature_dim = 128, out_dim = 1024, latent_dim = 128, token_num = 32;
  std::vector<std::uint32_t> levels{4, 4, 4, 4, 4, 4};
  std::size_t num_quantizers = 1, channels = 512, heads = 8, dim_head = 64, ff_mult = 4, depth = 2;
};

struct WaveGeneratorConfig {
  std::size_t in_channels = 1024, channels = 1536;
  std::vector<std::size_t> rates{8, 5, 4, 2};
  std::vector<std::size_t> kernel_sizes{16, 11, 8, 4};
};

/// The codec's hyper-parameters ("BiCodec/config.yaml" is not read).
struct BiCodecConfig {
  FeatureCodecConfig encoder;
  QuantizerConfig quantizer;
  SpeakerEncoderConfig speaker_encoder;
  FeatureCodecConfig prenet;
  FeatureCodecConfig postnet;
  WaveGeneratorConfig decoder;

  /// The values of the published Spark-TTS-0.5B codec.
  static BiCodecConfig builtin() {
    BiCodecConfig c;
    c.prenet.condition_dim = 1024;
    c.postnet.num_layers = 6;
    return c;
  }
};

/// Integer ids with their shape (outermost first); `data` holds the product of `shape` values.
struct IdTensor {
  std::vector<std::uint32_t> data;
  std::vector<std::int64_t> shape;
};

/// A decoded waveform: (batch, 1, samples) in [-1, 1].
struct Waveform {
  std::vector<float> samples;
  std::vector<std::int64_t> shape;
};

/// Called before each step of a decode (the decoder's stages and each block of its wave generator);
/// whatever it throws ends the decode there.
using StepCheck = std::function<void()>;

/// A loaded codec. Immutable; any number of threads may decode at once.
class BiCodec {
 public:
  virtual ~BiCodec() = default;
  /// Semantic ids (B, T) and global ids (B, token_num, num_quantizers) to the waveform (B, 1, 320·T).
  /// Throws AudioError (CodecForward) with the failing step's message, or what `step` throws.
  virtual Waveform detokenize(const IdTensor& semantic, const IdTensor& global, const StepCheck& step = {}) const = 0;
  virtual const BiCodecConfig& config() const noexcept = 0;
};

/// The backend library's entry "audio.spark.bicodec".
class BiCodecFactory {
 public:
  virtual ~BiCodecFactory() = default;
  /// `path`: the weight file, a directory holding "model.safetensors", or a bundle root holding
  /// "BiCodec/model.safetensors". Throws AudioError (the Codec kinds).
  virtual std::shared_ptr<const BiCodec> load(const std::filesystem::path& path, const BiCodecConfig& config) const = 0;
};

inline constexpr const char* kBiCodecEntry = "audio.spark.bicodec";

/// The factory of the backend library. Throws local::torch::TorchUnavailable when it does not open.
const BiCodecFactory& bicodec_factory();

}  // namespace ploven::audio::spark
