#pragma once
// What fine-tuning knows of a base model before any weight is read: its architecture (the "model_type"
// of config.json), the architecture's configuration record resolved into one shape description, the
// adapter modes, the LoRA settings the builders read, the weight-shard file names and the dotted weight
// names. Plain values; no torch types.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/tensorkit_llm/arch_tag.h"

namespace ploven::training {

/// The architectures fine-tuning builds, by their "model_type": those the local engine reads.
using local::tensorkit_llm::ArchTag;
std::string_view arch_kind_name(ArchTag kind) noexcept;  // "qwen2", "llama", "mistral"

/// How a builder treats the base weights (frozen with LoRA pairs, all trainable, or quantized with LoRA
/// pairs; the quantized kinds exist for Llama only and are asked for through `LoraSettings::mode`).
enum class AdapterMode : std::uint8_t { Lora, FullFineTune, QLoraQ4_0, QLoraQ4K, QLoraQ5_0, QLoraQ8_0 };
bool is_qlora(AdapterMode mode) noexcept;

/// The LoRA settings the builders read (rank, alpha, target_modules, and the mode a LoRA run builds its
/// model in: `Lora` or a QLoRA kind); dropout plays no part in a forward.
struct LoraSettings {
  std::uint64_t rank = 16;
  float alpha = 32.0F;
  float dropout = 0.0F;
  std::vector<std::string> target_modules{"q_proj", "k_proj", "v_proj", "o_proj"};
  AdapterMode mode = AdapterMode::Lora;
};

/// The mode's name as the Python `LoraConfig.adapter_mode` takes it ("Lora", "FullFineTune",
/// "QLoraQ4_0", "QLoraQ4K", "QLoraQ5_0", "QLoraQ8_0").
std::string_view adapter_mode_name(AdapterMode mode) noexcept;

/// Llama's "rope_scaling" (its five keys).
struct RopeScaling {
  float factor = 0, low_freq_factor = 0, high_freq_factor = 0;
  std::uint64_t original_max_position_embeddings = 0;
  bool llama3 = false;  // "rope_type" "llama3"; "default" leaves the frequencies unscaled
};

/// One base model's shape, from its configuration record with the defaults filled in.
struct ArchSpec {
  ArchTag kind = ArchTag::Llama;
  std::uint64_t vocab_size = 0, hidden_size = 0, intermediate_size = 0, num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0, num_key_value_heads = 0, max_position_embeddings = 0;
  /// Mistral's "head_dim" when given; otherwise hidden_size / num_attention_heads (0 without heads).
  std::uint64_t head_dim = 0;
  double rms_norm_eps = 0;
  /// Llama reads it as a 32-bit float (default 10000.0), Qwen2 and Mistral as a 64-bit float.
  double rope_theta = 10000.0;
  std::optional<RopeScaling> rope_scaling;  // Llama only
  bool tie_word_embeddings = false;         // Llama and Qwen2; Mistral always reads "lm_head"
  std::optional<std::uint64_t> sliding_window;  // Mistral's mask window; Qwen2's is carried, not used
  std::uint64_t max_window_layers = 0;          // Qwen2, carried
  bool use_sliding_window = false;              // Qwen2, carried
  /// "hidden_act" (Qwen2, Mistral; Llama always SiLU) and the parameter of "elu"/"leakyrelu".
  std::string hidden_act = "silu";
  std::optional<double> act_parameter;
};

/// A model's files on disk with its parsed configuration, as the loaders of the backend library take them.
struct ModelFiles {
  std::filesystem::path config_json;
  std::string config_text;  // the whole config.json
  std::optional<std::filesystem::path> tokenizer_json;  // fetched for a base model only
  std::vector<std::filesystem::path> shards;            // ascending file-name order
  ArchSpec spec;
};

/// The "model_type" of config.json, "" when absent. Throws TrainError (model load) "config.json arch probe
/// failed: {}" — `prefix` replaces "config.json" in that text (the reference model says "reference
/// config.json").
std::string probe_model_type(std::string_view config_json, std::string_view prefix = "config.json");

/// The record of `model_type` read from config.json. Throws TrainError (model load): "unsupported
/// model_type '{}' (wired: qwen2, llama, mistral)", "qwen2 Config parse failed: {}", "llama Config parse
/// failed: {}", "mistral Config parse failed: {}".
ArchSpec parse_architecture(std::string_view model_type, std::string_view config_json);

/// Whether a repository file name is a numbered weight shard ("model-00001-of-00004.safetensors").
bool is_weight_shard_name(std::string_view name) noexcept;

/// The weight files to fetch from a repository listing: "model.safetensors" and the numbered shards at
/// the top level, in ascending byte order (adapter files, sub-folders and other files left out).
std::vector<std::string> select_weight_shards(const std::vector<std::string>& listing);

/// Dotted names of the weights: "model.layers.{layer}.{module}.{projection}", and the LoRA variables
/// "{projection path}.lora_A.weight" / ".lora_B.weight".
std::string layer_path(std::uint64_t layer);
std::string projection_path(std::uint64_t layer, std::string_view projection);  // picks self_attn or mlp
inline constexpr std::string_view kLoraASuffix = ".lora_A.weight";
inline constexpr std::string_view kLoraBSuffix = ".lora_B.weight";
bool is_lora_variable_name(std::string_view name) noexcept;

/// The parameter limit of a full fine-tune, and its refusal: TrainError (unsupported) "full fine-tune
/// not supported for models >1000000000 params in this release ({count} params loaded); use LoRA
/// training instead" when `count` exceeds it.
inline constexpr std::uint64_t kFullFineTuneMaxParams = 1'000'000'000;
void check_full_finetune_size(std::uint64_t count);

}  // namespace ploven::training
