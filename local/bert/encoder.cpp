#include "local/bert/encoder.h"

#include <chrono>
#include <cmath>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "platform/core/pool_policy.h"
#include "platform/codec/record.h"

namespace ploven::local::bert {

namespace tk = tensorkit;

inline const auto& record_spec(std::type_identity<BertConfig>) {
  static const auto spec = codec::record<BertConfig>(
      "struct Config", codec::field("vocab_size", &BertConfig::vocab_size),
      codec::field("hidden_size", &BertConfig::hidden_size),
      codec::field("num_hidden_layers", &BertConfig::num_hidden_layers),
      codec::field("num_attention_heads", &BertConfig::num_attention_heads),
      codec::field("intermediate_size", &BertConfig::intermediate_size),
      codec::field("hidden_act", &BertConfig::hidden_act),
      codec::field("hidden_dropout_prob", &BertConfig::hidden_dropout_prob),
      codec::field("max_position_embeddings", &BertConfig::max_position_embeddings),
      codec::field("type_vocab_size", &BertConfig::type_vocab_size),
      codec::field("initializer_range", &BertConfig::initializer_range),
      codec::field("layer_norm_eps", &BertConfig::layer_norm_eps),
      codec::field("pad_token_id", &BertConfig::pad_token_id),
      codec::field("position_embedding_type", &BertConfig::position_embedding_type, codec::Presence::Defaulted),
      codec::field("use_cache", &BertConfig::use_cache, codec::Presence::Defaulted),
      codec::field("classifier_dropout", &BertConfig::classifier_dropout),
      codec::field("model_type", &BertConfig::model_type));
  return spec;
}

BertConfig parse_bert_config(std::string_view json) { return codec::read_json_text<BertConfig>(json); }

namespace {

std::string shape_text(std::span<const std::int64_t> ne) {
  std::string out = "[";
  for (std::size_t i = 0; i < ne.size(); ++i) out += (i ? ", " : "") + std::to_string(ne[i]);
  return out + "]";
}

void check_config(const BertConfig& c) {
  if (c.vocab_size == 0 || c.hidden_size == 0 || c.num_hidden_layers == 0 || c.num_attention_heads == 0 ||
      c.intermediate_size == 0 || c.max_position_embeddings == 0 || c.type_vocab_size == 0) {
    throw tk::TensorError("BERT configuration has a zero size");
  }
  if (c.hidden_size % c.num_attention_heads != 0) {
    throw tk::TensorError("hidden_size (" + std::to_string(c.hidden_size) +
                          ") is not a multiple of num_attention_heads (" + std::to_string(c.num_attention_heads) + ")");
  }
  if (c.num_hidden_layers > 1024 || c.hidden_size > (1U << 16) || c.intermediate_size > (1U << 18) ||
      c.vocab_size > (1U << 24) || c.max_position_embeddings > (1U << 20) || c.type_vocab_size > (1U << 16)) {
    throw tk::TensorError("BERT configuration is out of range");
  }
  if (c.position_embedding_type != "absolute") {
    throw tk::TensorError("position_embedding_type '" + c.position_embedding_type + "' is not supported (absolute)");
  }
}

}  // namespace

BertEncoder::BertEncoder(BertConfig config, std::shared_ptr<tk::Backend> backend)
    : config_(std::move(config)), backend_(std::move(backend)) {
  check_config(config_);
  const std::string& act = config_.hidden_act;
  if (act == "gelu") {
    activation_ = Activation::Erf;
  } else if (act == "gelu_new" || act == "gelu_pytorch_tanh" || act == "gelu_fast") {
    activation_ = Activation::Tanh;
  } else if (act == "relu") {
    activation_ = Activation::Relu;
  } else if (act == "silu" || act == "swish") {
    activation_ = Activation::Silu;
  } else {
    throw tk::TensorError("hidden_act '" + act + "' is not supported (gelu, gelu_new, gelu_pytorch_tanh, relu, silu)");
  }
  weights_ = std::make_unique<tk::WeightStore>(config_.num_hidden_layers * 16 + 8);
}

BertEncoder::~BertEncoder() {
  graphs_.clear();
  if (pool_ != nullptr) {
    ggml_backend_cpu_set_threadpool(backend_->get(), nullptr);
    ggml_threadpool_free(pool_);
  }
}

std::size_t BertEncoder::weight_bytes() const noexcept { return weights_->bytes(); }

// Declares the encoder's tensors in its weight store, then fills them from the stored tensors.
struct BertEncoder::Loader {
  BertEncoder& model;
  const weights::SafetensorsSet& files;
  // A held tensor and the stored tensors it is made of, laid end to end.
  std::vector<std::pair<ggml_tensor*, std::vector<const weights::TensorView*>>> pending;

