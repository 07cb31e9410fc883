#pragma once
// The BERT encoder on tensorkit graphs, as Hugging Face's BertModel computes its last hidden states:
// word, position and token-type embeddings with a layer norm, then per layer bidirectional multi-head
// attention under the attention mask, a residual layer norm, a GELU feed-forward and another residual
// layer norm. Weights come from safetensors files under the Hugging Face names (with or without the
// "bert." prefix), always held as f32. Not thread-safe: one forward pass at a time (its owner's mutex).
//
// The graphs of the last few shapes (texts x positions) are kept with their buffers, so that a run of a
// shape seen before only writes its inputs and computes; every run uses the model's one worker pool,
// which sleeps between runs, on as many of its threads as the pass is wide enough for.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local/tensorkit/tensorkit.h"
#include "local/weights/weights.h"

struct ggml_context;
struct ggml_tensor;
struct ggml_threadpool;

namespace ploven::local::bert {

/// A repository's "config.json" as a BERT configuration. A plain value.
struct BertConfig {
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t intermediate_size = 0;
  std::string hidden_act;
  double hidden_dropout_prob = 0.0;
  std::uint64_t max_position_embeddings = 0;
  std::uint64_t type_vocab_size = 0;
  double initializer_range = 0.0;
  double layer_norm_eps = 0.0;
  std::uint64_t pad_token_id = 0;
  std::string position_embedding_type = "absolute";
  bool use_cache = true;
  std::optional<double> classifier_dropout;
  std::optional<std::string> model_type;
};

/// Parses "config.json" text: the twelve keys above without a default are required ("missing field
/// `pad_token_id`"), a key given twice fails ("duplicate field `x`"), other keys are ignored. Throws
/// codec::JsonError.
BertConfig parse_bert_config(std::string_view json);

class BertEncoder {
 public:
  /// Builds the encoder from safetensors weights (f32, f16 or bf16; held as f32). Throws
  /// tensorkit::TensorError naming a missing or mis-shaped tensor, an activation it does not know, or a
  /// position embedding type other than "absolute".
  static std::unique_ptr<BertEncoder> from_safetensors(const BertConfig& config, const weights::SafetensorsSet& files,
                                                       std::shared_ptr<tensorkit::Backend> backend);
  ~BertEncoder();

  /// The last hidden states of `n` sequences of `length` positions: `ids`, `type_ids` and `mask` are
  /// n × length, row-major; a position whose mask is 0 is attended by no other. Returns n × length ×
  /// hidden_size floats, row-major. Throws tensorkit::TensorError (an id outside the vocabulary, a type
  /// id outside the type vocabulary, more positions than the position table holds).
  std::vector<float> forward(std::span<const std::uint32_t> ids, std::span<const std::uint32_t> type_ids,
                             std::span<const float> mask, std::size_t n, std::size_t length);

  const BertConfig& config() const noexcept { return config_; }
  std::size_t weight_bytes() const noexcept;

 private:
  struct Layer {
    ggml_tensor *wqkv, *bqkv, *wo, *bo, *ln1_w, *ln1_b, *wi, *bi, *wd, *bd, *ln2_w, *ln2_b;
  };
  enum class Activation { Erf, Tanh, Relu, Silu };
  struct Loader;
  struct Dims;
  BertEncoder(BertConfig config, std::shared_ptr<tensorkit::Backend> backend);
  void check_inputs(std::span<const std::uint32_t> ids, std::span<const std::uint32_t> type_ids,
                    std::span<const float> mask, std::size_t n, std::size_t length) const;
  ggml_tensor* activate(ggml_context* c, ggml_tensor* inner) const;
  ggml_tensor* layer_graph(ggml_context* c, const Layer& l, ggml_tensor* x, ggml_tensor* kq_mask,
                           const Dims& d) const;

  // A kept graph of one shape, its inputs and its output.
  struct ShapeGraph {
    std::size_t n = 0, length = 0;
    std::unique_ptr<tensorkit::BuiltGraph> graph;
    ggml_tensor *inp = nullptr, *types = nullptr, *positions = nullptr, *kq_mask = nullptr, *result = nullptr;
    std::uint64_t pass_ns = 0;  // how long its last pass took (0: none yet)
  };
  ShapeGraph& graph_for(std::size_t n, std::size_t length);
  unsigned prepare_threads(std::size_t tokens, std::uint64_t pass_ns);

  BertConfig config_;
  Activation activation_ = Activation::Erf;
  std::shared_ptr<tensorkit::Backend> backend_;
  std::unique_ptr<tensorkit::WeightStore> weights_;
  ggml_tensor *word_ = nullptr, *position_ = nullptr, *token_type_ = nullptr, *ln_w_ = nullptr, *ln_b_ = nullptr;
  std::vector<Layer> layers_;
  std::list<ShapeGraph> graphs_;  // the most recently used first
  ggml_threadpool* pool_ = nullptr;
  unsigned pool_poll_ = 0;
};

}  // namespace ploven::local::bert
