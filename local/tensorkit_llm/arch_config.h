#pragma once
// The architecture configuration of a Hugging Face model directory: "config.json" read as the llama,
// qwen2 or mistral record its "model_type" names (fields, defaults, duplicate and missing keys as the
// records below say), its end-of-sequence probe, and the transformer shape it describes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "local/tensorkit_llm/arch_tag.h"
#include "local/tensorkit_llm/error.h"
#include "local/tensorkit_llm/transformer.h"

namespace ploven::local::tensorkit_llm {

/// "hidden_act": a named function, or "elu"/"leakyrelu" with their parameter.
struct Activation {
  std::string name = "silu";
  std::optional<double> parameter;
};

struct Llama3RopeConfig {
  float factor = 0, low_freq_factor = 0, high_freq_factor = 0;
  std::uint64_t original_max_position_embeddings = 0;
  std::string rope_type;
};

/// "eos_token_id" of a llama config: one id or a list.
using EosTokens = std::variant<std::uint32_t, std::vector<std::uint32_t>>;

struct LlamaConfig {
  std::uint64_t hidden_size = 0, intermediate_size = 0, vocab_size = 0, num_hidden_layers = 0, num_attention_heads = 0;
  std::optional<std::uint64_t> num_key_value_heads;
  double rms_norm_eps = 0;
  float rope_theta = 10000.0F;
  std::optional<std::uint32_t> bos_token_id;
  std::optional<EosTokens> eos_token_id;
  std::optional<Llama3RopeConfig> rope_scaling;
  std::uint64_t max_position_embeddings = 0;
  std::optional<bool> tie_word_embeddings;
};

/// LlamaConfig with its optional fields resolved.
struct LlamaModelConfig {
  std::uint64_t hidden_size = 0, intermediate_size = 0, vocab_size = 0, num_hidden_layers = 0, num_attention_heads = 0,
                num_key_value_heads = 0;
  double rms_norm_eps = 0;
  float rope_theta = 10000.0F;
  std::optional<std::uint32_t> bos_token_id;
  std::optional<EosTokens> eos_token_id;
  std::optional<Llama3RopeConfig> rope_scaling;
  std::uint64_t max_position_embeddings = 0;
  bool tie_word_embeddings = false;
  bool use_flash_attn = false;
};

struct Qwen2ConfigShim {
  std::uint64_t vocab_size = 0, hidden_size = 0, intermediate_size = 0, num_hidden_layers = 0, num_attention_heads = 0,
                num_key_value_heads = 0, max_position_embeddings = 0;
  std::optional<std::uint64_t> sliding_window, max_window_layers;
  std::optional<bool> tie_word_embeddings;
  double rope_theta = 0, rms_norm_eps = 0;
  std::optional<bool> use_sliding_window;
  std::optional<Activation> hidden_act;
};

struct Qwen2Config {
  std::uint64_t vocab_size = 0, hidden_size = 0, intermediate_size = 0, num_hidden_layers = 0, num_attention_heads = 0,
                num_key_value_heads = 0, max_position_embeddings = 0, sliding_window = 0, max_window_layers = 0;
  bool tie_word_embeddings = false;
  double rope_theta = 0, rms_norm_eps = 0;
  bool use_sliding_window = false;
  Activation hidden_act;
};

struct MistralConfig {
  std::uint64_t vocab_size = 0, hidden_size = 0, intermediate_size = 0, num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 32;
  std::optional<std::uint64_t> head_dim;
  std::uint64_t num_key_value_heads = 0;
  Activation hidden_act;
  std::uint64_t max_position_embeddings = 0;
  double rms_norm_eps = 0, rope_theta = 0;
  std::optional<std::uint64_t> sliding_window;
  bool use_flash_attn = false;
};

/// The transformer sizes a Hugging Face `config.json` record has under the same names in every
/// architecture (Llama, Qwen2, Mistral, and models built on them); the rest is each caller's own.
template <class Config>
TransformerSpec common_transformer_spec(const Config& c) {
  TransformerSpec s;
  s.vocab_size = c.vocab_size;
  s.hidden_size = c.hidden_size;
  s.intermediate_size = c.intermediate_size;
  s.num_layers = c.num_hidden_layers;
  s.num_heads = c.num_attention_heads;
  s.num_kv_heads = c.num_key_value_heads;
  s.head_dim = c.num_attention_heads == 0 ? 0 : c.hidden_size / c.num_attention_heads;
  s.rms_norm_eps = c.rms_norm_eps;
  s.rope_theta = c.rope_theta;
  return s;
}

/// The parsed configuration, by architecture.
class ArchConfig {
 public:
  explicit ArchConfig(std::variant<LlamaModelConfig, Qwen2Config, MistralConfig> config) : config_(std::move(config)) {}
  ArchTag tag() const noexcept { return static_cast<ArchTag>(config_.index()); }
  std::uint64_t max_position_embeddings() const noexcept;
  const std::variant<LlamaModelConfig, Qwen2Config, MistralConfig>& get() const noexcept { return config_; }
  /// The transformer shape. Throws TensorkitLlmError (Unsupported) for an activation other than SiLU.
  TransformerSpec spec() const;

 private:
  std::variant<LlamaModelConfig, Qwen2Config, MistralConfig> config_;
};

/// Reads "config.json". Throws TensorkitLlmError: ModelLoad "cannot read {}: {}", "config.json arch
/// probe failed: {}", "LlamaConfig parse failed: {}", "qwen2 Config parse failed: {}", "mistral Config
/// parse failed: {}"; Unsupported "tensorkit safetensors path: model_type '{}' not supported (wired:
/// llama, qwen2, mistral)".
ArchConfig read_arch_config(const std::filesystem::path& path);

/// The readers of "config.json" text behind read_arch_config, for callers with their own messages: the
/// "model_type" probe (empty when absent) and each architecture's record with its defaults resolved.
/// Throw codec::JsonError with the reader's text; a value the reader refuses (a negative size, a
/// fraction, a text for a number, a number for a text, a null) has its key before the text, which
/// describes the value as given ("rms_norm_eps: invalid type: string \"1e-5\", expected f64",
/// "hidden_size: invalid type: null, expected u64"). The sizes every architecture shares are checked
/// here, for the engine and for fine-tuning alike: vocab_size 1 to 2^24, hidden_size 1 to 2^20,
/// intermediate_size 1 to 2^22, num_hidden_layers 1 to 1024, num_attention_heads 1 to hidden_size,
/// num_key_value_heads 1 to num_attention_heads and Mistral's head_dim 1 to hidden_size, refused as
/// "{key} is {value}; it must be from 1 to {bound}" (no position).
std::string probe_model_type(std::string_view text);
LlamaModelConfig parse_llama_config(std::string_view text);
Qwen2Config parse_qwen2_config(std::string_view text);
MistralConfig parse_mistral_config(std::string_view text);

/// The file's "eos_token_id" (the first of a list); none when the file, its JSON or the value is unusable.
std::optional<std::uint32_t> read_eos_token_id(const std::filesystem::path& path) noexcept;

}  // namespace ploven::local::tensorkit_llm