  // Sentence-transformers checkpoints store the encoder's names bare; BertFor* checkpoints under "bert.".
  const weights::TensorView* find(const std::string& name, std::initializer_list<std::int64_t> ne_list) const {
    const weights::TensorView* view = files.find(name);
    if (view == nullptr) view = files.find("bert." + name);
    if (view == nullptr) throw tk::TensorError("cannot find tensor " + name);
    const std::vector<std::int64_t> ne(ne_list);
    const std::vector<std::int64_t> stored(view->shape.rbegin(), view->shape.rend());
    if (stored != ne) {
      throw tk::TensorError("shape mismatch for " + name + ", got " + shape_text(stored) + ", expected " +
                            shape_text(ne));
    }
    if (view->dtype != weights::DType::F32 && view->dtype != weights::DType::F16 &&
        view->dtype != weights::DType::BF16) {
      throw tk::TensorError("tensor " + name + " has dtype " + std::string(weights::dtype_name(view->dtype)) +
                            ", not a float type");
    }
    return view;
  }

  ggml_tensor* take(const std::string& name, std::initializer_list<std::int64_t> ne_list) {
    const weights::TensorView* view = find(name, ne_list);
    const std::vector<std::int64_t> ne(ne_list);
    const bool product = ne.size() == 2 && !name.starts_with("embeddings.");
    ggml_tensor* t = model.weights_->declare(name, GGML_TYPE_F32, ne, product);
    pending.push_back({t, {view}});
    return t;
  }

  // The query, key and value projections of a layer as one product: their rows stacked.
  ggml_tensor* stacked(const std::string& stem, const std::string& suffix, std::initializer_list<std::int64_t> ne_list,
                       std::vector<std::int64_t> ne) {
    std::vector<const weights::TensorView*> parts;
    for (const char* part : {"query", "key", "value"}) parts.push_back(find(stem + part + suffix, ne_list));
    ggml_tensor* t = model.weights_->declare(stem + "qkv" + suffix, GGML_TYPE_F32, ne, ne.size() == 2);
    pending.push_back({t, std::move(parts)});
    return t;
  }

  void declare_embeddings(std::int64_t h) {
    const BertConfig& config = model.config_;
    model.word_ = take("embeddings.word_embeddings.weight", {h, static_cast<std::int64_t>(config.vocab_size)});
    model.position_ =
        take("embeddings.position_embeddings.weight", {h, static_cast<std::int64_t>(config.max_position_embeddings)});
    model.token_type_ =
        take("embeddings.token_type_embeddings.weight", {h, static_cast<std::int64_t>(config.type_vocab_size)});
    model.ln_w_ = take("embeddings.LayerNorm.weight", {h});
    model.ln_b_ = take("embeddings.LayerNorm.bias", {h});
  }

  Layer declare_layer(std::uint64_t i, std::int64_t h, std::int64_t ffn) {
    const std::string p = "encoder.layer." + std::to_string(i) + ".";
    Layer l{};
    l.wqkv = stacked(p + "attention.self.", ".weight", {h, h}, {h, 3 * h});
    l.bqkv = stacked(p + "attention.self.", ".bias", {h}, {3 * h});
    l.wo = take(p + "attention.output.dense.weight", {h, h});
    l.bo = take(p + "attention.output.dense.bias", {h});
    l.ln1_w = take(p + "attention.output.LayerNorm.weight", {h});
    l.ln1_b = take(p + "attention.output.LayerNorm.bias", {h});
    l.wi = take(p + "intermediate.dense.weight", {h, ffn});
    l.bi = take(p + "intermediate.dense.bias", {ffn});
    l.wd = take(p + "output.dense.weight", {ffn, h});
    l.bd = take(p + "output.dense.bias", {h});
    l.ln2_w = take(p + "output.LayerNorm.weight", {h});
    l.ln2_b = take(p + "output.LayerNorm.bias", {h});
    return l;
  }

