#pragma once
// The diffusion transformer of Stable Audio and its blocks: multi-head attention (fused self-attention
// with rotary positions, cross-attention to the text tokens), the gated feed-forward, layer norms with
// a `gamma` scale only, the adaptive modulation from the global embedding, rotary tables and Fourier
// features. Tensors are (batch, time, features); every block is immutable once loaded.
//
// Backend library only (includes ATen).

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "audio/music/library/weights.h"
#include "audio/music/stable_audio_network.h"

namespace ploven::audio::music::dit {

/// Half-width cosine and sine tables (max_positions, rope_dim / 2), f32.
struct Rotary {
  at::Tensor cos;
  at::Tensor sin;
  static Rotary make(std::int64_t max_positions, std::int64_t rope_dim);
};

/// Rotates the leading rope_dim features of x (batch, heads, time, head_dim), feature i paired with
/// i + rope_dim/2, from position 0.
at::Tensor apply_rotary(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin);

/// cos and sin of 2π·x·Wᵀ for learned frequencies W (out/2, in).
struct FourierFeatures {
  at::Tensor weight;
  std::int64_t out_features = 0;
  static FourierFeatures load(const WeightSource& source, std::int64_t in_features, std::int64_t out_features);
  at::Tensor forward(const at::Tensor& x) const;
};

/// Layer norm with a stored scale `gamma` and no shift.
struct GammaNorm {
  at::Tensor gamma;
  double eps = 1e-5;
  static GammaNorm load(const WeightSource& source, std::int64_t dim, double eps);
  at::Tensor forward(const at::Tensor& x) const;
};

struct Attention {
  std::optional<Linear> to_qkv, q_proj, k_proj, v_proj, kv_proj;
  Linear to_out;
  std::int64_t num_heads = 0;
  std::int64_t head_dim = 0;
  double scale = 1.0;
  bool is_cross = false;
  bool qk_norm = false;

  static Attention new_self(std::int64_t dim, std::int64_t num_heads, std::int64_t head_dim, bool qk_norm,
                            const WeightSource& source);
  static Attention new_cross(std::int64_t dim, std::int64_t kv_dim, std::int64_t num_heads, std::int64_t head_dim,
                             bool qk_norm, const WeightSource& source);
  at::Tensor forward(const at::Tensor& x, const std::optional<at::Tensor>& kv_input, const Rotary* rotary) const;
};

struct FeedForward {
  Linear in, out;
  static FeedForward load(std::int64_t dim, std::int64_t inner, const WeightSource& source);
  at::Tensor forward(const at::Tensor& x) const;
};

struct Modulation {
  at::Tensor scale_self, shift_self, gate_self, scale_ff, shift_ff, gate_ff;
};

struct AdaLn {
  Linear proj;
  std::int64_t dim = 0;
  Modulation forward(const at::Tensor& cond) const;
};

/// x·(1 + scale) + shift.
at::Tensor modulate(const at::Tensor& x, const at::Tensor& shift, const at::Tensor& scale);

struct TransformerBlock {
  GammaNorm pre_norm;
  Attention self_attn;
  GammaNorm cross_attend_norm;
  Attention cross_attn;
  GammaNorm ff_norm;
  FeedForward ff;
  AdaLn adaln;

  static TransformerBlock load(const WeightSource& source, std::int64_t dim, std::int64_t kv_dim, std::int64_t heads,
                               std::int64_t head_dim, std::int64_t inner, bool qk_norm);
  at::Tensor forward(const at::Tensor& x, const at::Tensor& context, const at::Tensor& global,
                     const Rotary* rotary) const;
};

class StableAudioDit {
 public:
  /// Reads every weight below `source` ("dit") in the table's order. Throws AudioError (MusicTensor).
  static StableAudioDit load(const WeightSource& source, const stable_audio::DitConfig& config);

  /// x (B, io_channels, T), tokens (B, S, cond_token_dim), t and the seconds (B) or (1) → (B, io_channels, T).
  at::Tensor forward(const at::Tensor& x, const at::Tensor& tokens, const at::Tensor& t,
                     const at::Tensor& seconds_start, const at::Tensor& seconds_total) const;

  at::Tensor conditioning_tokens(const at::Tensor& tokens) const;
  at::Tensor scalar_embedding(const at::Tensor& v) const;
  const stable_audio::DitConfig& config() const noexcept { return config_; }

 private:
  stable_audio::DitConfig config_;
  Linear preprocess_conv, postprocess_conv, project_in, project_out;
  std::vector<TransformerBlock> layers;
  FourierFeatures timestep_features;
  Linear timestep_embed0, timestep_embed2, cond_embed0, cond_embed2;
  Rotary rotary;
};

}  // namespace ploven::audio::music::dit
