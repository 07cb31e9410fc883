#pragma once
// The T5 text encoder (the encoder half of t5-base and its relatives): token embeddings, pre-norm
// self-attention blocks with bucketed relative position biases (the table lives in the first block and
// serves every block), ReLU feed-forward blocks, RMS norms without mean removal. MusicGen and AudioGen
// encode their prompts with it, Stable Audio its text conditioning.
//
// Weight names below the prefix given to `load` (the published layout):
//   shared.weight (or encoder.embed_tokens.weight)                         (vocab, d_model)
//   encoder.block.{i}.layer.0.SelfAttention.{q,k,v,o}.weight               (heads*d_kv, d_model) / o: (d_model, heads*d_kv)
//   encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight   (num_buckets, heads)
//   encoder.block.{i}.layer.0.layer_norm.weight                            (d_model)
//   encoder.block.{i}.layer.1.DenseReluDense.wi.weight                     (d_ff, d_model)
//   encoder.block.{i}.layer.1.DenseReluDense.wo.weight                     (d_model, d_ff)
//   encoder.block.{i}.layer.1.layer_norm.weight                            (d_model)
//   encoder.final_layer_norm.weight                                        (d_model)
//
// Backend library only (includes ATen).

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "audio/music/engine.h"
#include "audio/music/library/weights.h"

namespace ploven::audio::music {

class T5Encoder {
 public:
  /// Reads every weight below `source` with its exact shape. Throws AudioError (MusicTensor) at the first
  /// missing or mis-shaped one.
  static T5Encoder load(const WeightSource& source, const T5Shape& config);

  /// The hidden states (batch, length, d_model) of `ids` (batch, length), any integer type.
  /// `attention_mask` (batch, length), 1 for a real token and 0 for padding, keeps padded keys out of
  /// every attention (padded positions still get states). Throws AudioError (MusicTensor) on bad shapes.
  at::Tensor forward(const at::Tensor& ids, const std::optional<at::Tensor>& attention_mask = std::nullopt) const;

  /// The encoder keeps no state between calls; kept for callers that clear caches before each use.
  void clear_cache() const noexcept {}

  const T5Shape& config() const noexcept { return config_; }

  /// The bucket of each relative position (key position minus query position), bidirectional.
  static at::Tensor relative_position_bucket(const at::Tensor& relative_position, std::int64_t num_buckets,
                                             std::int64_t max_distance);

 private:
  struct Block {
    at::Tensor q, k, v, o;
    at::Tensor attn_norm;
    at::Tensor wi, wo;
    at::Tensor ff_norm;
  };
  at::Tensor rms_norm(const at::Tensor& x, const at::Tensor& weight) const;

  T5Shape config_;
  at::Tensor embedding_;
  at::Tensor relative_bias_;
  std::vector<Block> blocks_;
  at::Tensor final_norm_;
};

}  // namespace ploven::audio::music
