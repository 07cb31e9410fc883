#pragma once
// TensorkitLlmError: every failure of the tensor-engine language model, a kind and its fixed display
// text; and AdapterRegistration, one LoRA adapter registered with a provider.

#include <cstdint>
#include <string>

#include "platform/core/error.h"

namespace ploven::local::tensorkit_llm {

/// `what()`: "tensorkit LLM invalid options: {}", "tensorkit LLM model load failed: {}", "tensorkit LLM
/// inference failed: {}", "tensorkit LLM unsupported: {}", or the fixed engine-unavailable text. A plain
/// value.
class TensorkitLlmError : public Error {
 public:
  enum class Kind : std::uint8_t { InvalidOptions, ModelLoad, Inference, Unsupported, EngineUnavailable };

  static TensorkitLlmError invalid_options(std::string detail) { return {Kind::InvalidOptions, std::move(detail)}; }
  static TensorkitLlmError model_load(std::string detail) { return {Kind::ModelLoad, std::move(detail)}; }
  static TensorkitLlmError inference(std::string detail) { return {Kind::Inference, std::move(detail)}; }
  static TensorkitLlmError unsupported(std::string detail) { return {Kind::Unsupported, std::move(detail)}; }
  static TensorkitLlmError engine_unavailable() { return {Kind::EngineUnavailable, {}}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  TensorkitLlmError(Kind kind, std::string detail);
  Kind kind_;
  std::string detail_;
};

/// One registered adapter: its registry key, its PEFT directory and the user's scale. A plain value.
struct AdapterRegistration {
  std::string name;
  std::string path;
  float scale = 1.0F;
};

}  // namespace ploven::local::tensorkit_llm
