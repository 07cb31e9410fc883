/*
 * Loads a decoder-only transformer from safetensors or GGUF weights and runs it with ggml,
 * returning the logits of the last input position. Both loaders keep one order: check the spec,
 * declare the tensors, allocate the store, fill it, then allocate the key/value cache. A forward
 * pass checks its input against cached_, gets a graph from build_graph and layer_graph, and writes
 * the inputs with set_inputs before the graph runs. Passes share the cache, so each must start
 * where the previous one ended. One-token passes reuse a kept graph, while longer ones build their
 * own.
 */
#include "local/tensorkit_llm/transformer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "ggml-backend.h"
#include "ggml.h"
#include "local/weights/gguf_check.h"

namespace ploven::local::tensorkit_llm {

namespace tk = tensorkit;

namespace {

std::string shape_text(std::span<const std::int64_t> ne) {
  std::string out = "[";
  for (std::size_t i = 0; i < ne.size(); ++i) out += (i ? ", " : "") + std::to_string(ne[i]);
  return out + "]";
}

constexpr std::uint64_t kMaxLayers = 1024;

// The graph of one forward pass: about 40 nodes a layer (each tensor of the layer's operations, views
// included) and a few for the embedding and the head; twice that leaves room.
std::size_t graph_nodes(const TransformerSpec& s) {
  // The floor of 8192 decides up to 99 layers (99 * 80 + 256 = 8176); from 100 layers on the
  // product does, with 8256.
  return std::max<std::size_t>(8192, static_cast<std::size_t>(s.num_layers) * 80 + 256);
}

// The constructor calls this before it sizes any store, so later code can divide by these values
// and multiply them without checking again.
void check_spec(const TransformerSpec& s) {
  if (s.vocab_size == 0 || s.hidden_size == 0 || s.intermediate_size == 0 || s.num_layers == 0 || s.num_heads == 0 ||
      s.num_kv_heads == 0 || s.head_dim == 0) {
    throw tk::TensorError("model configuration has a zero size");
  }
  // Each key/value head serves an equal group of query heads: 32 heads over 8 key/value heads
  // makes groups of 4.
  if (s.num_heads % s.num_kv_heads != 0) {
    throw tk::TensorError("num_attention_heads (" + std::to_string(s.num_heads) +
                          ") is not a multiple of num_key_value_heads (" + std::to_string(s.num_kv_heads) + ")");
  }
  // Rotary embedding turns the components of a head in pairs, so an odd one would be left without
  // a partner.
  if (s.head_dim % 2 != 0) throw tk::TensorError("head dimension must be even");
  if (s.num_layers > kMaxLayers) {
    throw tk::TensorError("num_hidden_layers is " + std::to_string(s.num_layers) + "; at most " +
                          std::to_string(kMaxLayers) + " layers");
  }
  if (s.hidden_size > (1U << 20) || s.vocab_size > (1U << 24)) {
    throw tk::TensorError("model configuration is out of range");
  }
  // isfinite also turns away NaN, which a plain comparison with zero would not report as negative.
  // Zero itself is accepted.
  if (!(std::isfinite(s.rms_norm_eps) && s.rms_norm_eps >= 0)) {
    char shown[32];
    // %g keeps tiny values readable: std::to_string would show -1e-9 as -0.000000.
    std::snprintf(shown, sizeof shown, "%g", s.rms_norm_eps);
    throw tk::TensorError("rms_norm_eps is " + std::string(shown) + "; it must be a finite number that is not negative");
  }
  if (!(std::isfinite(s.rope_theta) && s.rope_theta > 0)) {
    throw tk::TensorError("rope_theta must be a finite positive number");
  }
  // An empty list means plain rotary frequencies; otherwise there is one factor for each pair of
  // components.
  if (!s.rope_freq_factors.empty() && s.rope_freq_factors.size() != s.head_dim / 2) {
    throw tk::TensorError("rope frequency factors do not match the head dimension");
  }
}

}  // namespace

// The ggml shapes (innermost first) of a layer's tensors and of the model's own.
struct TransformerModel::Shapes {
  // q_dim can differ from hidden, because the head dimension may be set on its own: 16 heads of
  // 128 give 2048 even where hidden is 1024.
  std::int64_t hidden, vocab, ffn, q_dim, kv_dim;
  explicit Shapes(const TransformerSpec& s)
      : hidden(static_cast<std::int64_t>(s.hidden_size)),
        vocab(static_cast<std::int64_t>(s.vocab_size)),
        ffn(static_cast<std::int64_t>(s.intermediate_size)),
        q_dim(static_cast<std::int64_t>(s.num_heads * s.head_dim)),
        kv_dim(static_cast<std::int64_t>(s.num_kv_heads * s.head_dim)) {}
};

// A layer's stored tensor names after its prefix, in the order of Layer.
struct TransformerModel::LayerNames {
  // The loaders fill this by position, so the order of their lists matters. The shape check would
  // not notice wk and wv exchanged, or w_gate and w_up, since those pairs have equal shapes.
  const char *attn_norm, *wq, *wk, *wv, *wo, *bq, *bk, *bv, *ffn_norm, *w_gate, *w_up, *w_down;
};

// The tensors of one layer; `take(name, shape, required)` declares one (null when optional and absent).
template <class Take>
TransformerModel::Layer TransformerModel::declare_layer(Take& take, const std::string& p, const LayerNames& n,
                                                        const Shapes& s) {
  // Value initialisation leaves the cache pointers null; allocate_cache sets them once all layers
  // are declared.
  Layer layer{};
  layer.attn_norm = take(p + n.attn_norm, {s.hidden}, true);
  layer.wq = take(p + n.wq, {s.hidden, s.q_dim}, true);
  layer.wk = take(p + n.wk, {s.hidden, s.kv_dim}, true);
  layer.wv = take(p + n.wv, {s.hidden, s.kv_dim}, true);
  layer.wo = take(p + n.wo, {s.q_dim, s.hidden}, true);
  // The three biases are optional. A null one makes layer_graph leave out the addition, which is
  // how one graph builder serves models with and without them.
  layer.bq = take(p + n.bq, {s.q_dim}, false);
  layer.bk = take(p + n.bk, {s.kv_dim}, false);
  layer.bv = take(p + n.bv, {s.kv_dim}, false);
  layer.ffn_norm = take(p + n.ffn_norm, {s.hidden}, true);
  layer.w_gate = take(p + n.w_gate, {s.hidden, s.ffn}, true);
  layer.w_up = take(p + n.w_up, {s.hidden, s.ffn}, true);
  layer.w_down = take(p + n.w_down, {s.ffn, s.hidden}, true);
  return layer;
}

// Returns one divisor for each rotary frequency, where 1 leaves the frequency alone. Take
// original_max_positions 8192, factor 8, low 1 and high 4: wavelengths under 2048 keep divisor 1,
// those over 8192 get 8, and those between are blended. At wavelength 4096, smooth is (2 - 1) / 3
// = 1/3, scaled is (2/3 / 8 + 1/3) = 0.4167 of freq, and the divisor is 2.4.
std::vector<float> llama3_freq_factors(std::uint64_t head_dim, double theta, float factor, float low_freq_factor,
                                       float high_freq_factor, std::uint64_t original_max_positions) {
  std::vector<float> out;
  const double old_context = static_cast<double>(original_max_positions);
  const double low_wavelen = old_context / low_freq_factor;
  const double high_wavelen = old_context / high_freq_factor;
  // Steps by two, which yields the head_dim / 2 entries that check_spec asks for.
  for (std::uint64_t i = 0; i < head_dim; i += 2) {
    const double freq = 1.0 / std::pow(theta, static_cast<double>(i) / static_cast<double>(head_dim));
    const double wavelen = 2.0 * std::numbers::pi / freq;
    double scaled;
    if (wavelen < high_wavelen) {
      scaled = freq;
    } else if (wavelen > low_wavelen) {
      scaled = freq / factor;
    } else {
      // smooth is 1 at high_wavelen and 0 at low_wavelen, so the blend meets both outer branches
      // without a jump.
      const double smooth = (old_context / wavelen - low_freq_factor) / (high_freq_factor - low_freq_factor);
      scaled = (1.0 - smooth) * freq / factor + smooth * freq;
    }
    // ggml_rope_ext divides each frequency by its factor, hence the ratio and not the scaled
    // frequency itself.
    out.push_back(static_cast<float>(freq / scaled));
  }
  return out;
}

TransformerModel::TransformerModel(TransformerSpec spec, std::uint32_t context_length, std::shared_ptr<tk::Backend> backend)
    : spec_(std::move(spec)), context_length_(context_length), backend_(std::move(backend)) {
  // Reads the member, because the parameter has already been moved from.
  check_spec(spec_);
  if (context_length_ == 0) throw tk::TensorError("context length must be at least 1");
  // A decoding step's widest product is its output head, a score for each token of the vocabulary (the
  // feed-forward layer's where that is wider): split by those rows it keeps every thread busy, however
  // narrow the hidden states. The hidden size alone capped Spark's language model at 7 threads, and a
  // one-layer model of 32 hidden units with Qwen's vocabulary at one, where 8 took under a fifth of the time.
  backend_->add_width(std::max({spec_.hidden_size, spec_.intermediate_size, spec_.vocab_size}));
  // A layer declares at most 12 weights and the model at most four more (embedding, norm, head,
  // frequency factors), so this count leaves room.
  weights_ = std::make_unique<tk::WeightStore>(spec_.num_layers * 16 + 8);
  compute_ = std::make_unique<tk::Compute>(backend_, graph_nodes(spec_));
}

TransformerModel::~TransformerModel() = default;

std::size_t TransformerModel::weight_bytes() const noexcept { return weights_->bytes(); }

// Needs the layers declared, as it takes the type from the first one and stores the cache tensors
// in each.
void TransformerModel::allocate_cache() {
  cache_ = std::make_unique<tk::WeightStore>(spec_.num_layers * 2 + 2);
  // F32 weights keep an F32 cache; any other weight type, quantized ones included, gets F16.
  const int type = layers_.front().wk->type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  // One row for each position of the context, holding the keys or values of all heads. With 8
  // key/value heads of 128 and a context of 4096, an F16 tensor takes 1024 * 4096 * 2 bytes = 8
  // MiB, and a layer has two.
  const std::int64_t ne[2] = {static_cast<std::int64_t>(spec_.num_kv_heads * spec_.head_dim), context_length_};
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    layers_[i].k_cache = cache_->declare("cache_k." + std::to_string(i), type, ne);
    layers_[i].v_cache = cache_->declare("cache_v." + std::to_string(i), type, ne);
  }
  cache_->allocate(backend_->get());
}

