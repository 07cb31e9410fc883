// The Llama, Qwen2 and Mistral decoders for training: built from a base model's weights (frozen with LoRA
// pairs, or every weight a variable of train_varmap), run forward to logits for every position. No
// key/value cache; every sequence starts at position 0. Every operation carries gradients: rotary
// embeddings by the rotate-half formula, softmax and RMS normalisation by their plain formulas.

#include <c10/util/Exception.h>

#include <cmath>
#include <limits>
#include <set>

#include "platform/core/error.h"
#include "training/error.h"
#include "training/library/model.h"

namespace ploven::training::lib {

namespace {

using Ints = std::vector<std::int64_t>;

// Specs count in unsigned 64-bit values while libtorch takes signed sizes; a value above the
// signed maximum would turn negative here.
std::int64_t i64(std::uint64_t v) { return static_cast<std::int64_t>(v); }

/// What the three builders share: the base reader, the LoRA store, the full-fine-tune store and mode.
struct Builder {
  // The base reader, varmap and LoRA settings are held by reference, so a Builder must not outlive
  // the build call that made it. The finished decoder keeps only the tensors and projections it
  // was given.
  const BaseWeights& base;
  VarStore& varmap;
  VarStore* train_varmap;
  AdapterMode mode;
  // Stays empty in full fine-tuning. That is how projection falls through to the plain form in
  // that mode, with each weight already a variable.
  std::set<std::string> targets;
  const LoraSettings& lora;

  // Full fine-tuning needs a store for its variables, so a null train_varmap is reported before
  // any weight is read. The LoRA modes may pass null, as they never touch it.
  Builder(const BaseWeights& b, VarStore& v, VarStore* t, AdapterMode m, const LoraSettings& l)
      : base(b), varmap(v), train_varmap(t), mode(m), lora(l) {
    if (mode == AdapterMode::FullFineTune) {
      if (train_varmap == nullptr) fatal("FullFineTune requires train_varmap; got None");
    } else {
      targets.insert(lora.target_modules.begin(), lora.target_modules.end());
    }
  }

  /// A base tensor read as it is, or (full fine-tune) copied into train_varmap as a variable under `name`.
  at::Tensor tensor(const std::string& name, at::IntArrayRef shape) const {
    at::Tensor t = base.get(name, shape);
    if (mode != AdapterMode::FullFineTune) return t;
    if (train_varmap == nullptr) fatal("FullFineTune requires train_varmap");
    // detach makes the copy a leaf, which can collect gradients of its own, and clone gives it its
    // own memory, so optimizer steps do not write into the base weights. The handle passed to the
    // store and the one returned share that memory.
    at::Tensor variable = t.detach().clone().set_requires_grad(true);
    train_varmap->insert(name, variable);
    return variable;
  }

  at::Tensor embedding(std::uint64_t vocab, std::uint64_t hidden) const {
    return tensor("model.embed_tokens.weight", {i64(vocab), i64(hidden)});
  }
  at::Tensor rms_norm_weight(const std::string& name, std::uint64_t size) const {
    return tensor(name + ".weight", {i64(size)});
  }

