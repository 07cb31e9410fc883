#pragma once
// LlamaCppError: every failure of the llama.cpp backend, a kind and its fixed display text.

#include <cstdint>
#include <string>

#include "platform/core/error.h"

namespace ploven::local::llamacpp {

/// A llama.cpp backend failure. `what()` is the display text: "llama.cpp invalid options: {}",
/// "llama.cpp model load failed: {}", "llama.cpp inference failed: {}", "llama.cpp adapter mount
/// failed: {}", or the fixed text of a build without the engine. A plain value.
class LlamaCppError : public Error {
 public:
  enum class Kind : std::uint8_t { InvalidOptions, ModelLoad, Inference, EngineUnavailable, AdapterMount };

  static LlamaCppError invalid_options(std::string detail) { return {Kind::InvalidOptions, std::move(detail)}; }
  static LlamaCppError model_load(std::string detail) { return {Kind::ModelLoad, std::move(detail)}; }
  static LlamaCppError inference(std::string detail) { return {Kind::Inference, std::move(detail)}; }
  static LlamaCppError engine_unavailable() { return {Kind::EngineUnavailable, {}}; }
  static LlamaCppError adapter_mount(std::string detail) { return {Kind::AdapterMount, std::move(detail)}; }

  Kind kind() const noexcept { return kind_; }
  /// The text after the prefix (empty for EngineUnavailable).
  const std::string& detail() const noexcept { return detail_; }

 private:
  LlamaCppError(Kind kind, std::string detail);
  Kind kind_;
  std::string detail_;
};

}  // namespace ploven::local::llamacpp
