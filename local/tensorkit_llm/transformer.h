#pragma once
// The decoder-only transformer of the llama, qwen2 and mistral families on tensorkit graphs: token
// embedding, per layer RMS norm, attention with rotary positions (grouped key-value heads, optional
// q/k/v biases, llama3 frequency scaling, an optional sliding window), RMS norm and a SiLU-gated
// feed-forward, then the final norm and the output head (or the tied embedding table). The key-value
// cache keeps every layer's keys and values across forward calls; `reset_cache` empties it.
//
// Weights come from safetensors files under the Hugging Face names (converted to the model's element
// type, with optional LoRA deltas added as they are read) or from a GGUF file under ggml's names
// (quantized types kept). Not thread-safe: one forward call at a time (the engine's mutex).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "local/tensorkit/tensorkit.h"
#include "local/weights/weights.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace ploven::local::tensorkit_llm {

/// The shape of a model, whatever its family.
struct TransformerSpec {
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t intermediate_size = 0;
  std::uint64_t num_layers = 0;
  std::uint64_t num_heads = 0;
  std::uint64_t num_kv_heads = 0;
  std::uint64_t head_dim = 0;
  double rms_norm_eps = 1e-6;
  double rope_theta = 10000.0;
  /// Rotation of the halves (Hugging Face layout) rather than of adjacent pairs (GGUF llama layout).
  bool rope_neox = true;
  /// Per frequency pair, the divisor of its rotation frequency (llama3 scaling); empty: none.
  std::vector<float> rope_freq_factors;
  /// Attention limited to the last `window` positions on layers at and above `window_from_layer`.
  std::optional<std::uint64_t> sliding_window;
  std::uint64_t window_from_layer = 0;
  bool tie_word_embeddings = false;
};

/// A named float tensor added to a base weight of the same shape as it is loaded.
using DeltaTable = std::map<std::string, tensorkit::Tensor, std::less<>>;

class TransformerModel {
 public:
  /// From safetensors weights under the Hugging Face names, converted to `dtype` (matrices; norms and
  /// biases stay F32), each matrix in `deltas` added first. `context_length` sizes the cache. Throws
  /// tensorkit::TensorError or weights::WeightsError naming the missing or mis-shaped tensor.
  static std::unique_ptr<TransformerModel> from_safetensors(const TransformerSpec& spec,
                                                            const weights::SafetensorsSet& files,
                                                            const DeltaTable& deltas, tensorkit::DType dtype,
                                                            std::uint32_t context_length,
                                                            std::shared_ptr<tensorkit::Backend> backend);
  /// From a GGUF file of the llama, qwen2 or mistral architecture (metadata "{arch}.*", ggml's tensor
  /// names); tensor types kept as stored. Throws tensorkit::TensorError or weights::WeightsError.
  static std::unique_ptr<TransformerModel> from_gguf(const weights::GgufFile& file, std::uint32_t context_length,
                                                     std::shared_ptr<tensorkit::Backend> backend);

  /// The spec a GGUF file describes. Throws weights::WeightsError.
  static TransformerSpec spec_from_gguf(const weights::GgufFile& file);

  ~TransformerModel();

  /// Runs `ids` at positions `position`.. (the cache must hold exactly `position` tokens) and returns
  /// the logits of the last one, one per vocabulary entry. Throws tensorkit::TensorError (empty input,
  /// a full cache, a position that does not follow the cache).
  std::vector<float> forward(std::span<const std::uint32_t> ids, std::uint32_t position);
  /// The same, the logits written to `logits` (resized to the vocabulary; a caller that passes the same
  /// vector at every step allocates it once).
  void forward(std::span<const std::uint32_t> ids, std::uint32_t position, std::vector<float>& logits);
  /// Forgets every cached position.
  void reset_cache() noexcept { cached_ = 0; }
  std::uint32_t cached_positions() const noexcept { return cached_; }
  std::uint32_t context_length() const noexcept { return context_length_; }
  const TransformerSpec& spec() const noexcept { return spec_; }
  std::size_t weight_bytes() const noexcept;
  tensorkit::Backend& backend() const noexcept { return *backend_; }

 private:
  struct Layer {
    ggml_tensor *attn_norm, *wq, *wk, *wv, *wo, *bq, *bk, *bv, *ffn_norm, *w_gate, *w_up, *w_down;
    ggml_tensor *k_cache, *v_cache;
  };
  struct Shapes;
  struct LayerNames;
  struct SafetensorsLoad;
  struct Pass;
  TransformerModel(TransformerSpec spec, std::uint32_t context_length, std::shared_ptr<tensorkit::Backend> backend);
  template <class Take>
  static Layer declare_layer(Take& take, const std::string& prefix, const LayerNames& names, const Shapes& s);
  void allocate_cache();
  void check_input(std::span<const std::uint32_t> ids, std::uint32_t position) const;
  ggml_tensor* layer_graph(const Pass& pass, std::size_t l, ggml_tensor* x) const;
  void set_inputs(const Pass& pass, std::span<const std::uint32_t> ids) const;
  Pass pass_for(std::int64_t n, std::int64_t kv_len, std::uint32_t position) const;
  ggml_tensor* build_graph(Pass& pass, tensorkit::Compute::Graph& g) const;

  TransformerSpec spec_;
  std::uint32_t context_length_;
  std::shared_ptr<tensorkit::Backend> backend_;
  std::unique_ptr<tensorkit::WeightStore> weights_;
  std::unique_ptr<tensorkit::WeightStore> cache_;
  std::unique_ptr<tensorkit::Compute> compute_;
  ggml_tensor* embed_ = nullptr;
  ggml_tensor* norm_ = nullptr;
  ggml_tensor* output_ = nullptr;
  ggml_tensor* freq_factors_ = nullptr;
  std::vector<Layer> layers_;
  std::uint32_t cached_ = 0;
  // The graph of one-token steps, built once for a window of cached positions and run at every step
  // that fits it: its inputs, its logits and the window.
  std::unique_ptr<tensorkit::BuiltGraph> step_;
  std::unique_ptr<Pass> step_pass_;
  ggml_tensor* step_logits_ = nullptr;
};

/// The llama3 frequency divisors of the rotary embedding for `head_dim`: per pair i with base
/// frequency f = theta^(-2i/head_dim), 1 for wavelengths below original/high_freq_factor, `factor`
/// above original/low_freq_factor, and a smooth blend between.
std::vector<float> llama3_freq_factors(std::uint64_t head_dim, double theta, float factor, float low_freq_factor,
                                       float high_freq_factor, std::uint64_t original_max_positions);

}  // namespace ploven::local::tensorkit_llm