  /// One projection under `path` ("model.layers.{i}.self_attn.q_proj"): plain, or LoRA-wrapped when its
  /// short name is a target (QLoRA under a quantized kind).
  ProjLinear projection(const std::string& path, std::string_view short_name, std::uint64_t in, std::uint64_t out,
                        bool with_bias) const {
    // Weights are laid out [out, in], the order at::linear expects, hence the swap against the
    // parameter order.
    at::Tensor weight = tensor(path + ".weight", {i64(out), i64(in)});
    std::optional<at::Tensor> bias;
    if (with_bias) bias = tensor(path + ".bias", {i64(out)});
    if (targets.count(std::string(short_name)) == 0) return ProjLinear(std::move(weight), std::move(bias));
    // No bias is handed on in this branch. Only Llama can be built with a quantized mode, and it
    // asks for no biases; another architecture would need one passed through.
    if (is_qlora(mode)) {
      ProjLinear quantized = ProjLinear::qlora(weight, in, out, lora.rank, mode, lora.alpha, varmap, path);
      // Only the quantized blocks stay resident: the mapped full-precision rows were read once.
      weight = at::Tensor();
      base.release_pages(path + ".weight");
      return quantized;
    }
    return ProjLinear::lora(std::move(weight), std::move(bias), in, out, lora.rank, lora.alpha, varmap, path);
  }
};

// Root-mean-square normalisation over the last dimension, with a learned scale and no mean
// subtraction. For [3, 4] the mean square is 12.5 and its root about 3.54, giving about [0.85,
// 1.13] before scaling. eps keeps an all-zero vector from dividing by zero.
struct Norm {
  at::Tensor weight;
  double eps = 0;

