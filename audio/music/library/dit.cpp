/*
 * Runs a diffusion transformer over a sequence of latent frames, conditioned on text tokens and
 * three scalars. Loading walks down a tree of weight names and fills plain structs, which the
 * forward methods then only read. A forward pass flips the input to time-first, projects it to the
 * model width, sends it through the stacked blocks, then projects back and flips again. The blocks
 * share one token context, one global embedding and one pair of rotary tables, all worked out
 * before the loop. Shape checks here throw AudioError, while impossible settings go to
 * ploven::fatal.
 */
#include "audio/music/library/dit.h"

#include <cmath>
#include <string>

#include "audio/error.h"
#include "platform/core/error.h"

namespace ploven::audio::music::dit {

namespace {

void expect_rank(const at::Tensor& x, std::int64_t rank, const char* op) {
  if (x.dim() != rank) {
    throw AudioError::music_tensor(std::string("unexpected rank in ") + op + ", expected: " + std::to_string(rank) +
                                   ", got: " + std::to_string(x.dim()) + " (" + shape_text(x.sizes()) + ")");
  }
}

// (B, T, H·D) → (B, H, T, D); a width other than H·D is the tensor library's shape error.
at::Tensor split_heads(const at::Tensor& x, std::int64_t heads, std::int64_t head_dim) {
  // Checked by hand so that a wrong width surfaces as AudioError instead of the c10::Error reshape
  // would raise.
  if (x.size(2) != heads * head_dim) {
    throw AudioError::music_tensor("shape mismatch in reshape, lhs: " + shape_text(x.sizes()) + ", rhs: [" +
                                   std::to_string(x.size(0)) + ", " + std::to_string(x.size(1)) + ", " +
                                   std::to_string(heads) + ", " + std::to_string(head_dim) + "]");
  }
  return x.reshape({x.size(0), x.size(1), heads, head_dim}).transpose(1, 2);
}

}  // namespace

// Row p holds the angles p * 10000^(-i/n) for i below n = rope_dim / 2. With rope_dim 4 the
// frequencies are 1 and 0.01, so position 3 gets the angles 3 and 0.03.
Rotary Rotary::make(std::int64_t max_positions, std::int64_t rope_dim) {
  if (rope_dim % 2 != 0) ploven::fatal("rope_dim must be even (got " + std::to_string(rope_dim) + ")");
  const std::int64_t n = rope_dim / 2;
  const auto f32 = at::TensorOptions().dtype(at::kFloat);
  at::Tensor inv = at::pow(at::scalar_tensor(10000.0, f32), -at::arange(n, f32) / static_cast<float>(n));
  at::Tensor positions = at::arange(max_positions, f32);
  at::Tensor freqs = at::outer(positions, inv);
  return {at::cos(freqs), at::sin(freqs)};
}

// Treats features i and i + half as a 2-D point and turns it by the angle for its time step. With
// head_dim 64 and tables 16 wide, feature 0 pairs with 16, and features 32 to 63 pass through
// unrotated.
at::Tensor apply_rotary(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) {
  expect_rank(x, 4, "apply_rotary");
  const std::int64_t half = cos.size(-1);
  const std::int64_t d = 2 * half;
  const std::int64_t t = x.size(2);
  const std::int64_t head_dim = x.size(3);
  if (head_dim < d) {
    throw AudioError::music_tensor("rope_dim " + std::to_string(d) + " cannot exceed head_dim " +
                                   std::to_string(head_dim));
  }
  // The tables bound the sequence length: a sequence may be as long as they have rows, but no
  // longer.
  if (t > cos.size(0)) {
    throw AudioError::music_tensor("narrow invalid args start + len > dim_len: " + shape_text(cos.sizes()) +
                                   ", dim: 0, start: 0, len:" + std::to_string(t));
  }
  const at::Tensor c = cos.narrow(0, 0, t);
  const at::Tensor s = sin.narrow(0, 0, t);
  const at::Tensor x1 = x.narrow(-1, 0, half);
  const at::Tensor x2 = x.narrow(-1, half, half);
  at::Tensor rotated = at::cat({x1 * c - x2 * s, x1 * s + x2 * c}, -1);
  if (head_dim == d) return rotated;
  return at::cat({rotated, x.narrow(-1, d, head_dim - d)}, -1);
}

FourierFeatures FourierFeatures::load(const WeightSource& source, std::int64_t in_features, std::int64_t out_features) {
  if (out_features % 2 != 0) {
    ploven::fatal("fourier feature out_features must be even (got " + std::to_string(out_features) + ")");
  }
  // Half as many rows as output features, because forward emits a cosine and a sine for each
  // frequency.
  return {source.get("weight", {out_features / 2, in_features}), out_features};
}

at::Tensor FourierFeatures::forward(const at::Tensor& x) const {
  const at::Tensor f = at::matmul(x, weight.t().to(x.scalar_type())) * 6.283185307179586;
  return at::cat({at::cos(f), at::sin(f)}, -1);
}

GammaNorm GammaNorm::load(const WeightSource& source, std::int64_t dim, double eps) {
  return {source.get("gamma", {dim}), eps};
}

at::Tensor GammaNorm::forward(const at::Tensor& x) const {
  // Gamma takes the place of the layer norm's weight and the empty tensor that of its bias; only
  // the last dimension is normalized.
  return at::layer_norm(x, {gamma.size(0)}, gamma, {}, eps);
}

namespace {

// The heads of an attention, self or cross; the caller loads its projections.
Attention attention_heads(std::int64_t dim, std::int64_t num_heads, std::int64_t head_dim, bool qk_norm) {
  if (dim != num_heads * head_dim) ploven::fatal("attention dim must equal num_heads * head_dim");
  Attention a;
  a.num_heads = num_heads;
  a.head_dim = head_dim;
  // The usual 1/sqrt(d) factor on the scores, for example 0.125 for 64 features per head.
  a.scale = 1.0 / std::sqrt(static_cast<double>(head_dim));
  a.qk_norm = qk_norm;
  return a;
}

}  // namespace

// Fills only the fused projection; forward picks its path by is_cross and by whether to_qkv is
// set.
Attention Attention::new_self(std::int64_t dim, std::int64_t num_heads, std::int64_t head_dim, bool qk_norm,
                              const WeightSource& source) {
  Attention a = attention_heads(dim, num_heads, head_dim, qk_norm);
  a.to_qkv = Linear::load(source.at("to_qkv"), dim, 3 * dim, false);
  a.to_out = Linear::load(source.at("to_out"), dim, dim, false);
  return a;
}

// The fused projection gives keys and values kv_dim features each, and split_heads later requires
// that width to be num_heads * head_dim. So kv_dim has to equal dim for forward to succeed.
Attention Attention::new_cross(std::int64_t dim, std::int64_t kv_dim, std::int64_t num_heads, std::int64_t head_dim,
                               bool qk_norm, const WeightSource& source) {
  Attention a = attention_heads(dim, num_heads, head_dim, qk_norm);
  a.q_proj = Linear::load(source.at("to_q"), dim, dim, false);
  a.kv_proj = Linear::load(source.at("to_kv"), kv_dim, 2 * kv_dim, false);
  a.to_out = Linear::load(source.at("to_out"), dim, dim, false);
  a.is_cross = true;
  return a;
}

// Gets queries, keys and values by one of three routes, then follows a common path: split into
// heads, optional normalization, optional rotation, scaled softmax, merge. The output keeps the
// time length of x, while in cross-attention keys and values take theirs from kv_input.
at::Tensor Attention::forward(const at::Tensor& x, const std::optional<at::Tensor>& kv_input,
                              const Rotary* rotary) const {
  expect_rank(x, 3, "attention");
  at::Tensor q, k, v;
  if (is_cross) {
    if (!kv_input) ploven::fatal("cross-attention requires a kv_input");
    if (!q_proj) ploven::fatal("cross-attn has q_proj");
    if (!kv_proj) ploven::fatal("cross-attn has kv_proj");
    q = q_proj->forward(x);
    const at::Tensor kv = kv_proj->forward(*kv_input);
    const std::int64_t w = kv.size(-1) / 2;
    k = kv.narrow(-1, 0, w);
    v = kv.narrow(-1, w, w);
  } else if (to_qkv) {
    const at::Tensor qkv = to_qkv->forward(x);
    const std::int64_t f = qkv.size(-1) / 3;
    q = qkv.narrow(-1, 0, f);
    k = qkv.narrow(-1, f, f);
    v = qkv.narrow(-1, 2 * f, f);
  } else {
    if (!q_proj) ploven::fatal("split self-attn has q_proj");
    if (!k_proj) ploven::fatal("split self-attn has k_proj");
    if (!v_proj) ploven::fatal("split self-attn has v_proj");
    q = q_proj->forward(x);
    k = k_proj->forward(x);
    v = v_proj->forward(x);
  }
  q = split_heads(q, num_heads, head_dim);
  k = split_heads(k, num_heads, head_dim);
  v = split_heads(v, num_heads, head_dim);
  if (qk_norm) {
    // Scales each head's vector to unit length. The constant under the root turns an all-zero
    // vector into zeros where a plain division would give NaN.
    q = q / at::sqrt(q.square().sum(-1, true) + 1e-12);
    k = k / at::sqrt(k.square().sum(-1, true) + 1e-12);
  }
  // Positions enter through queries and keys alone, so values stay unrotated. The rotation runs in
  // f32, like the tables, and the result returns to the type the model computes in.
  if (!is_cross && rotary != nullptr) {
    const auto type = q.scalar_type();
    q = apply_rotary(q.to(at::kFloat), rotary->cos, rotary->sin).to(type);
    k = apply_rotary(k.to(at::kFloat), rotary->cos, rotary->sin).to(type);
  }
  const at::Tensor scores = at::matmul(q, k.transpose(-2, -1)) * scale;
  const at::Tensor weights = at::softmax(scores, -1);
  const at::Tensor out = at::matmul(weights, v).transpose(1, 2).reshape({x.size(0), x.size(1), num_heads * head_dim});
  return to_out.forward(out);
}

FeedForward FeedForward::load(std::int64_t dim, std::int64_t inner, const WeightSource& source) {
  return {Linear::load(source.at("ff").at("0").at("proj"), dim, 2 * inner, false),
          Linear::load(source.at("ff").at("2"), inner, dim, false)};
}

at::Tensor FeedForward::forward(const at::Tensor& x) const {
  const at::Tensor h = in.forward(x);
  const std::int64_t w = h.size(-1) / 2;
  // The first half of the doubled projection carries the values and the second half, through SiLU,
  // gates them, which brings the width back to inner.
  return out.forward(h.narrow(-1, 0, w) * at::silu(h.narrow(-1, w, w)));
}

Modulation AdaLn::forward(const at::Tensor& cond) const {
  // The added axis makes this (batch, 1, features), so one set of modulation values broadcasts
  // over all time steps.
  const at::Tensor p = proj.forward(at::silu(cond)).unsqueeze(1);
  if (p.size(-1) < 6 * dim) {
    throw AudioError::music_tensor("narrow invalid args start + len > dim_len: " + shape_text(p.sizes()) + ", dim: 2");
  }
  auto slice = [&](std::int64_t k) { return p.narrow(-1, k * dim, dim); };
  // The order has to match the field order of Modulation, as the struct is filled by position.
  // With dim 4, scale_self takes features 0 to 3, shift_self 4 to 7 and gate_self 8 to 11.
  return {slice(0), slice(1), slice(2), slice(3), slice(4), slice(5)};
}

at::Tensor modulate(const at::Tensor& x, const at::Tensor& shift, const at::Tensor& scale) {
  return x * (at::ones_like(scale) + scale) + shift;
}

TransformerBlock TransformerBlock::load(const WeightSource& source, std::int64_t dim, std::int64_t kv_dim,
                                        std::int64_t heads, std::int64_t head_dim, std::int64_t inner, bool qk_norm) {
  TransformerBlock b;
  b.pre_norm = GammaNorm::load(source.at("pre_norm"), dim, 1e-5);
  b.self_attn = Attention::new_self(dim, heads, head_dim, qk_norm, source.at("self_attn"));
  b.cross_attend_norm = GammaNorm::load(source.at("cross_attend_norm"), dim, 1e-5);
  b.cross_attn = Attention::new_cross(dim, kv_dim, heads, head_dim, qk_norm, source.at("cross_attn"));
  b.ff_norm = GammaNorm::load(source.at("ff_norm"), dim, 1e-5);
  b.ff = FeedForward::load(dim, inner, source.at("ff"));
  b.adaln = AdaLn{Linear::load(source.at("to_scale_shift_gate").at("1"), dim, 6 * dim, false), dim};
  return b;
}

// Applies self-attention, cross-attention and feed-forward in turn, each normalized on the way in
// and added back to its input. Only the first and last are modulated and gated by the global
// embedding.
at::Tensor TransformerBlock::forward(const at::Tensor& x_in, const at::Tensor& context, const at::Tensor& global,
                                     const Rotary* rotary) const {
  const Modulation m = adaln.forward(global);
  at::Tensor x = x_in;
  at::Tensor h = self_attn.forward(modulate(pre_norm.forward(x), m.shift_self, m.scale_self), std::nullopt, rotary);
  // A larger gate value weakens the branch: 0 lets through sigmoid(1), about 0.73 of it, while a
  // large positive value shuts it off.
  x = x + h * at::sigmoid(1 - m.gate_self);
  x = x + cross_attn.forward(cross_attend_norm.forward(x), context, nullptr);
  h = ff.forward(modulate(ff_norm.forward(x), m.shift_ff, m.scale_ff));
  return x + h * at::sigmoid(1 - m.gate_ff);
}

StableAudioDit StableAudioDit::load(const WeightSource& source, const stable_audio::DitConfig& c) {
  StableAudioDit d;
  d.config_ = c;
  const auto io = static_cast<std::int64_t>(c.io_channels);
  const auto dim = static_cast<std::int64_t>(c.embed_dim);
  const auto cond = static_cast<std::int64_t>(c.cond_token_dim);
  const auto heads = static_cast<std::int64_t>(c.num_heads);
  const auto head_dim = static_cast<std::int64_t>(c.dim_heads);
  const auto inner = static_cast<std::int64_t>(c.ff_inner());
  const auto features = static_cast<std::int64_t>(c.timestep_features_dim);
  d.preprocess_conv = Linear::load(source.at("preprocess_conv"), io, io, false);
  d.postprocess_conv = Linear::load(source.at("postprocess_conv"), io, io, false);
  const WeightSource transformer = source.at("transformer");
  d.project_in = Linear::load(transformer.at("project_in"), io, dim, false);
  d.project_out = Linear::load(transformer.at("project_out"), dim, io, false);
  // The text tokens are projected to the model width, so the cross-attention reads embed_dim-wide
  // keys and values (for the small model both widths are 768).
  const WeightSource layers = transformer.at("layers");
  for (std::size_t i = 0; i < c.depth; ++i) {
    // Both widths are dim because conditioning_tokens has already brought the text tokens to the
    // model width.
    d.layers.push_back(TransformerBlock::load(layers.at(i), dim, dim, heads, head_dim, inner, c.qk_norm));
  }
  d.timestep_features = FourierFeatures::load(source.at("timestep_features"), 1, features);
  d.timestep_embed0 = Linear::load(source.at("to_timestep_embed").at("0"), features, dim, true);
  d.timestep_embed2 = Linear::load(source.at("to_timestep_embed").at("2"), dim, dim, true);
  d.cond_embed0 = Linear::load(source.at("to_cond_embed").at("0"), cond, dim, false);
  d.cond_embed2 = Linear::load(source.at("to_cond_embed").at("2"), dim, dim, false);
  // Computed rather than read from the weights, once for all layers; max_positions thereby caps
  // the number of frames forward accepts.
  d.rotary = Rotary::make(static_cast<std::int64_t>(c.max_positions), static_cast<std::int64_t>(c.rope_dim()));
  return d;
}

at::Tensor StableAudioDit::conditioning_tokens(const at::Tensor& tokens) const {
  return cond_embed2.forward(at::silu(cond_embed0.forward(tokens)));
}

// Used for the timestep and both second values, which thus share the same weights. The Fourier
// features are computed in f32 and converted to the layer's own type just before the first
// projection.
at::Tensor StableAudioDit::scalar_embedding(const at::Tensor& v) const {
  const at::Tensor features = timestep_features.forward(v.unsqueeze(-1).to(at::kFloat));
  const at::Tensor h = timestep_embed0.forward(features.to(timestep_embed0.weight.scalar_type()));
  return timestep_embed2.forward(at::silu(h));
}

at::Tensor StableAudioDit::forward(const at::Tensor& x, const at::Tensor& tokens, const at::Tensor& t,
                                   const at::Tensor& seconds_start, const at::Tensor& seconds_total) const {
  expect_rank(x, 3, "dit forward");
  at::Tensor h = x.transpose(1, 2).contiguous();
  // Added to its input as a residual; being a linear layer over channels, it mixes the channels of
  // each frame and never neighbouring frames.
  h = h + preprocess_conv.forward(h);
  h = project_in.forward(h);
  const at::Tensor context = conditioning_tokens(tokens);
  // The sum broadcasts, so seconds of shape (1) apply to the whole batch.
  const at::Tensor global = scalar_embedding(t) + scalar_embedding(seconds_start) + scalar_embedding(seconds_total);
  for (const TransformerBlock& layer : layers) h = layer.forward(h, context, global, &rotary);
  at::Tensor o = project_out.forward(h);
  o = o + postprocess_conv.forward(o);
  return o.transpose(1, 2).contiguous();
}

}  // namespace ploven::audio::music::dit