// Declares the tensors of a safetensors checkpoint, then fills them with any adapter deltas merged in.
struct TransformerModel::SafetensorsLoad {
  // `view` points to data of `files`, so the set has to stay open until fill() is done. `tensor`
  // has no memory before the store is allocated.
  struct Pending {
    ggml_tensor* tensor;
    const weights::TensorView* view;
    bool matrix;
  };
  TransformerModel& model;
  const weights::SafetensorsSet& files;
  tk::DType dtype;
  std::vector<Pending> pending;

  // Only declares the tensor and notes where its bytes are; nothing is copied here, because the
  // store is allocated after the last declaration.
  ggml_tensor* operator()(const std::string& name, std::initializer_list<std::int64_t> ne_list, bool required) {
    const weights::TensorView* view = files.find(name);
    if (view == nullptr) {
      if (required) throw tk::TensorError("cannot find tensor " + name);
      return nullptr;
    }
    const std::vector<std::int64_t> ne(ne_list);
    // Safetensors lists the outermost dimension first and ggml the innermost, so the stored shape
    // is reversed: [32000, 4096] compares as {4096, 32000}.
    std::vector<std::int64_t> stored(view->shape.rbegin(), view->shape.rend());
    if (stored != ne) {
      throw tk::TensorError("shape mismatch for " + name + ", got " + shape_text(stored) + ", expected " + shape_text(ne));
    }
    if (view->dtype != weights::DType::F32 && view->dtype != weights::DType::F16 && view->dtype != weights::DType::BF16) {
      throw tk::TensorError("tensor " + name + " has dtype " + std::string(weights::dtype_name(view->dtype)) +
                            ", not a float type");
    }
    const bool matrix = ne.size() == 2;
    // Only matrices take the requested type. Norms and biases stay F32 for the elementwise
    // operations of layer_graph.
    const int type = matrix ? tk::ggml_type_of(dtype) : GGML_TYPE_F32;
    // The embedding table is excluded by name, so this literal has to match the one
    // from_safetensors passes.
    ggml_tensor* t = model.weights_->declare(name, type, ne, matrix && name != "model.embed_tokens.weight");
    pending.push_back({t, view, matrix});
    return t;
  }