  at::Tensor forward(const at::Tensor& x) const {
    const auto dtype = x.scalar_type();
    // Half-precision input is squared in f32: in f16 the square of 300 is 90000, beyond the
    // largest finite value of 65504. The result returns to the input's dtype before the scale is
    // applied.
    const bool half = dtype == at::kHalf || dtype == at::kBFloat16;
    const at::Tensor xf = half ? x.to(at::kFloat) : x;
    at::Tensor r = xf / (xf.pow(2).mean(-1, /*keepdim=*/true) + eps).sqrt();
    if (half) r = r.to(dtype);
    return r * weight;
  }
};

// One pre-norm block: input_norm feeds the attention projections, and post_norm feeds the gated
// feed-forward part after the attention output has been added back.
struct Layer {
  ProjLinear q, k, v, o, gate, up, down;
  Norm input_norm, post_norm;
};

enum class Act : std::uint8_t {
  Gelu, GeluTanh, Relu, Relu2, Relu6, Silu, Sigmoid, HardSigmoid, Swiglu, Mish, HardSwish, Elu, LeakyRelu
};

// Names are compared exactly, including case, and a name outside the list becomes Silu without an
// error. Llama's forward pass does not consult the result, as it applies SiLU directly.
Act activation_of(const ArchSpec& spec) {
  const std::string& n = spec.hidden_act;
  if (n == "gelu") return Act::Gelu;
  if (n == "newgelu" || n == "gelu_new" || n == "gelupytorchtanh" || n == "gelu_pytorch_tanh") return Act::GeluTanh;
  if (n == "relu") return Act::Relu;
  if (n == "relu2") return Act::Relu2;
  if (n == "relu6") return Act::Relu6;
  if (n == "sigmoid") return Act::Sigmoid;
  if (n == "hardsigmoid") return Act::HardSigmoid;
  if (n == "swiglu") return Act::Swiglu;
  if (n == "mish") return Act::Mish;
  if (n == "hardswish") return Act::HardSwish;
  if (n == "elu") return Act::Elu;
  if (n == "leakyrelu") return Act::LeakyRelu;
  return Act::Silu;  // "silu", "swish"
}

// The parameter matters to Elu and LeakyRelu only; the other cases ignore it.
at::Tensor activate(Act act, double parameter, const at::Tensor& x) {
  switch (act) {
    case Act::Gelu: return at::gelu(x);
    case Act::GeluTanh: return at::gelu(x, "tanh");
    case Act::Relu: return at::relu(x);
    case Act::Relu2: return at::relu(x).pow(2);
    case Act::Relu6: return at::clamp(x, 0.0, 6.0);
    case Act::Silu: return at::silu(x);
    case Act::Sigmoid: return at::sigmoid(x);
    case Act::HardSigmoid: return at::hardsigmoid(x);
    case Act::Swiglu: {
      const auto halves = x.chunk(2, -1);
      return at::silu(halves[0]) * halves[1];
    }
    case Act::Mish: return at::mish(x);
    case Act::HardSwish: return at::hardswish(x);
    case Act::Elu: return at::elu(x, parameter);
    case Act::LeakyRelu: return at::leaky_relu(x, parameter);
  }
  return at::silu(x);
}

/// The second half of the last dimension negated and placed first.
at::Tensor rotate_half(const at::Tensor& x) {
  // With four values half is 2, so [1, 2, 3, 4] becomes [-3, -4, 1, 2].
  const auto half = x.size(-1) / 2;
  return at::cat({-x.narrow(-1, half, x.size(-1) - half), x.narrow(-1, 0, half)}, -1);
}

/// The rotary tables' first t rows, each concatenated with itself to the head width: (c, s). Taken once
/// per forward and shared by every layer. Throws for t beyond the tables.
std::pair<at::Tensor, at::Tensor> rope_rows(const at::Tensor& cos, const at::Tensor& sin, std::int64_t t) {
  // Positions run from 0 to t - 1, so t equal to the table length still fits. Testing here names
  // the limit in the message instead of leaving narrow to fail on a range.
  if (t > cos.size(0)) {
    throw TrainError::tensorkit("sequence length " + std::to_string(t) + " exceeds max_position_embeddings " +
                                std::to_string(cos.size(0)));
  }
  const at::Tensor c0 = cos.narrow(0, 0, t);
  const at::Tensor s0 = sin.narrow(0, 0, t);
  // The tables hold one column per pair of dimensions. Doubling them gives dimensions j and j +
  // hd/2 the same angle, which is the pairing rotate_half relies on.
  return {at::cat({c0, c0}, -1), at::cat({s0, s0}, -1)};
}

/// x ⊙ c + rotate_half(x) ⊙ s (dimension j paired with j + hd/2), broadcast over batch and heads.
at::Tensor apply_rope(const at::Tensor& x, const at::Tensor& c, const at::Tensor& s) {
  // For a head of width 2 holding (1, 0) the first term is (cos, 0) and the second (0, sin), so
  // the pair is turned by its position's angle and keeps its length.
  return x * c + rotate_half(x) * s;
}

/// Every key/value head repeated n_rep times in place: query head j reads key/value head ⌊j / n_rep⌋.
at::Tensor repeat_kv_heads(const at::Tensor& x, std::int64_t nh, std::int64_t nkv) {
  // With 8 query heads and 2 key/value heads r is 4: query heads 0 to 3 share the first key/value
  // head and 4 to 7 the second.
  const std::int64_t r = nh / nkv;
  if (r == 1) return x;
  const auto b = x.size(0), t = x.size(2), hd = x.size(3);
  // The new axis sits directly after the head axis so that the copies of a head end up side by
  // side. Placing it before would interleave the heads and pair queries with the wrong keys. In
  // the backward pass the gradients of the r copies add up in their one source head.
  return x.unsqueeze(2).expand({b, nkv, r, t, hd}).reshape({b, nkv * r, t, hd});
}

// Accepts [batch, positions] ids of any integer type but not booleans, and widens them to 64 bits
// so that the embedding lookup sees one type.
at::Tensor checked_ids(const at::Tensor& ids) {
  if (ids.dim() != 2) {
    throw TrainError::tensorkit("unexpected rank, expected: 2, got: " + std::to_string(ids.dim()) + " (token ids " +
                                format_dims(Ints(ids.sizes().begin(), ids.sizes().end())) + ")");
  }
  if (!at::isIntegralType(ids.scalar_type(), /*includeBool=*/false)) {
    throw TrainError::tensorkit("token ids must be integers");
  }
  return ids.scalar_type() == at::kLong ? ids : ids.to(at::kLong);
}

void check_rank3(const at::Tensor& h) {
  if (h.dim() != 3) {
    throw TrainError::tensorkit("unexpected rank, expected: 3, got: " + std::to_string(h.dim()));
  }
}

/// The decoder shared by the three architectures; `kind` selects the points where they differ.
class Decoder final : public ArchModel {
 public:
  // Leaves all tensors undefined; build_decoder has to fill them in before the first forward.
  Decoder(ArchSpec spec, at::ScalarType dtype) : ArchModel(std::move(spec), dtype) {}

