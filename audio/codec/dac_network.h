#pragma once
// The DAC network across the libtorch seam: what the codec backend (engine side) asks of the network
// built in the backend library, in plain C++ types. The backend library registers one `DacFactory`
// under the entry name `kDacEntry`.
//
// Failures of the network (a missing or mis-shaped weight, an out-of-range token, any tensor error)
// are thrown as std::exception whose what() is the tensor library's text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ploven::audio::dac {

inline constexpr const char* kDacEntry = "audio.dac";

/// One latent frame stands for this many samples: the strides (2, 4, 8, 8) multiplied.
inline constexpr std::size_t kDacHop = 512;

/// What the network is built from. `n_codebooks`, `codebook_size` and `latent_dim` come from the
/// checkpoint's configuration; the widths are the published model's, smaller only in tests.
struct DacModelConfig {
  std::size_t n_codebooks = 9;
  std::size_t codebook_size = 1024;
  std::size_t latent_dim = 1024;
  std::size_t encoder_width = 64;
  std::size_t decoder_width = 1536;
};

/// One stored tensor: its element type by the safetensors name ("F32", "F16", "BF16", ...), its shape
/// (outermost first) and its bytes, which stay valid while the source lives.
struct WeightView {
  std::string_view dtype;
  std::vector<std::uint64_t> shape;
  std::span<const std::byte> bytes;
};

/// The tensors of a checkpoint by name. Read from one thread at a time while the network is built.
class WeightSource {
 public:
  virtual ~WeightSource() = default;
  virtual std::optional<WeightView> find(const std::string& name) const = 0;
  /// Says that the network holds a copy of `copied`, bytes of a view this source gave, and will not read
  /// them here again.
  virtual void release(std::span<const std::byte> copied) const noexcept { (void)copied; }
};

/// Codes of one buffer: `codebooks` rows of `frames` indices, row by row.
struct DacCodes {
  std::size_t codebooks = 0;
  std::size_t frames = 0;
  std::vector<std::uint32_t> tokens;
};

/// Called before each step of an encode or a decode (each block of the encoder or the decoder, and the
/// quantizer); whatever it throws ends the work there.
using StepCheck = std::function<void()>;

/// A built network. Immutable; encode and decode may run on several threads at once.
class DacNetwork {
 public:
  virtual ~DacNetwork() = default;
  /// Mono PCM (N samples, N >= kDacHop) to codes of ⌊N / 512⌋ frames.
  virtual DacCodes encode(std::span<const float> pcm, const StepCheck& step = {}) const = 0;
  /// Codes (`codebooks` rows, codebook-major) to 512 samples per frame.
  virtual std::vector<float> decode(std::span<const std::uint32_t> tokens, std::size_t codebooks,
                                    const StepCheck& step = {}) const = 0;
};

class DacFactory {
 public:
  virtual ~DacFactory() = default;
  /// Builds the network from `weights`, every tensor read as f32 and asked for with its exact shape.
  virtual std::shared_ptr<const DacNetwork> build(const DacModelConfig& config, const WeightSource& weights) const = 0;
};

}  // namespace ploven::audio::dac