  // Runs after the store is allocated. Tensors without a delta are converted straight into place;
  // those with one are first merged in a temporary tensor.
  void fill(const DeltaTable& deltas) {
    for (const Pending& p : pending) {
      const tk::DType source = tk::stored_float_type(p.view->dtype);
      const auto delta = deltas.find(p.view->name);
      if (delta == deltas.end()) {
        // converted a part at a time, each part's pages of the file going once it is copied
        model.weights_->fill_from(p.tensor, 0, source, p.view->bytes,
                                  [this](std::span<const std::byte> part) { files.release(part); });
        continue;
      }
      const tk::DType target = p.matrix ? dtype : tk::DType::F32;
      std::vector<std::int64_t> shape(p.view->shape.begin(), p.view->shape.end());
      tk::Tensor value = tk::Tensor::from_bytes(source, p.view->bytes, std::move(shape));
      // The last conversion brings the sum to the type the tensor was declared with, whatever type
      // add() gives: fill() is handed plain bytes, which carry no type.
      value = value.to_dtype(target).add(delta->second).to_dtype(target);
      model.weights_->fill(p.tensor, value.bytes());
      files.release(*p.view);  // held once: the copy stays, the file's pages go as the load goes on
    }
  }
};

std::unique_ptr<TransformerModel> TransformerModel::from_safetensors(const TransformerSpec& spec,
                                                                     const weights::SafetensorsSet& files,
                                                                     const DeltaTable& deltas, tk::DType dtype,
                                                                     std::uint32_t context_length,
                                                                     std::shared_ptr<tk::Backend> backend) {
  std::unique_ptr<TransformerModel> model(new TransformerModel(spec, context_length, std::move(backend)));
  const Shapes s(model->spec_);
  static constexpr LayerNames kLayer{
      "input_layernorm.weight",          "self_attn.q_proj.weight", "self_attn.k_proj.weight", "self_attn.v_proj.weight",
      "self_attn.o_proj.weight",         "self_attn.q_proj.bias",   "self_attn.k_proj.bias",   "self_attn.v_proj.bias",
      "post_attention_layernorm.weight", "mlp.gate_proj.weight",    "mlp.up_proj.weight",      "mlp.down_proj.weight"};
  SafetensorsLoad take{*model, files, dtype, {}};
  model->embed_ = take("model.embed_tokens.weight", {s.hidden, s.vocab}, true);
  model->norm_ = take("model.norm.weight", {s.hidden}, true);
  // The head falls back to the embedding table when the configuration ties them, and also when the
  // file has no lm_head.weight.
  const bool own_head = !spec.tie_word_embeddings && files.contains("lm_head.weight");
  model->output_ = own_head ? take("lm_head.weight", {s.hidden, s.vocab}, true) : model->embed_;
  for (std::uint64_t i = 0; i < spec.num_layers; ++i) {
    model->layers_.push_back(declare_layer(take, "model.layers." + std::to_string(i) + ".", kLayer, s));
  }
  // Declared before the allocation and filled after it, like the file's tensors, but by hand: the
  // values come from the spec, so `pending` has no entry for them.
  if (!spec.rope_freq_factors.empty()) {
    const std::int64_t ne[1] = {static_cast<std::int64_t>(spec.rope_freq_factors.size())};
    model->freq_factors_ = model->weights_->declare("rope_freqs.weight", GGML_TYPE_F32, ne);
  }
  model->weights_->allocate(model->backend_->get());
  take.fill(deltas);
  if (model->freq_factors_ != nullptr) {
    model->weights_->fill(model->freq_factors_, std::as_bytes(std::span(spec.rope_freq_factors)));
  }
  model->allocate_cache();
  return model;
}

