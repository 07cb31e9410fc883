/*
 * Generates audio tokens from a text prompt and turns them into a waveform. generate_codes encodes
 * the prompt and a lone pad token, opens a DecoderCache over both, then loops: feed the newest
 * column of the delayed grid, score it, apply guidance, sample one token per codebook and append
 * it to the history. undelay_codes then lines the codebooks up, and decode_codes runs them through
 * the EnCodec decoder. The cached path (start, then step) and the cacheless
 * MusicGenDecoder::forward share the embedding, the attention projections and the output heads, so
 * a change to one of these affects both. Network and Factory expose the whole through the
 * registered entry.
 */
#include "audio/music/library/musicgen.h"

#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <array>
#include <cmath>
#include <limits>

#include "audio/error.h"
#include "local/torch/entry.h"

namespace ploven::audio::music {

namespace {

using local::torch::backend::ThreadScope;

}  // namespace

// ---- positions and masks ----

at::Tensor sinusoidal_positions(std::int64_t rows, std::int64_t dim) {
  // Row p holds cos(p * f) for every frequency f, followed by sin(p * f) for the same ones. The
  // frequencies fall geometrically from 1 at i = 0 to 1/10000 at i = half - 1.
  const std::int64_t half = dim / 2;
  at::Tensor p = at::arange(rows, at::kFloat).view({rows, 1});
  const double step = -std::log(10000.0) / static_cast<double>(half - 1);
  at::Tensor freq = at::empty({1, half}, at::kFloat);
  float* f = freq.data_ptr<float>();
  for (std::int64_t i = 0; i < half; ++i) f[i] = static_cast<float>(std::exp(static_cast<double>(i) * step));
  at::Tensor arg = p * freq;
  at::Tensor table = at::cat({at::cos(arg), at::sin(arg)}, 1).reshape({rows, 2 * half});
  // Halving an odd dim loses one column, so a zero column restores the width: dim 5 gives 2
  // cosines, 2 sines and 1 zero.
  if (dim % 2 == 1) table = at::cat({table, at::zeros({rows, 1}, at::kFloat)}, 1);
  return table;
}

at::Tensor causal_mask(std::int64_t tgt, std::int64_t total) {
  at::Tensor i = at::arange(tgt, at::kLong).view({tgt, 1});
  at::Tensor j = at::arange(total, at::kLong).view({1, total});
  // Rows are the newest tgt of total positions, so row i may see columns up to i + total - tgt.
  // With tgt 2 and total 5, row 0 masks only column 4 and row 1 masks nothing.
  at::Tensor masked = (total + i) < (tgt + j);
  return at::zeros({tgt, total}, at::kFloat).masked_fill(masked, -std::numeric_limits<float>::infinity());
}

// ---- decoder ----

MusicGenAttention MusicGenAttention::load(const WeightSource& source, std::int64_t num_heads, std::int64_t embed_dim) {
  MusicGenAttention a;
  a.k_proj = Linear::load(source.at("k_proj"), embed_dim, embed_dim, false);
  a.v_proj = Linear::load(source.at("v_proj"), embed_dim, embed_dim, false);
  a.q_proj = Linear::load(source.at("q_proj"), embed_dim, embed_dim, false);
  a.out_proj = Linear::load(source.at("out_proj"), embed_dim, embed_dim, false);
  a.num_heads = num_heads;
  // The views below split embed_dim into num_heads * head_dim, so embed_dim must be a multiple of
  // num_heads.
  a.head_dim = embed_dim / num_heads;
  a.scaling = 1.0 / std::sqrt(static_cast<double>(a.head_dim));
  return a;
}

at::Tensor MusicGenAttention::forward(const at::Tensor& xs, const std::optional<at::Tensor>& key_value_states,
                                      const std::optional<at::Tensor>& mask) const {
  if (xs.dim() != 3) throw AudioError::music_tensor("unexpected rank, expected: 3, got: " + std::to_string(xs.dim()));
  // Without key_value_states the input attends to itself; with them, queries come from xs and keys
  // and values from the other sequence, whose length may differ.
  auto [k, v] = project_key_values(key_value_states ? *key_value_states : xs);
  return attend(xs, k, v, mask);
}

std::pair<at::Tensor, at::Tensor> MusicGenAttention::project_key_values(const at::Tensor& states) const {
  // Reshapes (batch, length, embed) into (batch, heads, length, head_dim). It stands apart from
  // attend so that the decoder cache can store the projected keys and values and reuse them in
  // later steps.
  const std::int64_t b = states.size(0);
  at::Tensor k = k_proj.forward(states), v = v_proj.forward(states);
  const std::int64_t kv_len = k.size(1);
  k = k.view({b, kv_len, num_heads, head_dim}).transpose(1, 2).contiguous();
  v = v.view({b, kv_len, num_heads, head_dim}).transpose(1, 2).contiguous();
  return {std::move(k), std::move(v)};
}

at::Tensor MusicGenAttention::attend(const at::Tensor& xs, const at::Tensor& keys, const at::Tensor& values,
                                     const std::optional<at::Tensor>& mask) const {
  if (xs.dim() != 3) throw AudioError::music_tensor("unexpected rank, expected: 3, got: " + std::to_string(xs.dim()));
  const std::int64_t b = xs.size(0), t = xs.size(1);
  // Scaling the queries has the same effect as scaling the score matrix: with head_dim 64 the
  // factor is 1 / 8.
  at::Tensor q = q_proj.forward(xs) * scaling;
  q = q.view({b, t, num_heads, head_dim}).transpose(1, 2).contiguous();
  at::Tensor w = at::matmul(q, keys.transpose(-1, -2));
  // The mask is added before the softmax: 0 leaves a score alone and minus infinity turns into
  // weight 0. It broadcasts, so a (t, keys) mask serves all batches and heads.
  if (mask) w = w + *mask;
  w = at::softmax(w, -1);
  at::Tensor o = at::matmul(w, values).transpose(1, 2).reshape({b, t, num_heads * head_dim});
  return out_proj.forward(o);
}

MusicGenDecoderLayer MusicGenDecoderLayer::load(const WeightSource& source, std::int64_t hidden, std::int64_t heads,
                                                std::int64_t ffn) {
  MusicGenDecoderLayer l;
  l.self_attn = MusicGenAttention::load(source.at("self_attn"), heads, hidden);
  l.self_attn_layer_norm = LayerNorm::load(source.at("self_attn_layer_norm"), hidden);
  l.encoder_attn = MusicGenAttention::load(source.at("encoder_attn"), heads, hidden);
  l.encoder_attn_layer_norm = LayerNorm::load(source.at("encoder_attn_layer_norm"), hidden);
  l.fc1 = Linear::load(source.at("fc1"), hidden, ffn, false);
  l.fc2 = Linear::load(source.at("fc2"), ffn, hidden, false);
  l.final_layer_norm = LayerNorm::load(source.at("final_layer_norm"), hidden);
  return l;
}

at::Tensor MusicGenDecoderLayer::forward(at::Tensor h, const at::Tensor& encoder_states, const at::Tensor& mask) const {
  // Each of the three sublayers normalises its own input and adds its output to the unnormalised
  // h. The cross attention gets no mask here, so the encoder states must carry no padding; the
  // cached path is the one that handles rows of different lengths.
  h = h + self_attn.forward(self_attn_layer_norm.forward(h), std::nullopt, mask);
  h = h + encoder_attn.forward(encoder_attn_layer_norm.forward(h), encoder_states, std::nullopt);
  h = h + fc2.forward(at::gelu(fc1.forward(final_layer_norm.forward(h))));
  return h;
}

MusicGenDecoder MusicGenDecoder::load(const WeightSource& source, const DecoderShape& shape) {
  MusicGenDecoder d;
  d.shape_ = shape;
  d.embed_scale_ = shape.scale_embedding ? std::sqrt(static_cast<double>(shape.hidden_size)) : 1.0;
  const WeightSource body = source.at("model").at("decoder");
  for (std::int64_t k = 0; k < shape.num_codebooks; ++k) {
    // The embedding tables have one row more than the heads have scores: id vocab_size can be fed
    // in, but it can never be sampled.
    d.embed_tokens_.push_back(body.at("embed_tokens").at(static_cast<std::size_t>(k))
                                  .get("weight", {shape.vocab_size + 1, shape.hidden_size}));
  }
  d.embed_positions_ = sinusoidal_positions(shape.max_position_embeddings, shape.hidden_size);
  for (std::int64_t i = 0; i < shape.num_hidden_layers; ++i) {
    d.layers_.push_back(MusicGenDecoderLayer::load(body.at("layers").at(static_cast<std::size_t>(i)), shape.hidden_size,
                                                   shape.num_attention_heads, shape.ffn_dim));
  }
  d.layer_norm_ = LayerNorm::load(body.at("layer_norm"), shape.hidden_size);
  for (std::int64_t k = 0; k < shape.num_codebooks; ++k) {
    d.lm_heads_.push_back(
        Linear::load(source.at("lm_heads").at(static_cast<std::size_t>(k)), shape.hidden_size, shape.vocab_size, false));
  }
  return d;
}

at::Tensor MusicGenDecoder::embed(const at::Tensor& input_ids, std::int64_t offset) {
  // Takes ids shaped (batch, codebooks, positions) and returns one vector per position, the sum of
  // the embeddings of all codebooks there. The offset is the absolute position of the first id,
  // which lets step embed a single column in its right place.
  if (input_ids.dim() != 3) {
    throw AudioError::music_tensor("unexpected rank, expected: 3, got: " + std::to_string(input_ids.dim()) + " (" +
                                   shape_text(input_ids.sizes()) + ")");
  }
  const std::int64_t b = input_ids.size(0), seq = input_ids.size(2);
  if (input_ids.size(1) != shape_.num_codebooks) {
    throw AudioError::music_tensor("expected " + std::to_string(shape_.num_codebooks) + " codebooks, got " +
                                   std::to_string(input_ids.size(1)));
  }
  at::Tensor ids = input_ids.to(at::kLong);
  at::Tensor h = at::zeros({b, seq, shape_.hidden_size}, at::kFloat);
  for (std::int64_t k = 0; k < shape_.num_codebooks; ++k) {
    h = h + at::embedding(embed_tokens_[static_cast<std::size_t>(k)], ids.select(1, k));
  }
  if (embed_scale_ != 1.0) h = h * embed_scale_;
  const std::int64_t needed = offset + seq;
  // The table grows on demand, which is why this method is not const. At least doubling it keeps
  // rebuilds rare: with 2048 rows and 2049 needed, it becomes 4096. Earlier rows keep their
  // values, as each depends only on its position.
  if (embed_positions_.size(0) < needed) {
    embed_positions_ = sinusoidal_positions(std::max(needed, 2 * embed_positions_.size(0)), shape_.hidden_size);
  }
  return h + embed_positions_.slice(0, offset, offset + seq).unsqueeze(0);
}

std::vector<at::Tensor> MusicGenDecoder::heads(at::Tensor h) const {
  // Gives one tensor per codebook, each shaped (batch, positions, vocab_size), in codebook order.
  h = layer_norm_.forward(h);
  std::vector<at::Tensor> logits;
  for (const Linear& head : lm_heads_) logits.push_back(head.forward(h));
  return logits;
}

std::vector<at::Tensor> MusicGenDecoder::forward(const at::Tensor& input_ids, const at::Tensor& encoder_states,
                                                 std::int64_t offset, bool last_only) {
  return tensor_errors([&] {
    at::Tensor h = embed(input_ids, offset);
    const std::int64_t seq = h.size(1);
    // The mask covers only the ids passed in. A nonzero offset shifts the position vectors but
    // brings back no earlier tokens; continuing a sequence that way needs step and its cache.
    at::Tensor mask = causal_mask(seq, seq);
    for (const MusicGenDecoderLayer& layer : layers_) h = layer.forward(h, encoder_states, mask);
    // Cutting after the layers lets the last position still attend to the whole input, while the
    // heads do the work for one position only.
    if (last_only) h = h.slice(1, seq - 1, seq);
    return heads(h);
  });
}

DecoderCache MusicGenDecoder::start(std::span<const at::Tensor> encoder_states, std::int64_t capacity) const {
  return tensor_errors([&] {
    if (encoder_states.empty()) throw AudioError::music_tensor("a decoder cache needs at least one row");
    std::int64_t longest = 0;
    for (const at::Tensor& row : encoder_states) {
      // Each entry is one batch row of its own with a leading dimension of 1, so that rows of
      // different lengths can be passed and later joined along dimension 0.
      if (row.dim() != 3 || row.size(0) != 1 || row.size(2) != shape_.hidden_size) {
        throw AudioError::music_tensor("expected encoder states (1, length, " + std::to_string(shape_.hidden_size) +
                                       "), got " + shape_text(row.sizes()));
      }
      longest = std::max(longest, row.size(1));
    }
    const auto b = static_cast<std::int64_t>(encoder_states.size());
    // Shorter rows are padded with zeros; the mask gives their padding no weight.
    std::vector<at::Tensor> padded;
    // The two middle dimensions of size 1 broadcast over the heads and the query positions.
    at::Tensor mask = at::zeros({b, 1, 1, longest}, at::kFloat);
    bool ragged = false;
    for (std::int64_t r = 0; r < b; ++r) {
      const at::Tensor& row = encoder_states[static_cast<std::size_t>(r)];
      const std::int64_t len = row.size(1);
      if (len < longest) {
        ragged = true;
        // The slice is a view, so filling it writes into mask. For rows of length 7 and 1, longest
        // is 7 and the second row gets minus infinity at positions 1 to 6.
        mask[r].slice(2, len, longest).fill_(-std::numeric_limits<float>::infinity());
        // Padding pairs run from the last dimension backwards: the first pair leaves the hidden
        // size alone, the second appends to the length.
        padded.push_back(at::constant_pad_nd(row, {0, 0, 0, longest - len}, 0));
      } else {
        padded.push_back(row);
      }
    }
    at::Tensor states = at::cat(padded, 0).to(at::kFloat);
    DecoderCache cache;
    cache.batch_ = b;
    // Keeping at least one slot means that doubling in step really enlarges the buffers, even when
    // the requested capacity is 0.
    cache.capacity_ = std::max<std::int64_t>(capacity, 1);
    // Rows of equal length leave the mask unset, and attend then skips the addition.
    if (ragged) cache.cross_mask_ = mask;
    for (const MusicGenDecoderLayer& layer : layers_) {
      DecoderCache::Layer entry;
      const MusicGenAttention& self = layer.self_attn;
      // These buffers start with undefined contents. The rule that makes this work is that step
      // writes slots past to total before it reads slots 0 to total, and nothing reads beyond
      // that.
      entry.self_keys = at::empty({b, self.num_heads, cache.capacity_, self.head_dim}, at::kFloat);
      entry.self_values = at::empty({b, self.num_heads, cache.capacity_, self.head_dim}, at::kFloat);
      // The encoder states stay fixed during a generation, so their keys and values are projected
      // once here and reused by every step.
      std::tie(entry.cross_keys, entry.cross_values) = layer.encoder_attn.project_key_values(states);
      cache.layers_.push_back(std::move(entry));
    }
    return cache;
  });
}

std::vector<at::Tensor> MusicGenDecoder::step(const at::Tensor& input_ids, DecoderCache& cache) {
  return tensor_errors([&] {
    if (cache.layers_.size() != layers_.size()) {
      throw AudioError::music_tensor("the decoder cache belongs to another decoder");
    }
    // Inputs of another rank pass this check and are rejected in embed, whose message reports the
    // rank.
    if (input_ids.dim() == 3 && input_ids.size(0) != cache.batch_) {
      throw AudioError::music_tensor("expected a batch of " + std::to_string(cache.batch_) + " rows, got " +
                                     std::to_string(input_ids.size(0)));
    }
    // Slots below past are already filled; the new ids take positions past up to total, in the
    // embedding table as well as in the cache.
    const std::int64_t past = cache.length_;
    at::Tensor h = embed(input_ids, past);
    const std::int64_t t = h.size(1);
    if (t == 0) throw AudioError::music_tensor("a decoder step needs at least one position");
    const std::int64_t total = past + t;
    if (total > cache.capacity_) {
      // Room doubles, so a generation longer than planned copies its cache only a few times.
      const std::int64_t grown = std::max(total, 2 * cache.capacity_);
      for (DecoderCache::Layer& entry : cache.layers_) {
        for (at::Tensor* buffer : {&entry.self_keys, &entry.self_values}) {
          at::Tensor wider = at::empty({buffer->size(0), buffer->size(1), grown, buffer->size(3)}, at::kFloat);
          // Only the filled prefix is copied; the slots after it stay undefined until they are
          // written below.
          wider.slice(2, 0, past).copy_(buffer->slice(2, 0, past));
          *buffer = std::move(wider);
        }
      }
      // One capacity describes the buffers of all layers, so it is updated after the last of them
      // has been widened.
      cache.capacity_ = grown;
    }
    // A single new position sees every earlier one: no mask is needed.
    std::optional<at::Tensor> self_mask;
    if (t > 1) self_mask = causal_mask(t, total);
    for (std::size_t i = 0; i < layers_.size(); ++i) {
      const MusicGenDecoderLayer& layer = layers_[i];
      DecoderCache::Layer& entry = cache.layers_[i];
      at::Tensor x = layer.self_attn_layer_norm.forward(h);
      auto [k, v] = layer.self_attn.project_key_values(x);
      // The new keys and values must be stored before attend runs, because each position also
      // attends to itself. They come from the same normalised x as the queries.
      entry.self_keys.slice(2, past, total).copy_(k);
      entry.self_values.slice(2, past, total).copy_(v);
      h = h + layer.self_attn.attend(x, entry.self_keys.slice(2, 0, total), entry.self_values.slice(2, 0, total),
                                     self_mask);
      h = h + layer.encoder_attn.attend(layer.encoder_attn_layer_norm.forward(h), entry.cross_keys,
                                        entry.cross_values, cache.cross_mask_);
      h = h + layer.fc2.forward(at::gelu(layer.fc1.forward(layer.final_layer_norm.forward(h))));
    }
    // Advanced once, after all layers have run: every layer must write to the same slots, and an
    // exception above leaves the count of filled positions unchanged.
    cache.length_ = total;
    // Only the last new position is scored, so the logits have length 1 even when several columns
    // were fed at once.
    return heads(h.slice(1, t - 1, t));
  });
}

// ---- EnCodec decoder ----

EncodecDecoder::Conv EncodecDecoder::load_conv(const WeightSource& source, std::int64_t in, std::int64_t out,
                                               std::int64_t kernel, std::int64_t stride, std::int64_t dilation,
                                               bool transposed) {
  Conv conv;
  conv.stride = stride;
  conv.dilation = dilation;
  conv.transposed = transposed;
  const WeightSource c = source.at("conv");
  // A transposed convolution stores its input channels first, a plain one its output channels. The
  // leading size also sets the shape of the weight-norm gain, while the bias has out entries in
  // both cases.
  const std::vector<std::int64_t> shape = transposed ? std::vector<std::int64_t>{in, out, kernel}
                                                     : std::vector<std::int64_t>{out, in, kernel};
  const std::int64_t lead = shape[0];
  // Weight-normalised: weight = g * v / |v|, the norm over all axes but the first.
  std::optional<at::Tensor> g, v;
  // The gain and direction pair may be stored under either of two naming schemes; weights without
  // either are read as they are.
  if (c.contains("weight_g")) {
    g = c.get("weight_g", {lead, 1, 1});
    v = c.get("weight_v", shape);
  } else if (c.contains("parametrizations.weight.original0")) {
    g = c.get("parametrizations.weight.original0", {lead, 1, 1});
    v = c.get("parametrizations.weight.original1", shape);
  }
  if (g) {
    // Kept dimensions give the norm the shape (lead, 1, 1), so it broadcasts against v. A slice of
    // v holding 3 and 4 has norm 5, and with a gain of 10 its weights become 6 and 8.
    at::Tensor norm = v->pow(2).sum({1, 2}, true).sqrt();
    conv.weight = (*g * *v / norm).contiguous();
  } else {
    conv.weight = c.get("weight", shape);
  }
  conv.bias = c.get("bias", {out});
  return conv;
}

at::Tensor EncodecDecoder::run_conv(const Conv& conv, const at::Tensor& x) {
  const std::int64_t kernel = conv.weight.size(2);
  if (conv.transposed) {
    // The raw output has (length - 1) * stride + kernel samples. Trimming kernel - stride of them
    // leaves length * stride: 10 frames with kernel 8 and stride 4 give 44, then 40 after 2 are
    // cut from each end. If the trim is odd, the left side loses the extra sample.
    at::Tensor y = at::conv_transpose1d(x, conv.weight, conv.bias, at::IntArrayRef{conv.stride});
    const std::int64_t total = kernel - conv.stride;
    const std::int64_t right = total / 2;
    const std::int64_t left = total - right;
    return y.slice(2, left, y.size(2) - right);
  }
  // A dilated kernel spans this many samples; kernel 3 with dilation 2 covers 5.
  const std::int64_t effective = (kernel - 1) * conv.dilation + 1;
  const std::int64_t total = effective - conv.stride;
  const std::int64_t length = x.size(2);
  // Extra right padding so that the last window is complete.
  const double frames = static_cast<double>(length - effective + total) / static_cast<double>(conv.stride) + 1.0;
  const std::int64_t ideal = (static_cast<std::int64_t>(std::ceil(frames)) - 1) * conv.stride + (effective - total);
  const std::int64_t extra = ideal - length;
  const std::int64_t right = total / 2;
  const std::int64_t left = total - right;
  // Reflection needs a signal longer than the padding: extend with zeros first, trim after.
  at::Tensor input = x;
  const std::int64_t max_pad = std::max(left, right + extra);
  std::int64_t grown = 0;
  // Length 2 with kernel 7 needs 3 samples on each side, so 2 zeros extend the input to 4.
  // Reflection makes 10, trimming the same 2 from the right leaves 8, and the convolution returns
  // the original 2.
  if (length <= max_pad) {
    grown = max_pad - length + 1;
    input = at::constant_pad_nd(input, {0, grown}, 0);
  }
  at::Tensor padded = at::reflection_pad1d(input, {left, right + extra});
  if (grown > 0) padded = padded.slice(2, 0, padded.size(2) - grown);
  return at::conv1d(padded, conv.weight, conv.bias, at::IntArrayRef{conv.stride}, at::IntArrayRef{0},
                    at::IntArrayRef{conv.dilation});
}

EncodecDecoder::Layer EncodecDecoder::conv_layer(Conv conv) {
  Layer l;
  l.kind = Layer::Kind::Conv;
  l.conv = std::move(conv);
  return l;
}

EncodecDecoder::Layer EncodecDecoder::lstm_layer(const WeightSource& lstm, std::int64_t dim, std::int64_t layers) {
  Layer l;
  l.kind = Layer::Kind::Lstm;
  for (std::int64_t i = 0; i < layers; ++i) {
    const std::string n = std::to_string(i);
    // at::lstm reads a flat list, so the four tensors per layer must stay in this order: input
    // weights, hidden weights, then their biases. The factor 4 stacks the three gates and the cell
    // candidate. Hidden size equals input size, which the skip connection in decode relies on.
    l.lstm.params.push_back(lstm.get("weight_ih_l" + n, {4 * dim, dim}));
    l.lstm.params.push_back(lstm.get("weight_hh_l" + n, {4 * dim, dim}));
    l.lstm.params.push_back(lstm.get("bias_ih_l" + n, {4 * dim}));
    l.lstm.params.push_back(lstm.get("bias_hh_l" + n, {4 * dim}));
  }
  l.lstm.layers = layers;
  return l;
}

EncodecDecoder::Layer EncodecDecoder::residual_layer(const WeightSource& block, const EncodecShape& s, std::int64_t dim,
                                                     std::int64_t depth) {
  Layer res;
  res.kind = Layer::Kind::Residual;
  const std::int64_t hidden = dim / s.compress;
  std::int64_t dilation = 1;
  // The dilation is the growth rate raised to depth: with a rate of 2, blocks 0, 1 and 2 use 1, 2
  // and 4.
  for (std::int64_t p = 0; p < depth; ++p) dilation *= s.dilation_growth_rate;
  // ELU, conv (kernel residual_kernel_size, dilated), ELU, conv (kernel 1).
  res.block.push_back(load_conv(block.at(std::size_t{1}), dim, hidden, s.residual_kernel_size, 1, dilation, false));
  res.block.push_back(load_conv(block.at(std::size_t{3}), hidden, dim, 1, 1, 1, false));
  return res;
}

EncodecDecoder EncodecDecoder::load(const WeightSource& source, const EncodecShape& s, std::int64_t num_codebooks) {
  EncodecDecoder d;
  for (std::int64_t k = 0; k < num_codebooks; ++k) {
    d.codebooks_.push_back(source.at("quantizer").at("layers").at(static_cast<std::size_t>(k))
                               .get("codebook.embed", {s.codebook_size, s.codebook_dim}));
  }
  // The decoder's layers in their stored order; an ELU holds a place of its own.
  const WeightSource layers = source.at("decoder").at("layers");
  // This counter must follow the stored numbering: next reads a place and moves on, elu moves on
  // without reading weights. With two ratios and one residual block each, the places are
  // convolution 0, LSTM 1, ELU 2, upsampling 3, residual 4, ELU 5, upsampling 6, residual 7, ELU 8
  // and convolution 9.
  std::size_t index = 0;
  auto next = [&] { return layers.at(index++); };
  auto elu = [&] {
    Layer l;
    l.kind = Layer::Kind::Elu;
    d.layers_.push_back(l);
    ++index;
  };
  // Channel width starts at num_filters times 2 to the number of ratios and halves at each ratio.
  // Four ratios start at 16 * num_filters and end at num_filters, the input width of the last
  // convolution.
  std::int64_t scaling = std::int64_t{1} << s.upsampling_ratios.size();
  d.layers_.push_back(conv_layer(load_conv(next(), s.hidden_size, scaling * s.num_filters, s.kernel_size, 1, 1, false)));
  d.layers_.push_back(lstm_layer(next().at("lstm"), scaling * s.num_filters, s.num_lstm_layers));
  for (std::int64_t ratio : s.upsampling_ratios) {
    const std::int64_t scale = scaling * s.num_filters;
    elu();
    // Kernel 2 * ratio with stride ratio makes run_conv lengthen the signal exactly ratio times.
    // The other convolutions have stride 1 and keep the length, so ratios 4 and 2 give 8 samples
    // per frame.
    d.layers_.push_back(conv_layer(load_conv(next(), scale, scale / 2, ratio * 2, ratio, 1, true)));
    for (std::int64_t j = 0; j < s.num_residual_layers; ++j) {
      d.layers_.push_back(residual_layer(next().at("block"), s, scale / 2, j));
    }
    scaling /= 2;
  }
  elu();
  d.layers_.push_back(conv_layer(load_conv(next(), s.num_filters, s.audio_channels, s.last_kernel_size, 1, 1, false)));
  return d;
}

at::Tensor EncodecDecoder::decode(const at::Tensor& codes) const {
  return tensor_errors([&] {
    if (codes.dim() != 3 || codes.size(1) != static_cast<std::int64_t>(codebooks_.size())) {
      throw AudioError::music_tensor("expected codes (batch, " + std::to_string(codebooks_.size()) + ", frames), got " +
                                     shape_text(codes.sizes()));
    }
    at::Tensor ids = codes.to(at::kLong);
    at::Tensor x;
    for (std::size_t k = 0; k < codebooks_.size(); ++k) {
      at::Tensor e = at::embedding(codebooks_[k], ids.select(1, static_cast<std::int64_t>(k)));
      // The codebooks add up to one vector per frame, so codes from different codebooks must
      // already be aligned by frame; undelay_codes sees to that.
      x = k == 0 ? e : x + e;
    }
    x = x.transpose(1, 2).contiguous();  // (b, dim, frames)
    for (const Layer& layer : layers_) {
      switch (layer.kind) {
        case Layer::Kind::Conv:
          x = run_conv(layer.conv, x);
          break;
        case Layer::Kind::Elu:
          x = at::elu(x);
          break;
        case Layer::Kind::Lstm: {
          // The LSTM call has its batch_first flag off and therefore expects time in the first
          // dimension. Its states start at zero for each decode, and its input is added to its
          // output before the layout is restored.
          at::Tensor seq = x.permute({2, 0, 1});  // (time, batch, channels)
          const std::int64_t dim = seq.size(2);
          at::Tensor zeros = at::zeros({layer.lstm.layers, seq.size(1), dim}, at::kFloat);
          auto out = at::lstm(seq, {zeros, zeros}, layer.lstm.params, true, layer.lstm.layers, 0.0, false, false, false);
          x = (std::get<0>(out) + seq).permute({1, 2, 0}).contiguous();
          break;
        }
        case Layer::Kind::Residual: {
          at::Tensor y = x;
          for (const Conv& conv : layer.block) y = run_conv(conv, at::elu(y));
          x = x + y;
          break;
        }
      }
    }
    return x;
  });
}

// ---- whole model ----

MusicGenModel MusicGenModel::load(const WeightSource& root, const MusicGenModelConfig& config) {
  return tensor_errors([&] {
    const T5Shape& ts = config.text_encoder;
    T5Encoder text = T5Encoder::load(root.at("text_encoder"), ts);
    EncodecDecoder audio = EncodecDecoder::load(root.at("audio_encoder"), config.audio_encoder, config.decoder.num_codebooks);
    MusicGenDecoder decoder = MusicGenDecoder::load(root.at("decoder"), config.decoder);
    std::optional<Linear> proj;
    // The projection exists only when the text and decoder widths differ, and only then are its
    // weights looked up. encode passes the states through unchanged otherwise.
    if (ts.d_model != config.decoder.hidden_size) {
      proj = Linear::load(root.at("enc_to_dec_proj"), ts.d_model, config.decoder.hidden_size, true);
    }
    return MusicGenModel{std::move(text), std::move(audio), std::move(decoder), std::move(proj), config};
  });
}

at::Tensor MusicGenModel::encode(const at::Tensor& ids) const {
  // Clears what the text encoder keeps between calls, since generate_codes encodes two unrelated
  // inputs in succession.
  text_encoder.clear_cache();
  at::Tensor states = text_encoder.forward(ids);
  return enc_to_dec_proj ? enc_to_dec_proj->forward(states) : states;
}

// ---- token loop ----

DelayHistory init_delay_history(std::size_t num_codebooks, std::uint32_t pad) {
  DelayHistory history(num_codebooks);
  // Codebook k starts with k pads, so index j in any history row stands for step j. The other
  // delay functions depend on this alignment.
  for (std::size_t k = 0; k < num_codebooks; ++k) history[k].assign(k, pad);
  return history;
}

// Builds the full input in row-major order, with a leading pad column that shifts each token one
// place to the right. For histories (a0, a1) and (pad, b0) at step 2, the rows are pad, a0, a1 and
// pad, pad, b0.
std::vector<std::int64_t> delay_input_grid(const DelayHistory& history, std::size_t step, std::uint32_t pad) {
  const std::size_t columns = step + 1;
  std::vector<std::int64_t> grid(history.size() * columns, pad);
  for (std::size_t k = 0; k < history.size(); ++k) {
    for (std::size_t j = 0; j < step; ++j) {
      if (j >= k && j < history[k].size()) grid[k * columns + j + 1] = history[k][j];
    }
  }
  return grid;
}

// Equals the last column of delay_input_grid for the same step: the example there gives a1 and b0.
// Step 0 has no earlier tokens and yields pads only.
std::vector<std::int64_t> delay_input_column(const DelayHistory& history, std::size_t step, std::uint32_t pad) {
  std::vector<std::int64_t> column(history.size(), pad);
  if (step == 0) return column;
  const std::size_t j = step - 1;
  for (std::size_t k = 0; k < history.size(); ++k) {
    if (j >= k && j < history[k].size()) column[k] = history[k][j];
  }
  return column;
}

std::vector<std::uint32_t> sample_codebooks(std::span<const std::vector<float>> cond,
                                            std::span<const std::vector<float>> uncond,
                                            const std::vector<bool>& active, double guidance_scale,
                                            std::uint32_t pad, LogitsSampler& sampler) {
  const std::size_t n = std::min({cond.size(), uncond.size(), active.size()});
  std::vector<std::uint32_t> tokens;
  tokens.reserve(n);
  const float g = static_cast<float>(guidance_scale);
  for (std::size_t k = 0; k < n; ++k) {
    if (!active[k]) {
      // A codebook whose turn has not come gets pad without calling the sampler, so it uses up no
      // random number and does not shift the draws of the others.
      tokens.push_back(pad);
      continue;
    }
    if (cond[k].size() != uncond[k].size()) throw AudioError::music_tensor("guidance over scores of different lengths");
    std::vector<float> guided(cond[k].size());
    // Moves away from the unconditional score along the difference: scores 2 and 1 with scale 3
    // give 1 + 3 * (2 - 1) = 4.
    for (std::size_t i = 0; i < guided.size(); ++i) guided[i] = uncond[k][i] + g * (cond[k][i] - uncond[k][i]);
    tokens.push_back(sampler.sample(guided));
  }
  return tokens;
}

std::optional<std::pair<std::vector<std::uint32_t>, std::size_t>> undelay_codes(const DelayHistory& history) {
  std::size_t frames = std::numeric_limits<std::size_t>::max();
  for (std::size_t k = 0; k < history.size(); ++k) {
    if (history[k].size() < k) return std::nullopt;
    // The codebook with the fewest tokens after its delay sets the frame count. Four codebooks
    // after 10 steps each hold 10 entries; dropping 0 to 3 leading pads leaves 7 frames in common.
    // With three steps or fewer the last codebook has only pads, and the count is 0.
    frames = std::min(frames, history[k].size() - k);
  }
  // Without this, an empty history would report the initial maximum as its frame count.
  if (history.empty()) frames = 0;
  std::vector<std::uint32_t> codes;
  codes.reserve(frames * history.size());
  for (std::size_t k = 0; k < history.size(); ++k) {
    // Codes are laid out codebook after codebook, the order that decode_codes assumes when it
    // views them as (1, codebooks, frames).
    codes.insert(codes.end(), history[k].begin() + static_cast<std::ptrdiff_t>(k),
                 history[k].begin() + static_cast<std::ptrdiff_t>(k + frames));
  }
  return std::make_pair(std::move(codes), frames);
}

namespace {

std::vector<float> scores_of(const at::Tensor& logits, std::int64_t row) {
  // The first select removes the batch dimension, so the second one picks a position, here the
  // last. The copy below reads raw memory, which requires a contiguous tensor.
  at::Tensor scores = logits.select(0, row).select(0, logits.size(1) - 1).contiguous();
  return std::vector<float>(scores.data_ptr<float>(), scores.data_ptr<float>() + scores.numel());
}

}  // namespace

TokenGrid generate_codes(MusicGenModel& model, std::span<const std::uint32_t> prompt_ids,
                         const GenerationParams& params, const StepObserver& observer) {
  return tensor_errors([&] {
    c10::InferenceMode inference;
    const DecoderShape& shape = model.config.decoder;
    const std::uint32_t pad = shape.pad_token_id;
    const std::size_t num_codebooks = static_cast<std::size_t>(shape.num_codebooks);
    std::vector<std::int64_t> ids(prompt_ids.begin(), prompt_ids.end());
    at::Tensor prompt = at::tensor(ids, at::kLong).view({1, static_cast<std::int64_t>(ids.size())});
    at::Tensor cond = model.encode(prompt);
    // The unconditional branch is the text encoder's output for a single pad token. It is usually
    // shorter than the prompt, and start pads and masks it.
    at::Tensor lone_pad = at::full({1, 1}, static_cast<std::int64_t>(model.config.text_encoder.pad_token_id), at::kLong);
    at::Tensor uncond = model.encode(lone_pad);

    LogitsSampler sampler(params.seed, params.temperature, params.top_k, params.top_p);
    DelayHistory history = init_delay_history(num_codebooks, pad);
    // Row 0 conditional, row 1 unconditional: both see the same tokens, so one batch serves the two.
    const std::array<at::Tensor, 2> rows{cond, uncond};
    // Each step feeds one column, so a capacity of max_steps is enough and the cache does not have
    // to grow in this loop. The order of rows must match the indices given to scores_of below.
    DecoderCache cache = model.decoder.start(rows, static_cast<std::int64_t>(params.max_steps));
    for (std::size_t step = 0; step < params.max_steps; ++step) {
      // Earlier columns of the delayed grid never change, so only the newest one is fed.
      at::Tensor column = at::tensor(delay_input_column(history, step, pad), at::kLong)
                              .view({1, static_cast<std::int64_t>(num_codebooks), 1})
                              .expand({2, static_cast<std::int64_t>(num_codebooks), 1});
      std::vector<at::Tensor> logits = model.decoder.step(column, cache);
      std::vector<std::vector<float>> c, u;
      for (const at::Tensor& t : logits) {
        c.push_back(scores_of(t, 0));
        u.push_back(scores_of(t, 1));
      }
      std::vector<bool> active(num_codebooks);
      // Codebook k draws its first token at step k, when its history holds exactly its k initial
      // pads.
      for (std::size_t k = 0; k < num_codebooks; ++k) active[k] = step >= k;
      std::vector<std::uint32_t> tokens = sample_codebooks(c, u, active, params.guidance_scale, pad, sampler);
      for (std::size_t k = 0; k < tokens.size(); ++k) {
        // Pads returned for inactive codebooks are dropped, as init_delay_history already put them
        // in; adding them again would break the match between index and step.
        if (active[k]) history[k].push_back(tokens[k]);
      }
      // The observer sees the number of finished steps, starting at 1. If it returns false, the
      // exception discards the tokens made so far.
      if (observer && !observer(step + 1, params.max_steps)) throw AudioError::generation_stopped();
    }
    auto undelayed = undelay_codes(history);
    if (!undelayed) throw AudioError::music_tensor("delay-pattern undelay failed");
    return TokenGrid{std::move(undelayed->first), undelayed->second, num_codebooks};
  });
}

std::vector<float> decode_codes(const MusicGenModel& model, const TokenGrid& grid) {
  // A run with too few steps to complete a frame ends here with empty audio, before any tensor is
  // built.
  if (grid.frames == 0) return {};
  return tensor_errors([&] {
    c10::InferenceMode inference;
    std::vector<std::int64_t> codes(grid.codes.begin(), grid.codes.end());
    at::Tensor input = at::tensor(codes, at::kLong)
                           .view({1, static_cast<std::int64_t>(grid.num_codebooks), static_cast<std::int64_t>(grid.frames)});
    // Picks the only batch row, then channel 0; further channels are not returned.
    at::Tensor wave = model.audio_encoder.decode(input).select(0, 0).select(0, 0).contiguous();
    return std::vector<float>(wave.data_ptr<float>(), wave.data_ptr<float>() + wave.numel());
  });
}

// ---- the registered entry ----

namespace {

class Network final : public MusicGenNetwork {
 public:
  explicit Network(MusicGenModel model) : model_(std::move(model)) {}
  TokenGrid generate_codes(std::span<const std::uint32_t> prompt_ids, const GenerationParams& params,
                           const StepObserver& observer) override {
    ThreadScope threads(model_.config.decoder.hidden_size);
    // The qualifier is needed: inside the class, the member of the same name hides the free
    // function. The thread scope lives until the call has returned.
    return music::generate_codes(model_, prompt_ids, params, observer);
  }
  std::vector<float> decode_codes(const TokenGrid& grid) override {
    ThreadScope threads(model_.config.audio_encoder.hidden_size * 8);
    return music::decode_codes(model_, grid);
  }

 private:
  MusicGenModel model_;
};

class Factory final : public MusicGenFactory {
 public:
  std::unique_ptr<MusicGenNetwork> load(const std::filesystem::path& weights,
                                        const MusicGenModelConfig& config) const override {
    // Tensors created under this guard carry no autograd tracking, in line with the guards that
    // generate_codes and decode_codes set up for themselves.
    c10::InferenceMode inference;
    WeightSource root(open_safetensors_store(weights));
    return std::make_unique<Network>(MusicGenModel::load(root, config));
  }
};

// load stores nothing in the factory, so one constant object can serve repeated loads.
const Factory factory;

}  // namespace

PLOVEN_TORCH_ENTRY(kMusicGenEntry, factory);

}  // namespace ploven::audio::music
