#pragma once
// The decoder architectures the local engine reads and fine-tuning builds, by their "model_type" in
// config.json. A header of its own so that code naming an architecture needs none of the configuration
// records.

#include <cstdint>
#include <string_view>

namespace ploven::local::tensorkit_llm {

/// In the order of the configuration variant of arch_config.h (`ArchConfig::tag` casts its index).
enum class ArchTag : std::uint8_t { Llama, Qwen2, Mistral };
/// "Llama", "Qwen2", "Mistral".
std::string_view arch_name(ArchTag tag) noexcept;

}  // namespace ploven::local::tensorkit_llm
