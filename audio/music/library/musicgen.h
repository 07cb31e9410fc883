#pragma once
// The MusicGen family's networks on libtorch: the EnCodec decoder half, the four-codebook token
// decoder, the whole model as a checkpoint lays it out, and the token loop (delay pattern,
// classifier-free guidance, seeded sampling). Backend library only (includes ATen).

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "audio/music/engine.h"
#include "audio/music/library/logits_sampler.h"
#include "audio/music/library/t5_encoder.h"
#include "audio/music/library/weights.h"

namespace ploven::audio::music {

/// (rows, dim): cosines in the first half of each row, sines in the second, a zero column for an odd dim.
at::Tensor sinusoidal_positions(std::int64_t rows, std::int64_t dim);
/// (tgt, total): -inf where key j lies after query i (j > i + total - tgt), else 0.
at::Tensor causal_mask(std::int64_t tgt, std::int64_t total);

struct MusicGenAttention {
  Linear q_proj, k_proj, v_proj, out_proj;
  std::int64_t num_heads = 1;
  std::int64_t head_dim = 1;
  double scaling = 1.0;
  static MusicGenAttention load(const WeightSource& source, std::int64_t num_heads, std::int64_t embed_dim);
  at::Tensor forward(const at::Tensor& xs, const std::optional<at::Tensor>& key_value_states,
                     const std::optional<at::Tensor>& mask) const;
  /// Keys and values (b, num_heads, len, head_dim) of `states` (b, len, embed_dim).
  std::pair<at::Tensor, at::Tensor> project_key_values(const at::Tensor& states) const;
  /// The attention of `xs` (b, t, embed_dim) over given keys and values (b, num_heads, len, head_dim).
  at::Tensor attend(const at::Tensor& xs, const at::Tensor& keys, const at::Tensor& values,
                    const std::optional<at::Tensor>& mask) const;
};

/// What a decoder keeps between the steps of one generation for a batch of rows: per layer the
/// self-attention keys and values of every position fed so far (room for `capacity`, grown on demand)
/// and the cross-attention keys and values of each row's encoder states, computed once.
class DecoderCache {
 public:
  std::int64_t length() const { return length_; }
  std::int64_t batch() const { return batch_; }

 private:
  friend class MusicGenDecoder;
  struct Layer {
    at::Tensor self_keys, self_values;    // (b, heads, capacity, head_dim)
    at::Tensor cross_keys, cross_values;  // (b, heads, longest encoder row, head_dim)
  };
  std::vector<Layer> layers_;
  std::optional<at::Tensor> cross_mask_;  // (b, 1, 1, longest): -inf past a shorter row's end
  std::int64_t batch_ = 0;
  std::int64_t length_ = 0;
  std::int64_t capacity_ = 0;
};

struct MusicGenDecoderLayer {
  MusicGenAttention self_attn;
  LayerNorm self_attn_layer_norm;
  MusicGenAttention encoder_attn;
  LayerNorm encoder_attn_layer_norm;
  Linear fc1, fc2;
  LayerNorm final_layer_norm;
  static MusicGenDecoderLayer load(const WeightSource& source, std::int64_t hidden, std::int64_t heads,
                                   std::int64_t ffn);
  at::Tensor forward(at::Tensor h, const at::Tensor& encoder_states, const at::Tensor& mask) const;
};

class MusicGenDecoder {
 public:
  /// `source` sits at "decoder": the body under "model.decoder", the heads under "lm_heads".
  static MusicGenDecoder load(const WeightSource& source, const DecoderShape& shape);
  /// One logits tensor (b, seq, vocab) per codebook for `input_ids` (b, num_codebooks, seq); with
  /// `last_only` only the last position's (b, 1, vocab).
  std::vector<at::Tensor> forward(const at::Tensor& input_ids, const at::Tensor& encoder_states,
                                  std::int64_t offset = 0, bool last_only = false);
  std::int64_t position_rows() const { return embed_positions_.size(0); }
  const at::Tensor& positions() const { return embed_positions_; }

  /// A cache for one row per entry of `encoder_states` (each (1, L_i, hidden); rows of different
  /// lengths are padded and masked), with room for `capacity` positions before it grows.
  DecoderCache start(std::span<const at::Tensor> encoder_states, std::int64_t capacity) const;
  /// Feeds `input_ids` (b, num_codebooks, t), the t positions after those already in `cache`, and
  /// appends them to it: one logits tensor (b, 1, vocab) per codebook for the last of them. The same
  /// scores as `forward` over the whole prefix with each row's encoder states.
  std::vector<at::Tensor> step(const at::Tensor& input_ids, DecoderCache& cache);

