#pragma once
// The shapes of the tiny random T5, MusicGen and AudioGen checkpoints that tests/support/music_models.py
// writes (`t5`, `musicgen`, `audiogen`), for the tests and benchmarks that load them.

#include "audio/music/engine.h"

namespace ploven::audio::music {

/// The tiny T5 text encoder's shape, the same in the `t5` checkpoint and in both tiny token models.
inline T5Shape tiny_t5_shape() {
  T5Shape t;
  t.vocab_size = 50;
  t.d_model = 16;
  t.d_kv = 4;
  t.num_heads = 3;
  t.d_ff = 24;
  t.num_layers = 2;
  t.relative_attention_num_buckets = 8;
  t.relative_attention_max_distance = 20;
  return t;
}

/// MusicGen's tiny shapes (32 kHz); with `audiogen`, AudioGen's (EnCodec at 16 kHz, 320 samples a frame).
inline MusicGenModelConfig tiny_token_model_config(bool audiogen = false) {
  MusicGenModelConfig c;
  c.text_encoder = tiny_t5_shape();
  c.audio_encoder.hidden_size = 8;
  c.audio_encoder.codebook_dim = 8;
  c.audio_encoder.num_filters = 2;
  c.audio_encoder.codebook_size = 32;
  if (audiogen) {
    c.audio_encoder.upsampling_ratios = {8, 5, 4, 2};
    c.audio_encoder.sampling_rate = 16000;
  }
  c.decoder.hidden_size = 24;
  c.decoder.num_hidden_layers = 2;
  c.decoder.num_attention_heads = 4;
  c.decoder.ffn_dim = 48;
  c.decoder.vocab_size = 32;
  c.decoder.max_position_embeddings = 8;
  c.decoder.pad_token_id = 32;
  return c;
}

}  // namespace ploven::audio::music
