/*
 * Builds the model presets by overriding header defaults, so a changed default reaches each preset
 * that leaves it alone.
 */
#include <stdexcept>

#include "audio/music/engine.h"

namespace ploven::audio::music {

// Width and head count grow together, keeping 64 features per head: 1024 / 16, 1536 / 24 and 2048
// / 32.
MusicGenModelConfig MusicGenModelConfig::musicgen(const std::string& variant) {
  MusicGenModelConfig c;
  if (variant == "small") {
    c.decoder.hidden_size = 1024, c.decoder.num_hidden_layers = 24, c.decoder.num_attention_heads = 16, c.decoder.ffn_dim = 4096;
  } else if (variant == "medium") {
    c.decoder.hidden_size = 1536, c.decoder.num_hidden_layers = 48, c.decoder.num_attention_heads = 24, c.decoder.ffn_dim = 6144;
  } else if (variant == "large") {
    c.decoder.hidden_size = 2048, c.decoder.num_hidden_layers = 48, c.decoder.num_attention_heads = 32, c.decoder.ffn_dim = 8192;
  } else {
    throw std::invalid_argument("unknown MusicGen variant " + variant);
  }
  return c;
}

MusicGenModelConfig MusicGenModelConfig::audiogen() {
  MusicGenModelConfig c;
  c.audio_encoder.sampling_rate = 16000;
  // Rate and ratios belong together: 8 * 5 * 4 * 2 = 320 samples per frame gives 16000 / 320 = 50
  // frames per second.
  c.audio_encoder.upsampling_ratios = {8, 5, 4, 2};
  c.decoder.hidden_size = 1536, c.decoder.num_hidden_layers = 48, c.decoder.num_attention_heads = 24, c.decoder.ffn_dim = 6144;
  return c;
}

}  // namespace ploven::audio::music
