// Compiled into the engine library and into the libtorch backend library (each holds its own copy).
#include "audio/music/stable_audio_network.h"

#include "audio/error.h"

namespace ploven::audio::stable_audio {

std::string_view dtype_text(Dtype dtype) noexcept {
  switch (dtype) {
    case Dtype::F32: return "f32";
    case Dtype::F16: return "f16";
    case Dtype::BF16: return "bf16";
  }
  // No enumerator gets here; only a value cast from outside the enum falls through to "f32".
  return "f32";
}

DitConfig DitConfig::small() { return {}; }

// Heads times head width must fill the embedding: 24 × 64 = 1536. With dim_heads at 64, rope_dim()
// gives 32, and ff_inner() gives 6144.
DitConfig DitConfig::open10() {
  DitConfig config;
  config.depth = 24;
  config.embed_dim = 1536;
  config.num_heads = 24;
  config.dim_heads = 64;
  config.max_positions = 2048;
  return config;
}

void OobleckConfig::validate() const {
  // There is one stride between each pair of neighbouring channel counts, so the default 5
  // channels need 4 strides.
  if (channels.size() != strides.size() + 1) {
    throw AudioError::music_tensor("OobleckConfig: channels.len() (" + std::to_string(channels.size()) +
                                   ") must equal strides.len() (" + std::to_string(strides.size()) + ") + 1");
  }
  if (dilations.empty()) throw AudioError::music_tensor("OobleckConfig: dilations must be non-empty");
  if (latent_dim == 0) throw AudioError::music_tensor("OobleckConfig: latent_dim must be > 0");
  if (audio_channels == 0) throw AudioError::music_tensor("OobleckConfig: audio_channels must be > 0");
}

Architecture Architecture::small() { return {}; }

// Only the transformer differs from small(); the text encoder, token length and autoencoder keep
// their defaults.
Architecture Architecture::open10() {
  Architecture architecture;
  architecture.dit = DitConfig::open10();
  return architecture;
}

}  // namespace ploven::audio::stable_audio