// Derives the spec from metadata and from the tensors themselves. Sizes the model cannot do
// without go through need(), which throws; the others have fallbacks.
TransformerSpec TransformerModel::spec_from_gguf(const weights::GgufFile& file) {
  const auto arch = file.get_string("general.architecture");
  if (!arch) throw weights::WeightsError("GGUF file has no general.architecture");
  if (*arch != "llama" && *arch != "qwen2" && *arch != "mistral") {
    throw weights::WeightsError("GGUF architecture '" + *arch + "' is not supported (llama, qwen2, mistral)");
  }
  // The metadata ggml would assert on, refused with the key (the engine runs no experts and rotates
  // whole heads).
  weights::check_gguf_model(file, {static_cast<std::int64_t>(kMaxLayers), false, true, true});
  const std::string p = *arch + ".";
  auto need = [&](const std::string& key) -> std::int64_t {
    const auto v = file.get_int(p + key);
    if (!v || *v <= 0) throw weights::WeightsError("GGUF metadata " + p + key + " is missing or not positive");
    return *v;
  };
  TransformerSpec spec;
  spec.hidden_size = need("embedding_length");
  spec.num_layers = need("block_count");
  spec.intermediate_size = need("feed_forward_length");
  spec.num_heads = need("attention.head_count");
  const auto kv = file.get_int(p + "attention.head_count_kv");
  // Without a usable count, each query head gets its own key/value head.
  spec.num_kv_heads = kv && *kv > 0 ? static_cast<std::uint64_t>(*kv) : spec.num_heads;
  const auto key_length = file.get_int(p + "attention.key_length");
  // The fallback splits the hidden size evenly, for example 4096 / 32 = 128; need() has already
  // ruled out zero heads.
  spec.head_dim = key_length && *key_length > 0 ? static_cast<std::uint64_t>(*key_length) : spec.hidden_size / spec.num_heads;
  spec.rms_norm_eps = file.get_float(p + "attention.layer_norm_rms_epsilon").value_or(1e-5);
  spec.rope_theta = file.get_float(p + "rope.freq_base").value_or(10000.0);
  // The two rotary layouts pair different components: NeoX pairs i with i + head_dim / 2, the
  // normal one pairs neighbours. The wrong choice would still run, but give wrong logits.
  spec.rope_neox = *arch == "qwen2";
  if (const auto window = file.get_int(p + "attention.sliding_window"); window && *window > 0) {
    spec.sliding_window = static_cast<std::uint64_t>(*window);
  }
  const weights::GgufFile::Tensor* embed = file.find("token_embd.weight");
  if (embed == nullptr || embed->ne.size() != 2) throw weights::WeightsError("GGUF file has no token_embd.weight matrix");
  // The vocabulary size is the row count of the embedding table, so it agrees with the shape that
  // from_gguf demands.
  spec.vocab_size = static_cast<std::uint64_t>(embed->ne[1]);
  spec.tie_word_embeddings = file.find("output.weight") == nullptr;
  return spec;
}

