#pragma once
// Test fixtures of the tensor-engine models: tiny random models written by tests/support/
// tensorkit_models.py into a folder of this process (removed at exit), and llama.cpp's logits for a GGUF
// file as the oracle.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ploven::local::tensorkit_llm::testing {

/// A folder holding hf/ (config.json, model.safetensors) and model.gguf; written once per process and
/// (arch, dtype).
std::filesystem::path write_model(const std::string& arch, const std::string& dtype);
/// A model folder with peft/ and lora.gguf beside it.
std::filesystem::path write_lora(const std::string& arch);
/// A fresh empty folder of this process.
std::filesystem::path scratch_dir();

/// llama.cpp's logits at every position of `tokens` decoded as one batch (F32 cache), with an optional
/// GGUF LoRA adapter at `scale`.
std::vector<std::vector<float>> llama_cpp_logits(const std::filesystem::path& gguf, const std::vector<std::uint32_t>& tokens,
                                                 const std::optional<std::filesystem::path>& lora = std::nullopt,
                                                 float scale = 1.0F);

/// The largest difference between `ours` and `want`, relative to the largest magnitude in `want`.
double relative_difference(const std::vector<float>& ours, const std::vector<float>& want);

}  // namespace ploven::local::tensorkit_llm::testing
