/*
 * Composes the exception text once, at construction, from the kind's fixed prefix and the detail,
 * and keeps kind and detail beside it for callers that need them apart.
 */
#include "local/llamacpp/error.h"

namespace ploven::local::llamacpp {

namespace {

std::string display(LlamaCppError::Kind kind, const std::string& detail) {
  switch (kind) {
    case LlamaCppError::Kind::InvalidOptions: return "llama.cpp invalid options: " + detail;
    case LlamaCppError::Kind::ModelLoad: return "llama.cpp model load failed: " + detail;
    case LlamaCppError::Kind::Inference: return "llama.cpp inference failed: " + detail;
    case LlamaCppError::Kind::EngineUnavailable:
      return "llama.cpp engine not available: compile with the `engine` feature";
    case LlamaCppError::Kind::AdapterMount: return "llama.cpp adapter mount failed: " + detail;
  }
  return detail;
}

}  // namespace

// The text is built from `detail` before `detail` is moved into its member, because base classes
// are initialised first.
LlamaCppError::LlamaCppError(Kind kind, std::string detail)
    : Error(display(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

}  // namespace ploven::local::llamacpp