// Follows the same steps as from_safetensors, but keeps each tensor in the type the file stores,
// so quantized matrices stay quantized.
std::unique_ptr<TransformerModel> TransformerModel::from_gguf(const weights::GgufFile& file, std::uint32_t context_length,
                                                              std::shared_ptr<tk::Backend> backend) {
  const TransformerSpec spec = spec_from_gguf(file);
  std::unique_ptr<TransformerModel> model(new TransformerModel(spec, context_length, std::move(backend)));
  const Shapes s(model->spec_);
  static constexpr LayerNames kLayer{"attn_norm.weight", "attn_q.weight",   "attn_k.weight",   "attn_v.weight",
                                     "attn_output.weight", "attn_q.bias",   "attn_k.bias",     "attn_v.bias",
                                     "ffn_norm.weight",  "ffn_gate.weight", "ffn_up.weight",   "ffn_down.weight"};
  std::vector<std::pair<ggml_tensor*, const weights::GgufFile::Tensor*>> pending;
  auto take = [&](const std::string& name, std::initializer_list<std::int64_t> ne_list, bool required) -> ggml_tensor* {
    const weights::GgufFile::Tensor* source = file.find(name);
    if (source == nullptr) {
      if (required) throw tk::TensorError("cannot find tensor " + name);
      return nullptr;
    }
    const std::vector<std::int64_t> ne(ne_list);
    // GGUF shapes are innermost first already and compare without reversal.
    if (source->ne != ne) {
      throw tk::TensorError("shape mismatch for " + name + ", got " + shape_text(source->ne) + ", expected " + shape_text(ne));
    }
    // Every matrix but the embedding table (read by row) only feeds products.
    const bool product_only = ne.size() == 2 && name != "token_embd.weight";
    ggml_tensor* t = model->weights_->declare(name, source->type, ne, product_only);
    pending.emplace_back(t, source);
    return t;
  };
  model->embed_ = take("token_embd.weight", {s.hidden, s.vocab}, true);
  model->norm_ = take("output_norm.weight", {s.hidden}, true);
  model->output_ = spec.tie_word_embeddings ? model->embed_ : take("output.weight", {s.hidden, s.vocab}, true);
  for (std::uint64_t i = 0; i < spec.num_layers; ++i) {
    model->layers_.push_back(declare_layer(take, "blk." + std::to_string(i) + ".", kLayer, s));
  }
  // When this is absent, freq_factors_ is null and ggml_rope_ext uses the plain frequencies from
  // rope_theta.
  model->freq_factors_ = take("rope_freqs.weight", {static_cast<std::int64_t>(spec.head_dim / 2)}, false);
  // Checked before the allocation, so a file with a vector of another type is refused before any
  // weight is copied.
  for (const auto& [tensor, source] : pending) {
    const bool vector = ggml_n_dims(tensor) == 1;
    if (vector && tensor->type != GGML_TYPE_F32) {
      throw tk::TensorError(std::string("tensor ") + ggml_get_name(tensor) + " must be F32");
    }
  }
  model->weights_->allocate(model->backend_->get());
  for (const auto& [tensor, source] : pending) {
    // a part at a time, each part's pages of the file going once it is copied
    model->weights_->fill_from(tensor, 0, tk::DType::Ggml, source->bytes,
                               [&file](std::span<const std::byte> part) { file.release(part); });
  }
  model->allocate_cache();
  return model;
}

// The sizes and graph inputs of one forward pass: `kv_len` cached positions attended (those after the
// last input masked out), `rows` the cache rows of the inputs' keys and values.
struct TransformerModel::Pass {
  std::int64_t n, kv_len, hd, nh, nkv;
  // Only set_inputs reads this, never the graph itself, which lets forward() change it between
  // runs of the kept step graph.
  std::uint32_t position;
  float eps, scale;
  int mode;
  bool windowed;
  ggml_context* c = nullptr;
  ggml_cgraph* graph = nullptr;
  // These tensors belong to the graph's context, so a Pass is of use only as long as its graph.
  // window_mask stays null unless `windowed` is set.
  ggml_tensor *inp = nullptr, *positions = nullptr, *rows = nullptr, *mask = nullptr, *window_mask = nullptr;
};

