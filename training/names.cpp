// The torch-free helpers of arch.h that the backend library uses too: names, shard files, limits.

#include <algorithm>

#include "training/arch.h"
#include "training/error.h"

namespace ploven::training {

std::string_view arch_kind_name(ArchTag kind) noexcept {
  switch (kind) {
    case ArchTag::Qwen2: return "qwen2";
    case ArchTag::Llama: return "llama";
    case ArchTag::Mistral: return "mistral";
  }
  // Reached only by a value outside the enumerators above.
  return "?";
}

// Defined by exclusion: a mode added to the enum counts as QLoRA until it is named here.
bool is_qlora(AdapterMode mode) noexcept { return mode != AdapterMode::Lora && mode != AdapterMode::FullFineTune; }

std::string_view adapter_mode_name(AdapterMode mode) noexcept {
  switch (mode) {
    case AdapterMode::Lora: return "Lora";
    case AdapterMode::FullFineTune: return "FullFineTune";
    case AdapterMode::QLoraQ4_0: return "QLoraQ4_0";
    case AdapterMode::QLoraQ4K: return "QLoraQ4K";
    case AdapterMode::QLoraQ5_0: return "QLoraQ5_0";
    case AdapterMode::QLoraQ8_0: return "QLoraQ8_0";
  }
  return "Lora";
}

namespace {

// Empty text is refused, so "model--of-3.safetensors" is not taken for a shard.
bool all_digits(std::string_view text) noexcept {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_weight_shard_name(std::string_view name) noexcept {
  constexpr std::string_view kPrefix = "model-";
  constexpr std::string_view kSuffix = ".safetensors";
  // 18 is the length of the prefix (6) plus that of the suffix (12), so the subtraction on the
  // next line cannot wrap around.
  if (name.size() < 18 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  const std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const auto split = middle.find("-of-");
  if (split == std::string_view::npos) return false;
  // For "model-00001-of-00003.safetensors" the middle is "00001-of-00003": the split is at 5 and
  // the total starts at 9. The two numbers are not compared with each other.
  return all_digits(middle.substr(0, split)) && all_digits(middle.substr(split + 4));
}

std::vector<std::string> select_weight_shards(const std::vector<std::string>& listing) {
  std::vector<std::string> kept;
  for (const auto& name : listing) {
    if (name == "adapter_model.safetensors" || name.ends_with("/adapter_model.safetensors")) continue;
    if (name == "model.safetensors" || is_weight_shard_name(name)) kept.push_back(name);
  }
  // Sorting by text puts zero-padded shards in numeric order whatever order the listing had:
  // 00002-of-00002 before 00001-of-00002 comes out as 00001, then 00002.
  std::stable_sort(kept.begin(), kept.end());
  return kept;
}

std::string layer_path(std::uint64_t layer) { return "model.layers." + std::to_string(layer); }

// Layer 3 with q_proj gives "model.layers.3.self_attn.q_proj", and with gate_proj
// "model.layers.3.mlp.gate_proj". Any name outside the four attention projections lands under mlp
// without a check.
std::string projection_path(std::uint64_t layer, std::string_view projection) {
  const bool attention = projection == "q_proj" || projection == "k_proj" || projection == "v_proj" ||
                         projection == "o_proj";
  return layer_path(layer) + (attention ? ".self_attn." : ".mlp.") + std::string(projection);
}

bool is_lora_variable_name(std::string_view name) noexcept {
  return name.ends_with(kLoraASuffix) || name.ends_with(kLoraBSuffix);
}

// A count equal to the limit still passes. The trainer calls this after loading a full fine-tune
// model and before installing it.
void check_full_finetune_size(std::uint64_t count) {
  if (count > kFullFineTuneMaxParams) {
    throw TrainError::unsupported("full fine-tune not supported for models >" + std::to_string(kFullFineTuneMaxParams) +
                                  " params in this release (" + std::to_string(count) +
                                  " params loaded); use LoRA training instead");
  }
}

}  // namespace ploven::training
