/*
 * Builds the message of a TensorkitLlmError once, at construction, from its kind and detail.
 */
#include "local/tensorkit_llm/error.h"

namespace ploven::local::tensorkit_llm {

namespace {

std::string display(TensorkitLlmError::Kind kind, const std::string& detail) {
  switch (kind) {
    case TensorkitLlmError::Kind::InvalidOptions: return "tensorkit LLM invalid options: " + detail;
    case TensorkitLlmError::Kind::ModelLoad: return "tensorkit LLM model load failed: " + detail;
    case TensorkitLlmError::Kind::Inference: return "tensorkit LLM inference failed: " + detail;
    case TensorkitLlmError::Kind::Unsupported: return "tensorkit LLM unsupported: " + detail;
    // The detail is ignored here: this text is fixed.
    case TensorkitLlmError::Kind::EngineUnavailable:
      return "tensorkit LLM engine not available: compile with the `engine` feature";
  }
  // Reached only by a value outside the enumerators.
  return detail;
}

}  // namespace

// The base is initialized before the members, so display reads `detail` before it is moved from.
TensorkitLlmError::TensorkitLlmError(Kind kind, std::string detail)
    : Error(display(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

}  // namespace ploven::local::tensorkit_llm