void TransformerModel::check_input(std::span<const std::uint32_t> ids, std::uint32_t position) const {
  if (ids.empty()) throw tk::TensorError("forward pass on an empty input");
  // After a prompt of 6 tokens only position 6 is accepted. A gap would let the attention read
  // rows that no pass of this sequence has written.
  if (position != cached_) {
    throw tk::TensorError("position " + std::to_string(position) + " does not follow the " + std::to_string(cached_) +
                          " cached positions");
  }
  // Added in 64 bits so the sum cannot wrap. Filling the context exactly is allowed: position 60
  // with 4 ids fits 64.
  if (static_cast<std::uint64_t>(position) + ids.size() > context_length_) {
    throw tk::TensorError("the input does not fit the context of " + std::to_string(context_length_) + " tokens");
  }
  // ggml_get_rows uses the ids as row numbers of the embedding table, so they are bounded here.
  for (std::uint32_t id : ids) {
    if (id >= spec_.vocab_size) throw tk::TensorError("token id " + std::to_string(id) + " is outside the vocabulary");
  }
}

// One block: normalised attention over the cache, then a normalised gated feed-forward, each added
// back to x. x arrives as {hidden, n}; the last layer of a longer pass returns {hidden, 1}.
ggml_tensor* TransformerModel::layer_graph(const Pass& p, std::size_t l, ggml_tensor* x) const {
  ggml_context* c = p.c;
  const Layer& L = layers_[l];
  const std::int64_t hd = p.hd, nkv = p.nkv, n = p.n;
  ggml_tensor* h = ggml_mul(c, ggml_rms_norm(c, x, p.eps), L.attn_norm);
  ggml_tensor* q = ggml_mul_mat(c, L.wq, h);
  ggml_tensor* k = ggml_mul_mat(c, L.wk, h);
  ggml_tensor* v = ggml_mul_mat(c, L.wv, h);
  if (L.bq != nullptr) q = ggml_add(c, q, L.bq);
  if (L.bk != nullptr) k = ggml_add(c, k, L.bk);
  if (L.bv != nullptr) v = ggml_add(c, v, L.bv);
  // Rope takes its position from the third dimension, so the heads are split out first and each of
  // the n inputs lines up with one entry of `positions`.
  q = ggml_rope_ext(c, ggml_reshape_3d(c, q, hd, p.nh, n), p.positions, freq_factors_, static_cast<int>(hd), p.mode, 0,
                    static_cast<float>(spec_.rope_theta), 1.0F, 0.0F, 1.0F, 0.0F, 0.0F);
  // Keys are rotated before they are cached. A cached key thus carries its own position and later
  // passes use it unchanged.
  k = ggml_rope_ext(c, ggml_reshape_3d(c, k, hd, nkv, n), p.positions, freq_factors_, static_cast<int>(hd), p.mode, 0,
                    static_cast<float>(spec_.rope_theta), 1.0F, 0.0F, 1.0F, 0.0F, 0.0F);
  // The keys and values go to their rows of the cache, named by an input: a graph built once serves
  // every position.
  ggml_build_forward_expand(p.graph, ggml_set_rows(c, L.k_cache, ggml_reshape_2d(c, k, hd * nkv, n), p.rows));
  // Both writes are expanded into the graph before the views below are made. Those views refer to
  // the cache tensors and not to the results of the writes, so only this node order makes the
  // attention see the current keys and values.
  ggml_build_forward_expand(p.graph, ggml_set_rows(c, L.v_cache, v, p.rows));
  const std::size_t row = L.k_cache->nb[1];
  // Attention in one fused step over the cached keys and values (as llama.cpp runs it on the CPU):
  // fewer graph nodes, so fewer thread barriers per token.
  const std::size_t el = ggml_element_size(L.k_cache);
  // Views the first kv_len rows as {hd, nkv, kv_len} and swaps the last two dimensions, since the
  // fused attention wants positions second and heads third.
  ggml_tensor* keys = ggml_permute(c, ggml_view_3d(c, L.k_cache, hd, nkv, p.kv_len, el * hd, row, 0), 0, 2, 1, 3);
  ggml_tensor* values = ggml_permute(c, ggml_view_3d(c, L.v_cache, hd, nkv, p.kv_len, el * hd, row, 0), 0, 2, 1, 3);
  const bool layer_windowed = p.windowed && l >= spec_.window_from_layer;
  ggml_tensor* attended = ggml_flash_attn_ext(c, ggml_permute(c, q, 0, 2, 1, 3), keys, values,
                                              layer_windowed ? p.window_mask : p.mask, p.scale, 0.0F, 0.0F);
  ggml_flash_attn_ext_set_prec(attended, GGML_PREC_F32);
  // The attention returns {hd, nh, n}; this joins the heads of each position into one row for the
  // output projection.
  attended = ggml_reshape_2d(c, attended, hd * p.nh, n);
  if (l + 1 == layers_.size() && n > 1) {
    // Only the last position's logits are read: after its attention the last layer goes on with that
    // position's row alone, as llama.cpp's graphs do.
    attended = ggml_view_2d(c, attended, attended->ne[0], 1, attended->nb[1], static_cast<std::size_t>(n - 1) * attended->nb[1]);
    // x is cut to the same row as `attended`. Left whole, the addition below would broadcast that
    // single row over all n positions. For n = 6 the view starts 5 rows in.
    x = ggml_view_2d(c, x, x->ne[0], 1, x->nb[1], static_cast<std::size_t>(n - 1) * x->nb[1]);
  }
  x = ggml_add(c, x, ggml_mul_mat(c, L.wo, attended));
  h = ggml_mul(c, ggml_rms_norm(c, x, p.eps), L.ffn_norm);
  // The gate branch passes through SiLU and scales the up projection element by element before
  // w_down returns to the hidden size.
  ggml_tensor* gated = ggml_mul(c, ggml_silu(c, ggml_mul_mat(c, L.w_gate, h)), ggml_mul_mat(c, L.w_up, h));
  return ggml_add(c, x, ggml_mul_mat(c, L.w_down, gated));
}