  // Copies the stored tensors into the held ones, converting f16 and bf16 to f32, a part at a time: each
  // part's pages of the mapped file go once it is copied, so the load holds the weights once, and a tensor
  // being copied is not held twice either.
  void fill() {
    auto release = [this](std::span<const std::byte> part) { files.release(part); };
    for (const auto& [tensor, views] : pending) {
      if (views.size() > 1 && model.weights_->repacked(tensor)) {
        // A repacked tensor takes its values at once: the stacked ones are joined first.
        std::vector<std::byte> joined;
        for (const weights::TensorView* view : views) {
          const std::vector<std::byte> converted =
              tk::convert_floats(tk::stored_float_type(view->dtype), view->bytes, tk::DType::F32);
          joined.insert(joined.end(), converted.begin(), converted.end());
        }
        model.weights_->fill(tensor, joined);
        for (const weights::TensorView* view : views) files.release(*view);
        continue;
      }
      std::int64_t first = 0;
      for (const weights::TensorView* view : views) {
        model.weights_->fill_from(tensor, first, tk::stored_float_type(view->dtype), view->bytes, release);
        first += static_cast<std::int64_t>(view->elements());
      }
    }
  }
};

std::unique_ptr<BertEncoder> BertEncoder::from_safetensors(const BertConfig& config,
                                                           const weights::SafetensorsSet& files,
                                                           std::shared_ptr<tk::Backend> backend) {
  std::unique_ptr<BertEncoder> model(new BertEncoder(config, std::move(backend)));
  const auto h = static_cast<std::int64_t>(config.hidden_size);
  const auto ffn = static_cast<std::int64_t>(config.intermediate_size);
  Loader loader{*model, files, {}};
  loader.declare_embeddings(h);
  for (std::uint64_t i = 0; i < config.num_hidden_layers; ++i) model->layers_.push_back(loader.declare_layer(i, h, ffn));
  model->weights_->allocate(model->backend_->get());
  loader.fill();
  return model;
}

namespace {

ggml_tensor* norm(ggml_context* c, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  return ggml_add(c, ggml_mul(c, ggml_norm(c, x, eps), w), b);
}

// Key position j of sequence s is seen by every query of s when its mask is not 0. A sequence without
// any such position attends to all of its positions (its states are then pooled away).
std::vector<ggml_fp16_t> attention_mask(std::span<const float> mask, std::size_t n, std::size_t length) {
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0F), shut = ggml_fp32_to_fp16(-INFINITY);
  std::vector<ggml_fp16_t> m(n * length * length);
  for (std::size_t s = 0; s < n; ++s) {
    const float* row = mask.data() + s * length;
    bool any = false;
    for (std::size_t j = 0; j < length; ++j) any = any || row[j] != 0.0F;
    for (std::size_t i = 0; i < length; ++i) {
      for (std::size_t j = 0; j < length; ++j) {
        m[(s * length + i) * length + j] = !any || row[j] != 0.0F ? open : shut;
      }
    }
  }
  return m;
}

}  // namespace

// The sizes of one forward pass.
struct BertEncoder::Dims {
  std::int64_t hidden, heads, hd, L, N, T;
  float eps, scale;
};

void BertEncoder::check_inputs(std::span<const std::uint32_t> ids, std::span<const std::uint32_t> type_ids,
                               std::span<const float> mask, std::size_t n, std::size_t length) const {
  const std::size_t tokens = n * length;
  if (tokens == 0) throw tk::TensorError("forward pass on an empty input");
  if (ids.size() != tokens || type_ids.size() != tokens || mask.size() != tokens) {
    throw tk::TensorError("input arrays do not hold " + std::to_string(n) + " x " + std::to_string(length) + " values");
  }
  if (length > config_.max_position_embeddings) {
    throw tk::TensorError("sequence length " + std::to_string(length) + " exceeds max_position_embeddings " +
                          std::to_string(config_.max_position_embeddings));
  }
  for (std::uint32_t id : ids) {
    if (id >= config_.vocab_size)
      throw tk::TensorError("token id " + std::to_string(id) + " is outside the vocabulary");
  }
  for (std::uint32_t id : type_ids) {
    if (id >= config_.type_vocab_size) {
      throw tk::TensorError("token type id " + std::to_string(id) + " is outside the type vocabulary");
    }
  }
}

