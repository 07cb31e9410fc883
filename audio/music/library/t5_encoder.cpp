/*
 * Encodes token ids into one hidden vector per position with a stack of T5 blocks. Loading fixes
 * the shape and the weights; forward then builds a single position bias and reuses it in every
 * block. A block normalises its input, adds the attention result to the running state, and does
 * the same with a ReLU feed-forward step. A last normalisation gives the output, of shape (batch,
 * length, d_model).
 */
#include "audio/music/library/t5_encoder.h"

#include <cmath>

#include "audio/error.h"

namespace ploven::audio::music {

T5Encoder T5Encoder::load(const WeightSource& source, const T5Shape& c) {
  T5Encoder encoder;
  encoder.config_ = c;
  // The attention width is heads times d_kv and need not equal d_model; the o weight maps it back
  // so that the result can be added to the hidden state.
  const std::int64_t inner = c.num_heads * c.d_kv;
  // The embedding may go by either name. When neither exists, the lookup of the second is the one
  // that fails.
  encoder.embedding_ = source.contains("shared.weight") ? source.get("shared.weight", {c.vocab_size, c.d_model})
                                                        : source.get("encoder.embed_tokens.weight", {c.vocab_size, c.d_model});
  const WeightSource blocks = source.at("encoder").at("block");
  for (std::int64_t i = 0; i < c.num_layers; ++i) {
    const WeightSource block = blocks.at(static_cast<std::size_t>(i));
    const WeightSource attn = block.at("layer").at(std::size_t{0});
    const WeightSource self = attn.at("SelfAttention");
    Block b;
    b.q = self.get("q.weight", {inner, c.d_model});
    b.k = self.get("k.weight", {inner, c.d_model});
    b.v = self.get("v.weight", {inner, c.d_model});
    b.o = self.get("o.weight", {c.d_model, inner});
    // Only block 0 carries the bias table, and all blocks use it, so it is read once.
    if (i == 0) {
      encoder.relative_bias_ =
          self.get("relative_attention_bias.weight", {c.relative_attention_num_buckets, c.num_heads});
    }
    b.attn_norm = attn.get("layer_norm.weight", {c.d_model});
    const WeightSource ff = block.at("layer").at(std::size_t{1});
    b.wi = ff.get("DenseReluDense.wi.weight", {c.d_ff, c.d_model});
    b.wo = ff.get("DenseReluDense.wo.weight", {c.d_model, c.d_ff});
    b.ff_norm = ff.get("layer_norm.weight", {c.d_model});
    encoder.blocks_.push_back(std::move(b));
  }
  encoder.final_norm_ = source.at("encoder").get("final_layer_norm.weight", {c.d_model});
  return encoder;
}

// Maps key minus query to a bucket, with later keys in the upper half. With 32 buckets and a
// maximum distance of 128, half is 16 and distances below 8 get their own bucket: 3 back is bucket
// 3, 3 ahead is 19. A distance of 20 gives 8 + ⌊log(2.5) / log(16) * 8⌋ = 10.
at::Tensor T5Encoder::relative_position_bucket(const at::Tensor& relative_position, std::int64_t num_buckets,
                                               std::int64_t max_distance) {
  const std::int64_t half = num_buckets / 2;
  at::Tensor buckets = (relative_position > 0).to(at::kLong) * half;
  at::Tensor distance = relative_position.abs();
  const std::int64_t max_exact = half / 2;
  at::Tensor is_small = distance < max_exact;
  // Distances from max_exact to max_distance share the remaining buckets on a log scale.
  at::Tensor large = max_exact + (at::log(distance.to(at::kFloat) / static_cast<float>(max_exact)) /
                                  std::log(static_cast<double>(max_distance) / static_cast<double>(max_exact)) *
                                  static_cast<double>(half - max_exact))
                                     .to(at::kLong);
  // Distance 128 computes to 16 in the example above, which would spill into the other direction's
  // half; the clamp holds it and anything farther at 15.
  large = at::clamp_max(large, half - 1);
  return buckets + at::where(is_small, distance, large);
}

// Scales by the root mean square over the last axis, without subtracting a mean or adding a bias:
// (3, 4) has mean square 12.5 and becomes about (0.85, 1.13) before the weight. Epsilon sits under
// the root, so a positive one keeps an all-zero vector finite.
at::Tensor T5Encoder::rms_norm(const at::Tensor& x, const at::Tensor& weight) const {
  at::Tensor variance = x.pow(2).mean(-1, true);
  return weight * (x * at::rsqrt(variance + config_.layer_norm_epsilon));
}

at::Tensor T5Encoder::forward(const at::Tensor& ids, const std::optional<at::Tensor>& attention_mask) const {
  return tensor_errors([&] {
    if (ids.dim() != 2) {
      throw AudioError::music_tensor("unexpected rank, expected: 2, got: " + std::to_string(ids.dim()) + " (" +
                                     shape_text(ids.sizes()) + ")");
    }
    const std::int64_t batch = ids.size(0);
    const std::int64_t length = ids.size(1);
    const std::int64_t heads = config_.num_heads;
    const std::int64_t d_kv = config_.d_kv;
    at::Tensor long_ids = ids.to(at::kLong);
    // The length test comes first because min() and max() fail on an empty tensor.
    if (length > 0 && (long_ids.min().item<std::int64_t>() < 0 ||
                       long_ids.max().item<std::int64_t>() >= config_.vocab_size)) {
      throw AudioError::music_tensor("token id out of range for a vocabulary of " + std::to_string(config_.vocab_size));
    }
    at::Tensor h = at::embedding(embedding_, long_ids);

    // The position bias (1, heads, length, length), shared by every block; padded keys get -inf-like
    // scores so that they take no weight.
    at::Tensor positions = at::arange(length, at::kLong);
    // Entry (i, j) is j - i, query by row and key by column, the sign that
    // relative_position_bucket expects.
    at::Tensor relative = positions.unsqueeze(0) - positions.unsqueeze(1);
    at::Tensor buckets = relative_position_bucket(relative, config_.relative_attention_num_buckets,
                                                  config_.relative_attention_max_distance);
    // The lookup yields (length, length, heads); heads move to the front and a batch axis of 1 is
    // added to line up with the scores.
    at::Tensor bias = at::embedding(relative_bias_, buckets).permute({2, 0, 1}).unsqueeze(0);
    if (attention_mask) {
      if (attention_mask->sizes() != ids.sizes()) {
        throw AudioError::music_tensor("attention mask shape " + shape_text(attention_mask->sizes()) +
                                       " does not match the ids " + shape_text(ids.sizes()));
      }
      at::Tensor keep = attention_mask->to(at::kFloat).view({batch, 1, 1, length});
      // A finite lowest value is needed: for a kept key the factor is 0, and 0 times -inf would be
      // NaN.
      bias = bias + (1.0f - keep) * std::numeric_limits<float>::lowest();
    }

    for (const Block& b : blocks_) {
      at::Tensor x = rms_norm(h, b.attn_norm);
      auto split = [&](const at::Tensor& w) {
        return at::linear(x, w).view({batch, length, heads, d_kv}).transpose(1, 2);
      };
      at::Tensor q = split(b.q), k = split(b.k), v = split(b.v);
      // T5 does not scale its scores.
      at::Tensor scores = at::matmul(q, k.transpose(-1, -2)) + bias;
      at::Tensor weights = at::softmax(scores, -1);
      // The transposed result is not contiguous, so reshape is used where split could use view.
      at::Tensor attended = at::matmul(weights, v).transpose(1, 2).reshape({batch, length, heads * d_kv});
      h = h + at::linear(attended, b.o);
      at::Tensor y = rms_norm(h, b.ff_norm);
      h = h + at::linear(at::relu(at::linear(y, b.wi)), b.wo);
    }
    return rms_norm(h, final_norm_);
  });
}

}  // namespace ploven::audio::music