// Called once the graph has memory and before it computes. The kept step graph needs all inputs
// written anew for each token.
void TransformerModel::set_inputs(const Pass& p, std::span<const std::uint32_t> ids) const {
  const std::int64_t n = p.n, kv_len = p.kv_len, position = p.position;
  std::vector<std::int32_t> values(ids.begin(), ids.end());
  ggml_backend_tensor_set(p.inp, values.data(), 0, values.size() * 4);
  for (std::int64_t i = 0; i < n; ++i) values[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(position + i);
  ggml_backend_tensor_set(p.positions, values.data(), 0, values.size() * 4);
  // Row numbers equal positions, widened to the 64-bit type of `rows`, so a token's keys and
  // values land in the cache row of its position.
  std::vector<std::int64_t> rows(values.begin(), values.end());
  ggml_backend_tensor_set(p.rows, rows.data(), 0, rows.size() * 8);
  // One row of kv_len entries for each input. At position 4 with n = 2 and kv_len = 6, the first
  // row hides column 5 and the second hides nothing.
  std::vector<float> m(static_cast<std::size_t>(kv_len * n));
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = 0; j < kv_len; ++j) m[i * kv_len + j] = j <= position + i ? 0.0F : -INFINITY;
  }
  // A mask that no layer reads (every layer windowed) is not in the graph and has no memory.
  std::vector<ggml_fp16_t> half(m.size());
  ggml_fp32_to_fp16_row(m.data(), half.data(), static_cast<std::int64_t>(m.size()));
  if (p.mask->buffer != nullptr) ggml_backend_tensor_set(p.mask, half.data(), 0, half.size() * 2);
  // `m` still holds the causal mask, which has been uploaded by now, so it is narrowed in place
  // and future positions stay hidden.
  if (p.window_mask != nullptr && p.window_mask->buffer != nullptr) {
    const auto window = static_cast<std::int64_t>(*spec_.sliding_window);
    for (std::int64_t i = 0; i < n; ++i) {
      for (std::int64_t j = 0; j < kv_len; ++j) {
        // A position sees itself and the window - 1 before it. With a window of 3 at position 7,
        // column 5 stays (7 - 5 = 2) and column 4 is hidden (7 - 4 = 3).
        if (position + i - j >= window) m[i * kv_len + j] = -INFINITY;
      }
    }
    ggml_fp32_to_fp16_row(m.data(), half.data(), static_cast<std::int64_t>(m.size()));
    ggml_backend_tensor_set(p.window_mask, half.data(), 0, half.size() * 2);
  }
}

// A window that covers all kv_len positions would hide nothing beyond the causal mask, so
// `windowed` is set only when it is smaller. The step graph passes its padded length here, which
// makes the choice hold for every position that graph serves.
TransformerModel::Pass TransformerModel::pass_for(std::int64_t n, std::int64_t kv_len, std::uint32_t position) const {
  const auto hd = static_cast<std::int64_t>(spec_.head_dim);
  return Pass{n,
              kv_len,
              hd,
              static_cast<std::int64_t>(spec_.num_heads),
              static_cast<std::int64_t>(spec_.num_kv_heads),
              position,
              static_cast<float>(spec_.rms_norm_eps),
              1.0F / std::sqrt(static_cast<float>(hd)),
              spec_.rope_neox ? GGML_ROPE_TYPE_NEOX : GGML_ROPE_TYPE_NORMAL,
              spec_.sliding_window.has_value() && *spec_.sliding_window < static_cast<std::uint64_t>(kv_len)};
}

