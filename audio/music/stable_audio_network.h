#pragma once
// The seam between the Stable Audio engine and its networks in the libtorch backend library: the
// network shapes, the checkpoint's key rewriting, and the interface of the loaded networks (T5 text
// encoder with its projection, the diffusion transformer, the Oobleck decoder). Plain C++ types only;
// the backend (audio/music/library/) implements `NetworkFactory` and registers it as
// `kNetworkEntry`. Failures cross as AudioError (MusicTensor for every tensor failure).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/music/engine.h"

namespace ploven::audio::stable_audio {

/// The working element type of the networks.
enum class Dtype : std::uint8_t { F32, F16, BF16 };
/// "f32", "f16", "bf16".
std::string_view dtype_text(Dtype dtype) noexcept;

/// The diffusion transformer's shapes.
struct DitConfig {
  std::size_t depth = 12;
  std::size_t embed_dim = 768;
  std::size_t num_heads = 8;
  std::size_t dim_heads = 96;
  double ff_mult = 4.0;
  std::size_t io_channels = 64;
  std::size_t cond_token_dim = 768;
  std::size_t timestep_features_dim = 256;
  std::size_t max_positions = 1032;
  bool qk_norm = false;

  static DitConfig small();
  static DitConfig open10();
  /// floor(embed_dim × ff_mult).
  std::size_t ff_inner() const noexcept { return static_cast<std::size_t>(static_cast<double>(embed_dim) * ff_mult); }
  /// 32 when dim_heads ≤ 64, else dim_heads / 2.
  std::size_t rope_dim() const noexcept { return dim_heads <= 64 ? 32 : dim_heads / 2; }
};

/// The Oobleck autoencoder's shapes.
struct OobleckConfig {
  std::vector<std::size_t> channels{128, 256, 512, 1024, 1024};
  std::vector<std::size_t> strides{2, 4, 8, 8};
  std::vector<std::size_t> dilations{1, 3, 9};
  std::size_t latent_dim = 64;
  std::size_t audio_channels = 2;
  std::uint32_t sample_rate = 44100;
  /// Carried with the autoencoder; nothing here reads it.
  float latent_scale = 9.0f;

  /// Throws AudioError (MusicTensor) with "OobleckConfig: ..." for shapes that cannot be built.
  void validate() const;
};

/// Every shape of one Stable Audio model.
struct Architecture {
  /// The T5 text encoder's shapes (t5-base by default), as MusicGen's.
  music::T5Shape t5;
  /// Token length of every prompt encoding.
  std::size_t max_length = 64;
  DitConfig dit;
  OobleckConfig oobleck;

  static Architecture small();
  static Architecture open10();
};

/// One checkpoint prefix rule: keys starting with `from` continue with `to`.
struct RemapRule {
  std::string_view from;
  std::string_view to;
};

/// The rules in the order they are tried.
inline constexpr RemapRule kRemapRules[] = {
    {"pretransform.model.encoder.", "oobleck.encoder."},
    {"pretransform.model.decoder.", "oobleck.decoder."},
    {"pretransform.model.", "oobleck."},
    {"model.diffusion_model.", "dit."},
    {"conditioner.conditioners.prompt.model.", "conditioner.text_encoder."},
    {"conditioner.conditioners.prompt.t5_proj.", "conditioner.t5_proj."},
};

/// The weight-store name of a checkpoint key: the first rule whose prefix starts it, its replacement
/// followed by the rest; a key no rule matches keeps its name (`mapped` false).
inline std::string remap_key(std::string_view key, bool& mapped) {
  for (const auto& rule : kRemapRules) {
    if (key.starts_with(rule.from)) {
      mapped = true;
      return std::string(rule.to) + std::string(key.substr(rule.from.size()));
    }
  }
  mapped = false;
  return std::string(key);
}

/// A decoded waveform: `channels` rows of `frames` values, channel-major.
struct Waveform {
  std::size_t channels = 0;
  std::size_t frames = 0;
  std::vector<float> samples;
};

/// What loading found in the checkpoint, for the engine's log.
struct LoadReport {
  std::size_t total = 0;
  /// The keys no rule matched, in header order.
  std::vector<std::string> unmapped;
  bool has_t5_proj = false;
};

/// The loaded networks. Immutable; every call may run on several threads at once.
class Network {
 public:
  virtual ~Network() = default;
  virtual const Architecture& architecture() const noexcept = 0;
  virtual Dtype dtype() const noexcept = 0;
  /// The T5 encoder (and the projection when the checkpoint has one) over `ids` (max_length token ids):
  /// (max_length, d_model) values, row-major.
  virtual std::vector<float> encode_text(std::span<const std::uint32_t> ids) const = 0;
  /// One DiT forward on a batch of one: x (io_channels, frames) row-major, tokens (S, cond_token_dim),
  /// the timestep t and the two numeric conditions. Returns (io_channels, frames) values.
  virtual std::vector<float> dit_forward(std::span<const float> x, std::size_t frames, std::span<const float> tokens,
                                         float t, float seconds_start, float seconds_total) const = 0;
  /// The Oobleck decoder on latents (latent_dim, frames) of a batch of one.
  virtual Waveform decode(std::span<const float> latents, std::size_t frames) const = 0;
};

/// Builds networks from a safetensors checkpoint (keys rewritten by `remap_key`, every tensor converted
/// to `dtype` once). Throws AudioError (MusicTensor) for a file that cannot be read, a missing key or a
/// shape that differs from the architecture's.
class NetworkFactory {
 public:
  virtual ~NetworkFactory() = default;
  virtual std::shared_ptr<const Network> load(const std::filesystem::path& checkpoint, const Architecture& architecture,
                                              Dtype dtype, LoadReport& report) const = 0;
};

inline constexpr const char* kNetworkEntry = "audio.stable_audio";

}  // namespace ploven::audio::stable_audio
