#pragma once
// The shapes of the tiny random Stable Audio checkpoint that tests/support/stable_audio_models.py writes
// (`tiny`), for the tests and benchmarks that load it.

#include "audio/music/stable_audio_network.h"

namespace ploven::audio::stable_audio {

inline Architecture tiny_architecture() {
  Architecture a;
  a.t5.vocab_size = 40;
  a.t5.d_model = 16;
  a.t5.d_kv = 8;
  a.t5.num_heads = 2;
  a.t5.d_ff = 32;
  a.t5.num_layers = 2;
  a.t5.relative_attention_num_buckets = 8;
  a.t5.relative_attention_max_distance = 16;
  a.max_length = 8;
  a.dit.depth = 2;
  a.dit.embed_dim = 64;
  a.dit.num_heads = 2;
  a.dit.dim_heads = 32;
  a.dit.ff_mult = 2.0;
  a.dit.io_channels = 8;
  a.dit.cond_token_dim = 16;
  a.dit.timestep_features_dim = 16;
  a.dit.max_positions = 1032;
  a.oobleck.channels = {4, 8, 8};
  a.oobleck.strides = {4, 8};
  a.oobleck.dilations = {1, 3};
  a.oobleck.latent_dim = 8;
  a.oobleck.audio_channels = 2;
  return a;
}

}  // namespace ploven::audio::stable_audio