  at::Tensor embed;
  at::Tensor head;  // the embedding table itself when tied
  Norm norm;
  std::vector<Layer> layers;
  // One row per position up to max_position_embeddings and one column per pair of head dimensions,
  // already in the model dtype.
  at::Tensor cos, sin;
  Act act = Act::Silu;
  double act_parameter = 0;

  at::Tensor forward(const at::Tensor& ids_in) const override {
    try {
      return run(checked_ids(ids_in));
    } catch (const c10::Error& e) {
      // libtorch failures become the training layer's own error, without the backtrace text. A
      // TrainError thrown inside run, such as the one for a sequence that is too long, passes this
      // handler unchanged.
      throw TrainError::tensorkit(e.what_without_backtrace());
    }
  }

 private:
  // The mask, once per call: Llama's boolean future positions; Qwen2's and Mistral's additive −∞.
  at::Tensor causal_mask(std::int64_t b, std::int64_t t, at::Device device) const {
    if (spec_.kind == ArchTag::Llama) {
      // True strictly above the diagonal: for t = 3, row 0 blocks columns 1 and 2 and row 2 blocks
      // nothing.
      return at::ones({t, t}, at::TensorOptions().dtype(at::kBool).device(device)).triu(1);
    }
    const auto rows = at::arange(t, at::TensorOptions().dtype(at::kLong).device(device)).unsqueeze(1);
    const auto cols = at::arange(t, at::TensorOptions().dtype(at::kLong).device(device)).unsqueeze(0);
    at::Tensor blocked = cols > rows;
    if (spec_.kind == ArchTag::Mistral) {
      // Besides the future, Mistral blocks positions more than w steps back. With w = 2, row 3
      // blocks column 0 (0 + 2 < 3) but still sees column 1. Without a window w is t + 1, which no
      // row index reaches, so only the causal part remains.
      const std::int64_t w = spec_.sliding_window ? i64(*spec_.sliding_window) : t + 1;
      blocked = blocked.logical_or(cols + w < rows);
    }
    at::Tensor m = at::zeros({t, t}, at::TensorOptions().dtype(at::kFloat).device(device))
                       .masked_fill(blocked, -std::numeric_limits<float>::infinity());
    // Both shapes broadcast over the heads. The mask is filled in f32 and cast last; negative
    // infinity survives the cast to a half-precision type, where a large finite number might not.
    return (spec_.kind == ArchTag::Qwen2 ? m.expand({b, 1, t, t}) : m.view({1, 1, t, t})).to(dtype_);
  }

  // Scaled dot-product attention under `mask` (none for a single position); Llama's in f32.
  at::Tensor attend(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& mask,
                    std::int64_t t, double inv_sqrt) const {
    // Llama computes scores, softmax and the weighted sum in f32 and casts only the result back,
    // while the others stay in the model dtype. The mask kinds differ accordingly: Llama's
    // booleans are filled in and the additive mask is summed, so causal_mask and this branch must
    // change together.
    if (spec_.kind == ArchTag::Llama) {
      const auto q_dtype = q.scalar_type();
      const at::Tensor qf = q.to(at::kFloat), kf = k.to(at::kFloat), vf = v.to(at::kFloat).contiguous();
      at::Tensor scores = at::matmul(qf, kf.transpose(-2, -1)) * inv_sqrt;
      // For a single position run passes an undefined tensor as the mask, so this test must match
      // the one there. The diagonal is never blocked, so every row keeps at least one finite score
      // and the softmax has something to normalise.
      if (t > 1) scores = scores.masked_fill(mask, -std::numeric_limits<float>::infinity());
      return at::matmul(softmax_last_dim(scores), vf).to(q_dtype);
    }
    at::Tensor scores = at::matmul(q, k.transpose(-2, -1)) * inv_sqrt;
    if (t > 1) scores = scores + mask;
    return at::matmul(softmax_last_dim(scores), v);
  }