ggml_tensor* BertEncoder::activate(ggml_context* c, ggml_tensor* inner) const {
  switch (activation_) {
    case Activation::Erf:
      return ggml_gelu_erf(c, inner);
    case Activation::Tanh:
      return ggml_gelu(c, inner);
    case Activation::Relu:
      return ggml_relu(c, inner);
    case Activation::Silu:
      return ggml_silu(c, inner);
  }
  return inner;
}

ggml_tensor* BertEncoder::layer_graph(ggml_context* c, const Layer& l, ggml_tensor* x, ggml_tensor* kq_mask,
                                      const Dims& d) const {
  // Attention within each sequence through the fused kernel, on views of the one projection: queries,
  // keys and values [hd, L, heads, N], the mask [L keys, L queries, 1, N]; the result comes out
  // [hd, heads, L, N], the layout of the hidden states. (It measured ahead of batched score products, which
  // need the heads made contiguous first, at one text and at 32 alike.)
  ggml_tensor* qkv = ggml_add(c, ggml_mul_mat(c, l.wqkv, x), l.bqkv);  // [3 hidden, T]
  const std::size_t f = sizeof(float);
  auto heads_of = [&](std::int64_t part) {  // [hd, L, heads, N]
    ggml_tensor* view =
        ggml_view_4d(c, qkv, d.hd, d.heads, d.L, d.N, d.hd * f, qkv->nb[1], qkv->nb[1] * d.L, part * d.hidden * f);
    return ggml_permute(c, view, 0, 2, 1, 3);
  };
  ggml_tensor* fused = ggml_flash_attn_ext(c, heads_of(0), heads_of(1), heads_of(2), kq_mask, d.scale, 0.0F, 0.0F);
  ggml_tensor* attended = ggml_reshape_2d(c, fused, d.hidden, d.T);
  x = norm(c, ggml_add(c, ggml_add(c, ggml_mul_mat(c, l.wo, attended), l.bo), x), l.ln1_w, l.ln1_b, d.eps);
  ggml_tensor* inner = activate(c, ggml_add(c, ggml_mul_mat(c, l.wi, x), l.bi));
  return norm(c, ggml_add(c, ggml_add(c, ggml_mul_mat(c, l.wd, inner), l.bd), x), l.ln2_w, l.ln2_b, d.eps);
}

namespace {

// Shapes kept at most, and the compute buffers kept beyond the newest graph's.
constexpr std::size_t kKeptShapes = 4;
constexpr std::size_t kKeptBufferBytes = std::size_t{256} << 20;

}  // namespace

BertEncoder::ShapeGraph& BertEncoder::graph_for(std::size_t n, std::size_t length) {
  for (auto it = graphs_.begin(); it != graphs_.end(); ++it) {
    if (it->n == n && it->length == length) {
      graphs_.splice(graphs_.begin(), graphs_, it);
      return graphs_.front();
    }
  }
  const auto hidden = static_cast<std::int64_t>(config_.hidden_size);
  const auto heads = static_cast<std::int64_t>(config_.num_attention_heads);
  const std::int64_t hd = hidden / heads;
  const Dims d{hidden,
               heads,
               hd,
               static_cast<std::int64_t>(length),
               static_cast<std::int64_t>(n),
               static_cast<std::int64_t>(n * length),
               static_cast<float>(config_.layer_norm_eps),
               1.0F / std::sqrt(static_cast<float>(hd))};
  ShapeGraph entry;
  entry.n = n;
  entry.length = length;
  entry.graph = std::make_unique<tk::BuiltGraph>(backend_, [&](tk::Compute::Graph& g) {
    ggml_context* c = g.context;
    entry.inp = ggml_new_tensor_1d(c, GGML_TYPE_I32, d.T);
    entry.types = ggml_new_tensor_1d(c, GGML_TYPE_I32, d.T);
    entry.positions = ggml_new_tensor_1d(c, GGML_TYPE_I32, d.T);
    entry.kq_mask = ggml_new_tensor_4d(c, GGML_TYPE_F16, d.L, d.L, 1, d.N);
    for (ggml_tensor* t : {entry.inp, entry.types, entry.positions, entry.kq_mask}) ggml_set_input(t);
    ggml_tensor* x = ggml_add(c, ggml_get_rows(c, word_, entry.inp), ggml_get_rows(c, position_, entry.positions));
    x = ggml_add(c, x, ggml_get_rows(c, token_type_, entry.types));
    x = norm(c, x, ln_w_, ln_b_, d.eps);
    for (const Layer& l : layers_) x = layer_graph(c, l, x, entry.kq_mask, d);
    entry.result = x;
    ggml_set_output(entry.result);
    ggml_build_forward_expand(g.graph, entry.result);
  });
  graphs_.push_front(std::move(entry));
  // Older shapes go once there are too many, or their buffers hold too much memory.
  std::size_t kept = 0, index = 0;
  for (auto it = std::next(graphs_.begin()); it != graphs_.end(); ++index) {
    kept += it->graph->buffer_bytes();
    if (index + 2 > kKeptShapes || kept > kKeptBufferBytes) {
      it = graphs_.erase(it);
    } else {
      ++it;
    }
  }
  return graphs_.front();
}

