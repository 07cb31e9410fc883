#pragma once
// The prompts component's one error type: a kind and its fixed display text. Value type.

#include <string>

#include "platform/core/error.h"

namespace ploven::prompts {

enum class PromptErrorKind { MissingVariable, NotFound, VersionNotFound, Io, Yaml, Json, Validation };

/// A failure of rendering, the registry or the prompt files; `what()` is the display text.
class PromptError : public Error {
 public:
  /// "missing variable '{variable}' in template '{template_name}'"
  static PromptError missing_variable(const std::string& template_name, const std::string& variable);
  /// "prompt '{name}' not found"
  static PromptError not_found(const std::string& name);
  /// "prompt '{name}' version '{version}' not found"
  static PromptError version_not_found(const std::string& name, const std::string& version);
  /// "IO error: {description}"
  static PromptError io(const std::string& description);
  /// "YAML parse error: {message}"
  static PromptError yaml(const std::string& message);
  /// "JSON parse error: {message}"
  static PromptError json(const std::string& message);
  /// "validation error: {message}"
  static PromptError validation(const std::string& message);

  PromptErrorKind kind() const noexcept { return kind_; }

 private:
  PromptError(PromptErrorKind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
  PromptErrorKind kind_;
};

}  // namespace ploven::prompts