// Creates the inputs without values, chains the layers and ends in the logits of one position.
// Fills `pass` with the tensors that set_inputs writes later, so the same Pass must be given to
// both.
ggml_tensor* TransformerModel::build_graph(Pass& pass, tk::Compute::Graph& g) const {
  ggml_context* c = g.context;
  pass.c = c;
  pass.graph = g.graph;
  pass.inp = ggml_new_tensor_1d(c, GGML_TYPE_I32, pass.n);
  pass.positions = ggml_new_tensor_1d(c, GGML_TYPE_I32, pass.n);
  pass.rows = ggml_new_tensor_1d(c, GGML_TYPE_I64, pass.n);
  pass.mask = ggml_new_tensor_2d(c, GGML_TYPE_F16, pass.kv_len, pass.n);
  // Marked as inputs so that the allocator gives them memory up front, where set_inputs can write
  // before the run.
  ggml_set_input(pass.inp);
  ggml_set_input(pass.positions);
  ggml_set_input(pass.rows);
  ggml_set_input(pass.mask);
  if (pass.windowed) {
    pass.window_mask = ggml_new_tensor_2d(c, GGML_TYPE_F16, pass.kv_len, pass.n);
    ggml_set_input(pass.window_mask);
  }
  ggml_tensor* x = ggml_get_rows(c, embed_, pass.inp);
  for (std::size_t l = 0; l < layers_.size(); ++l) x = layer_graph(pass, l, x);
  // The last layer left the last position's row alone.
  ggml_tensor* logits = ggml_mul_mat(c, output_, ggml_mul(c, ggml_rms_norm(c, x, pass.eps), norm_));
  // Keeps the allocator from reusing the memory of the logits before they are read back.
  ggml_set_output(logits);
  ggml_build_forward_expand(g.graph, logits);
  return logits;
}

std::vector<float> TransformerModel::forward(std::span<const std::uint32_t> ids, std::uint32_t position) {
  std::vector<float> out;
  forward(ids, position, out);
  return out;
}

void TransformerModel::forward(std::span<const std::uint32_t> ids, std::uint32_t position, std::vector<float>& logits) {
  // Comes first, so that a refused input leaves the logits, the kept graph and the cache as they
  // were.
  check_input(ids, position);
  const auto n = static_cast<std::int64_t>(ids.size());
  const std::int64_t kv_len = position + n;
  logits.resize(spec_.vocab_size);
  auto read = [&](ggml_tensor* out) { ggml_backend_tensor_get(out, logits.data(), 0, logits.size() * 4); };
  if (n == 1) {
    // A one-token step runs the step graph, built again only when the cache outgrows its window: the
    // window is the cached positions rounded up to a multiple of 256 (as llama.cpp pads its cache's
    // view), those after the token masked out, which the attention skips.
    constexpr std::int64_t kWindow = 256;
    // With a context of 320, kv_len 251 gives a window of 256, and 257 rounds up to 512 but is cut
    // to 320, the number of rows the cache has.
    const std::int64_t window = std::min<std::int64_t>(context_length_, (kv_len + kWindow - 1) / kWindow * kWindow);
    // Compares for inequality and not for growth, so a sequence started afresh returns to the
    // smaller window and attends over fewer rows.
    if (step_ == nullptr || step_pass_->kv_len != window) {
      // Dropped before the new build: if that throws, step_ stays null and the next step builds
      // again instead of running a graph that step_pass_ does not describe.
      step_.reset();
      auto pass = std::make_unique<Pass>(pass_for(1, window, position));
      step_ = std::make_unique<tk::BuiltGraph>(
          backend_, [&](tk::Compute::Graph& g) { step_logits_ = build_graph(*pass, g); }, graph_nodes(spec_));
      step_pass_ = std::move(pass);
    }
    // The kept graph needs nothing else changed, since set_inputs derives the rotary positions,
    // cache rows and masks from this number.
    step_pass_->position = position;
    step_->run([&] { set_inputs(*step_pass_, ids); }, [&] { read(step_logits_); });
  } else {
    // A longer pass takes kv_len unpadded, as its graph is built for this one run.
    Pass pass = pass_for(n, kv_len, position);
    ggml_tensor* out = nullptr;
    compute_->run([&](tk::Compute::Graph& g) { out = build_graph(pass, g); }, [&] { set_inputs(pass, ids); },
                  [&] { read(out); });
  }
  // Moves on only after the run has returned. If it throws, cached_ is unchanged, so the same
  // position is accepted again and its rows are rewritten.
  cached_ = static_cast<std::uint32_t>(kv_len);
}

}  // namespace ploven::local::tensorkit_llm
