#pragma once
// PEFT LoRA adapters merged into the weights as a model is built: the adapter directory
// ("adapter_config.json", "adapter_model.safetensors") read into its low-rank factors, and the delta
// table W += (lora_alpha / r × scale) × (B × A) over every adapted weight, several adapters adding up.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "local/tensorkit_llm/error.h"
#include "local/tensorkit_llm/transformer.h"
#include "local/tensorkit/tensorkit.h"

namespace ploven::local::tensorkit_llm {

struct LoraAdapterConfig {
  std::uint64_t r = 0;
  float lora_alpha = 0;
  std::vector<std::string> target_modules;
  std::optional<std::string> base_model_name_or_path;
};

struct LoraModule {
  tensorkit::Tensor a;  // F32, r × in
  tensorkit::Tensor b;  // F32, out × r
  float scale = 0;      // lora_alpha / r × the registration's scale
};

struct LoadedLoraAdapter {
  std::string name;
  std::filesystem::path dir;
  std::map<std::string, LoraModule> modules;  // by module path
  float scale = 1.0F;
};

/// Throws TensorkitLlmError (InvalidOptions "adapter_config.json read failed at {}: {}", "adapter_config.json
/// parse failed at {}: {}").
LoraAdapterConfig read_adapter_config(const std::filesystem::path& dir);

/// Reads and checks one adapter directory. Throws TensorkitLlmError with the texts of the adapter format.
LoadedLoraAdapter load_peft_adapter(const std::filesystem::path& dir, const std::string& name, float scale);

/// The deltas of `adapters` (in order) against the base weights `base`, in `dtype`. Modules whose base
/// tensor is absent are skipped with a DEBUG event. Throws tensorkit::TensorError.
DeltaTable build_lora_deltas(const weights::SafetensorsSet& base, const std::vector<LoadedLoraAdapter>& adapters,
                             tensorkit::Compute& compute, tensorkit::DType dtype);

}  // namespace ploven::local::tensorkit_llm