 private:
  at::Tensor embed(const at::Tensor& input_ids, std::int64_t offset);
  std::vector<at::Tensor> heads(at::Tensor h) const;
  DecoderShape shape_;
  std::vector<at::Tensor> embed_tokens_;
  at::Tensor embed_positions_;
  std::vector<MusicGenDecoderLayer> layers_;
  LayerNorm layer_norm_;
  std::vector<Linear> lm_heads_;
  double embed_scale_ = 1.0;
};

/// The decoder half of EnCodec: codes to waveform.
class EncodecDecoder {
 public:
  /// `source` sits at "audio_encoder"; `num_codebooks` quantizer layers are read.
  static EncodecDecoder load(const WeightSource& source, const EncodecShape& shape, std::int64_t num_codebooks);
  /// (1, channels, frames * hop) for codes (1, num_codebooks, frames).
  at::Tensor decode(const at::Tensor& codes) const;

 private:
  struct Conv {
    at::Tensor weight, bias;
    std::int64_t stride = 1, dilation = 1;
    bool transposed = false;
  };
  struct Lstm {
    std::vector<at::Tensor> params;
    std::int64_t layers = 0;
  };
  struct Layer {
    enum class Kind { Conv, Lstm, Elu, Residual } kind = Kind::Elu;
    Conv conv;
    Lstm lstm;
    std::vector<Conv> block;
  };
  static Conv load_conv(const WeightSource& source, std::int64_t in, std::int64_t out, std::int64_t kernel,
                        std::int64_t stride, std::int64_t dilation, bool transposed);
  static at::Tensor run_conv(const Conv& conv, const at::Tensor& x);
  static Layer conv_layer(Conv conv);
  static Layer lstm_layer(const WeightSource& lstm, std::int64_t dim, std::int64_t layers);
  /// The residual block `depth` of an upsampling stage: its dilation grows with the depth.
  static Layer residual_layer(const WeightSource& block, const EncodecShape& shape, std::int64_t dim, std::int64_t depth);

  std::vector<at::Tensor> codebooks_;
  std::vector<Layer> layers_;
};

struct MusicGenModel {
  T5Encoder text_encoder;
  EncodecDecoder audio_encoder;
  MusicGenDecoder decoder;
  std::optional<Linear> enc_to_dec_proj;
  MusicGenModelConfig config;
  static MusicGenModel load(const WeightSource& root, const MusicGenModelConfig& config);
  /// The conditioning states (1, L, hidden) of `ids` (1, L).
  at::Tensor encode(const at::Tensor& ids) const;
};

using DelayHistory = std::vector<std::vector<std::uint32_t>>;

/// Row k starts with k pad tokens.
DelayHistory init_delay_history(std::size_t num_codebooks, std::uint32_t pad);
/// The decoder input of step `step`, row-major (num_codebooks, step + 1): the start column, then row k's
/// history at column j + 1 when k <= j < len, else pad.
std::vector<std::int64_t> delay_input_grid(const DelayHistory& history, std::size_t step, std::uint32_t pad);
/// The last column of `delay_input_grid` (num_codebooks values): the only one new at step `step`.
std::vector<std::int64_t> delay_input_column(const DelayHistory& history, std::size_t step, std::uint32_t pad);
/// One token per codebook: pad for an inactive one (no draw), else a draw from the guided scores
/// uncond + guidance * (cond - uncond).
std::vector<std::uint32_t> sample_codebooks(std::span<const std::vector<float>> cond,
                                            std::span<const std::vector<float>> uncond,
                                            const std::vector<bool>& active, double guidance_scale,
                                            std::uint32_t pad, LogitsSampler& sampler);
/// (codes codebook-major, frames), or none when a row is shorter than its delay.
std::optional<std::pair<std::vector<std::uint32_t>, std::size_t>> undelay_codes(const DelayHistory& history);

/// The whole loop: the conditional and unconditional rows go through the decoder as one batch of
/// two, each step feeding only its new position against the cache of the earlier ones. Throws AudioError:
/// MusicTensor, or GenerationStopped when `observer` answers false.
TokenGrid generate_codes(MusicGenModel& model, std::span<const std::uint32_t> prompt_ids,
                         const GenerationParams& params, const StepObserver& observer);
/// The waveform samples of a grid; empty for 0 frames.
std::vector<float> decode_codes(const MusicGenModel& model, const TokenGrid& grid);

}  // namespace ploven::audio::music