// The threads of a pass over `tokens` tokens, on the model's worker pool. The pool holds the configured
// threads and is made again only when the machine's state asks for other polling; a pass of few tokens
// runs on fewer of its threads (the pool policy's width cap over the pass's hidden states, counted as
// one row per 16 tokens: a text of 128 tokens keeps every thread, a query of a few tokens gets one). A
// pass of few tokens keeps its threads polling where the policy lets a small run spin. A pass is one
// graph, a burst as long as the last pass of its shape (`pass_ns`): under a CPU quota it may run wider
// than the quota while the quota's budget has room for it.
unsigned BertEncoder::prepare_threads(std::size_t tokens, std::uint64_t pass_ns) {
  const unsigned configured = backend_->threads();
  const std::uint64_t width = config_.hidden_size * tokens / 16;
  const pool::Decision decision =
      pool::decide_now(configured, width, tokens, pool::Steps::sleeping_lockstep, pass_ns);
  if (pool_ == nullptr || decision.ggml_poll != pool_poll_) {
    ggml_threadpool_params params = ggml_threadpool_params_default(static_cast<int>(configured));
    params.poll = decision.ggml_poll;
    ggml_threadpool* pool = ggml_threadpool_new(&params);
    if (pool != nullptr) {
      ggml_backend_cpu_set_threadpool(backend_->get(), pool);
      if (pool_ != nullptr) ggml_threadpool_free(pool_);
      pool_ = pool;
      pool_poll_ = decision.ggml_poll;
    }
  }
  return pool_ == nullptr ? decision.threads : std::min(decision.threads, configured);
}

std::vector<float> BertEncoder::forward(std::span<const std::uint32_t> ids, std::span<const std::uint32_t> type_ids,
                                        std::span<const float> mask, std::size_t n, std::size_t length) {
  check_inputs(ids, type_ids, mask, n, length);
  const std::size_t tokens = n * length;
  ShapeGraph& g = graph_for(n, length);
  const unsigned threads = prepare_threads(tokens, g.pass_ns);
  std::vector<float> out(tokens * config_.hidden_size);
  const auto start = std::chrono::steady_clock::now();
  g.graph->run(
      [&] {
        std::vector<std::int32_t> values(ids.begin(), ids.end());
        ggml_backend_tensor_set(g.inp, values.data(), 0, values.size() * 4);
        values.assign(type_ids.begin(), type_ids.end());
        ggml_backend_tensor_set(g.types, values.data(), 0, values.size() * 4);
        for (std::size_t i = 0; i < tokens; ++i) values[i] = static_cast<std::int32_t>(i % length);
        ggml_backend_tensor_set(g.positions, values.data(), 0, values.size() * 4);
        const std::vector<ggml_fp16_t> m = attention_mask(mask, n, length);
        ggml_backend_tensor_set(g.kq_mask, m.data(), 0, m.size() * sizeof(ggml_fp16_t));
      },
      [&] { ggml_backend_tensor_get(g.result, out.data(), 0, out.size() * sizeof(float)); }, threads);
  g.pass_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  return out;
}

}  // namespace ploven::local::bert