  // Takes [b, t] ids through the embedding, then through each layer's attention and feed-forward
  // step, both added onto x, and finally through the last norm and the head to logits for every
  // position.
  at::Tensor run(const at::Tensor& ids) const {
    const auto b = ids.size(0), t = ids.size(1);
    const auto nh = i64(spec_.num_attention_heads), nkv = i64(spec_.num_key_value_heads), hd = i64(spec_.head_dim);
    const bool llama = spec_.kind == ArchTag::Llama;
    // Scaling by the root of the head width keeps the dot products from growing with it; for hd =
    // 64 the factor is 0.125.
    const double inv_sqrt = 1.0 / std::sqrt(static_cast<double>(hd));
    const at::Tensor mask = t > 1 ? causal_mask(b, t, embed.device()) : at::Tensor();

    const auto [rope_c, rope_s] = rope_rows(cos, sin, t);
    at::Tensor x = at::embedding(embed, ids);
    for (const Layer& layer : layers) {
      const at::Tensor h = layer.input_norm.forward(x);
      check_rank3(h);
      // The view must split the last dimension before the transpose moves the heads forward to [b,
      // heads, t, hd]. Viewing straight to the final shape would mix values of different
      // positions.
      at::Tensor q = layer.q.forward(h).view({b, t, nh, hd}).transpose(1, 2).contiguous();
      at::Tensor k = layer.k.forward(h).view({b, t, nkv, hd}).transpose(1, 2).contiguous();
      at::Tensor v = layer.v.forward(h).view({b, t, nkv, hd}).transpose(1, 2).contiguous();
      // Only queries and keys carry position; values are left unrotated. Rotating before the heads
      // are repeated does the work once per key/value head.
      q = apply_rope(q, rope_c, rope_s);
      k = apply_rope(k, rope_c, rope_s);
      k = repeat_kv_heads(k, nh, nkv);
      v = repeat_kv_heads(v, nh, nkv);
      if (spec_.kind == ArchTag::Qwen2) {
        k = k.contiguous();
        v = v.contiguous();
      }
      at::Tensor y = attend(q, k, v, mask, t, inv_sqrt);
      // Mistral's heads may together be narrower or wider than the hidden size, as with 32 heads
      // of 128 (4096) in a model of width 5120, and o_proj maps them back. For the others the
      // joined heads have to fill the hidden width exactly, or the reshape fails.
      const auto width = spec_.kind == ArchTag::Mistral ? nh * hd : h.size(2);
      y = y.transpose(1, 2).reshape({b, t, width});
      x = x + layer.o.forward(y);
      const at::Tensor m = layer.post_norm.forward(x);
      const at::Tensor gated = llama ? at::silu(layer.gate.forward(m)) : activate(act, act_parameter, layer.gate.forward(m));
      x = x + layer.down.forward(gated * layer.up.forward(m));
    }
    // The head is [vocab, hidden], so linear gives [b, t, vocab]. When it is tied to the
    // embedding, the gradients of both uses collect in the one tensor.
    at::Tensor logits = at::linear(norm.forward(x), head);
    if (llama) logits = logits.to(at::kFloat);
    return logits;
  }
};

/// θ^(-2k/hd) for each pair of a head's dimensions, computed in f32.
std::vector<float> inverse_frequencies_f32(const ArchSpec& s) {
  const std::int64_t hd = i64(s.head_dim);
  const std::int64_t n = (hd + 1) / 2;
  const float theta = static_cast<float>(s.rope_theta);
  std::vector<float> inv(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) {
    // With hd = 4 and theta 10000 the two entries are 1 and 0.01: the first pair turns fastest and
    // later ones ever more slowly.
    inv[k] = 1.0F / std::pow(theta, static_cast<float>(2 * k) / static_cast<float>(hd));
  }
  return inv;
}

/// Llama's tables: inverse frequencies in f32 (llama3 rescaling when configured), angles for every
/// position, cos and sin in the model dtype.
std::pair<at::Tensor, at::Tensor> llama_rope_tables(const ArchSpec& s, at::ScalarType dtype, at::Device device) {
  std::vector<float> inv = inverse_frequencies_f32(s);
  const auto n = static_cast<std::int64_t>(inv.size());
  if (s.rope_scaling && s.rope_scaling->llama3) {
    const auto& r = *s.rope_scaling;
    const float L = static_cast<float>(r.original_max_position_embeddings);
    for (float& f : inv) {
      const float wavelength = 6.2831855F / f;
      // Short wavelengths stay, long ones are slowed by the factor, and those between are blended.
      // With L = 8192, low 1, high 4 and factor 8 the bounds are 2048 and 8192; a wavelength of
      // 4096 gives smooth = 1/3 and about 0.417 f. smooth is 1 at the short bound and 0 at the
      // long one, so the three parts join without a jump.
      if (wavelength < L / r.high_freq_factor) continue;
      if (wavelength > L / r.low_freq_factor) {
        f = f / r.factor;
      } else {
        const float smooth = (L / wavelength - r.low_freq_factor) / (r.high_freq_factor - r.low_freq_factor);
        f = smooth * f + (1.0F - smooth) * f / r.factor;
      }
    }
  }
  const auto f32 = at::TensorOptions().dtype(at::kFloat);
  // from_blob only borrows the vector's memory, which ends with this function, so the clone is
  // needed for a tensor that owns its data. The same holds in the other two table builders.
  const at::Tensor inv_t = at::from_blob(inv.data(), {1, n}, f32).clone().to(device);
  const at::Tensor pos = at::arange(i64(s.max_position_embeddings), f32.device(device)).view({-1, 1});
  const at::Tensor angles = at::matmul(pos, inv_t);
  // The angles stay in f32 and only their cosines and sines are cast, so rounding to a half type
  // does not distort large angles.
  return {angles.cos().to(dtype), angles.sin().to(dtype)};
}

/// Qwen2's tables: θ^(2k/hd) in f64 then f32, everything after in the model dtype.
std::pair<at::Tensor, at::Tensor> qwen2_rope_tables(const ArchSpec& s, at::ScalarType dtype, at::Device device) {
  const std::int64_t hd = i64(s.head_dim);
  const std::int64_t n = (hd + 1) / 2;
  std::vector<float> inv(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) {
    const float f = static_cast<float>(std::pow(s.rope_theta, static_cast<double>(2 * k) / static_cast<double>(hd)));
    inv[k] = 1.0F / f;
  }
  const auto f32 = at::TensorOptions().dtype(at::kFloat);
  // The frequencies and positions are cast before they are multiplied, unlike in the Llama and
  // Mistral tables. The order of casts decides the rounding, so sharing one builder would change
  // the values for half-precision models.
  const at::Tensor inv_t = at::from_blob(inv.data(), {1, n}, f32).clone().to(device, dtype);
  const at::Tensor pos = at::arange(i64(s.max_position_embeddings), f32.device(device)).view({-1, 1}).to(dtype);
  const at::Tensor freqs = at::matmul(pos, inv_t);
  return {freqs.cos(), freqs.sin()};
}

/// Mistral's tables: all in f32, then cos and sin in the model dtype.
std::pair<at::Tensor, at::Tensor> mistral_rope_tables(const ArchSpec& s, at::ScalarType dtype, at::Device device) {
  std::vector<float> inv = inverse_frequencies_f32(s);
  const auto n = static_cast<std::int64_t>(inv.size());
  const auto f32 = at::TensorOptions().dtype(at::kFloat);
  const at::Tensor inv_t = at::from_blob(inv.data(), {1, n}, f32).clone().to(device);
  const at::Tensor pos = at::arange(i64(s.max_position_embeddings), f32.device(device)).view({-1, 1});
  const at::Tensor freqs = at::matmul(pos, inv_t);
  return {freqs.cos().to(dtype), freqs.sin().to(dtype)};
}

// Reads the weights through the Builder and assembles a complete Decoder. In full fine-tuning each
// read also adds a variable to train_varmap, so the order of calls here is the order of insertion.
std::unique_ptr<Decoder> build_decoder(const ArchSpec& s, const Builder& w, bool qkv_bias) {
  auto model = std::make_unique<Decoder>(s, w.base.dtype());
  model->embed = w.embedding(s.vocab_size, s.hidden_size);
  // With 32 query heads, 8 key/value heads and a head width of 128, q_proj is 4096 wide and k_proj
  // and v_proj are 1024 each.
  const std::uint64_t q_width = s.num_attention_heads * s.head_dim;
  const std::uint64_t kv_width = s.num_key_value_heads * s.head_dim;
  auto head = [&] {
    // Tying reuses the embedding handle, so no second variable is created and embed must already
    // be set. Mistral reads its own lm_head.weight whatever the flag says.
    if (s.tie_word_embeddings && s.kind != ArchTag::Mistral) {
      model->head = model->embed;
    } else {
      model->head = w.tensor("lm_head.weight", {i64(s.vocab_size), i64(s.hidden_size)});
    }
  };
  auto final_norm = [&] { model->norm = Norm{w.rms_norm_weight("model.norm", s.hidden_size), s.rms_norm_eps}; };
  // Llama builds its head and final norm first; Qwen2 and Mistral after the layers.
  if (s.kind == ArchTag::Llama) {
    head();
    final_norm();
  } else {
    auto [cos, sin] = s.kind == ArchTag::Qwen2 ? qwen2_rope_tables(s, model->dtype(), w.base.device())
                                                : mistral_rope_tables(s, model->dtype(), w.base.device());
    model->cos = cos;
    model->sin = sin;
  }
  model->layers.reserve(s.num_hidden_layers);
  for (std::uint64_t i = 0; i < s.num_hidden_layers; ++i) {
    auto proj = [&](std::string_view name, std::uint64_t in, std::uint64_t out, bool bias) {
      // The same short name builds the weight's path and is looked up among the LoRA targets, so
      // target_modules must use names such as "q_proj".
      return w.projection(projection_path(i, name), name, in, out, bias);
    };
    ProjLinear q = proj("q_proj", s.hidden_size, q_width, qkv_bias);
    ProjLinear k = proj("k_proj", s.hidden_size, kv_width, qkv_bias);
    ProjLinear v = proj("v_proj", s.hidden_size, kv_width, qkv_bias);
    ProjLinear o = proj("o_proj", q_width, s.hidden_size, false);
    ProjLinear gate = proj("gate_proj", s.hidden_size, s.intermediate_size, false);
    ProjLinear up = proj("up_proj", s.hidden_size, s.intermediate_size, false);
    ProjLinear down = proj("down_proj", s.intermediate_size, s.hidden_size, false);
    const std::string path = layer_path(i);
    Norm in_norm{w.rms_norm_weight(path + ".input_layernorm", s.hidden_size), s.rms_norm_eps};
    Norm post_norm{w.rms_norm_weight(path + ".post_attention_layernorm", s.hidden_size), s.rms_norm_eps};
    // The values are matched to Layer's fields by position. The projections share one type, so
    // swapping two of them, such as gate and up, would still compile.
    model->layers.push_back(Layer{std::move(q), std::move(k), std::move(v), std::move(o), std::move(gate),
                                  std::move(up), std::move(down), std::move(in_norm), std::move(post_norm)});
  }
  if (s.kind == ArchTag::Llama) {
    auto [cos, sin] = llama_rope_tables(s, model->dtype(), w.base.device());
    model->cos = cos;
    model->sin = sin;
  } else {
    final_norm();
    head();
  }
  model->act = activation_of(s);
  // A slope given in the spec wins; otherwise leakyrelu gets 0.01 and the rest 1.0, of which only
  // elu makes use.
  model->act_parameter = s.act_parameter.value_or(s.hidden_act == "leakyrelu" ? 0.01 : 1.0);
  return model;
}

// Rejects the zeros that would later divide: key/value heads in repeat_kv_heads and the head width
// in the attention scale. Zero key/value heads pass when there are no layers, since no attention
// then runs.
void check_heads(const ArchSpec& s) {
  if (s.num_attention_heads == 0) throw TrainError::tensorkit("num_attention_heads must be greater than 0");
  if (s.num_key_value_heads == 0 && s.num_hidden_layers > 0) {
    throw TrainError::tensorkit("num_key_value_heads must be greater than 0");
  }
  if (s.head_dim == 0) throw TrainError::tensorkit("the head dimension is 0");
}

}  // namespace

std::unique_ptr<ArchModel> build_llama(const ArchSpec& spec, const BaseWeights& base, VarStore& varmap,
                                       VarStore* train_varmap, const LoraSettings& lora, AdapterMode mode) {
  const auto nh = spec.num_attention_heads, nkv = spec.num_key_value_heads;
  // The nh > 0 tests keep the remainders from dividing by zero. A zero head count with a non-zero
  // hidden size gets its own message below, and zero for both is left to check_heads.
  if (nh > 0 && spec.hidden_size % nh != 0) {
    throw TrainError::tensorkit("hidden_size " + std::to_string(spec.hidden_size) +
                                " not divisible by num_attention_heads " + std::to_string(nh));
  }
  if (nh > 0 && (nkv == 0 || nh % nkv != 0)) {
    throw TrainError::tensorkit("num_attention_heads " + std::to_string(nh) + " not divisible by num_key_value_heads " +
                                std::to_string(nkv));
  }
  if (nh == 0 && spec.hidden_size != 0) {
    throw TrainError::tensorkit("hidden_size " + std::to_string(spec.hidden_size) +
                                " not divisible by num_attention_heads 0");
  }
  check_heads(spec);
  const Builder w(base, varmap, train_varmap, mode, lora);
  return build_decoder(spec, w, false);
}

namespace {

// Qwen2 and Mistral: plain LoRA only.
std::unique_ptr<ArchModel> build_lora_only(const std::string& arch, bool qwen2, const ArchSpec& spec,
                                           const BaseWeights& base, VarStore& varmap, VarStore* train_varmap,
                                           const LoraSettings& lora, AdapterMode mode) {
  // Refused before a Builder exists, so no weight has been read and neither store has gained an
  // entry.
  if (is_qlora(mode)) {
    throw TrainError::tensorkit("QLoRA on " + arch +
                                " not yet implemented (PR-Q phase 1 ships Llama only; Qwen2 + Mistral land in phase 2)");
  }
  check_heads(spec);
  const Builder w(base, varmap, train_varmap, mode, lora);
  // The flag decides only whether q, k and v have biases. Rotary tables, mask and head handling
  // follow spec.kind, so the spec passed in must name the same architecture as the function
  // called.
  return build_decoder(spec, w, qwen2);
}

}  // namespace

std::unique_ptr<ArchModel> build_qwen2(const ArchSpec& spec, const BaseWeights& base, VarStore& varmap,
                                       VarStore* train_varmap, const LoraSettings& lora, AdapterMode mode) {
  return build_lora_only("Qwen2", true, spec, base, varmap, train_varmap, lora, mode);
}

std::unique_ptr<ArchModel> build_mistral(const ArchSpec& spec, const BaseWeights& base, VarStore& varmap,
                                         VarStore* train_varmap, const LoraSettings& lora, AdapterMode mode) {
  return build_lora_only("Mistral", false, spec, base, varmap, train_varmap, lora, mode);
}

}  // namespace ploven::training::lib
