#pragma once
// The versioned prompt registry: templates by name, each name's versions sorted by their UTF-8 bytes, the
// last being the latest. A plain value with no lock of its own: one thread at a time changes it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "prompts/template.h"

namespace ploven::prompts {

class PromptRegistry {
 public:
  /// Inserts `prompt` under its own name, replacing a stored template of the same version.
  void insert(PromptTemplate prompt);
  /// The latest version of `name`, or nullptr.
  const PromptTemplate* latest(std::string_view name) const;
  /// The latest version of `name`; throws PromptError (NotFound) for an unknown name.
  const PromptTemplate& latest_or_throw(std::string_view name) const;
  /// Renders the latest version of `name`. Throws PromptError (NotFound, MissingVariable).
  llm::ChatMessage render(std::string_view name, const Variables& values) const {
    return latest_or_throw(name).render(values);
  }
  /// Every name once, sorted by bytes.
  std::vector<std::string> names() const;
  /// The number of distinct names.
  std::size_t size() const noexcept { return templates_.size(); }

  /// A registry of one prompt file's templates, in file order. Throws PromptError.
  static PromptRegistry from_file(const std::filesystem::path& path);
  /// A registry of every prompt file (by extension) directly inside `directory`, in listing order; the
  /// first failure ends the load. Throws PromptError.
  static PromptRegistry from_dir(const std::filesystem::path& directory);
  /// Writes every template, sorted by name then version, to one prompt file. Throws PromptError.
  void to_file(const std::filesystem::path& path) const;

 private:
  std::unordered_map<std::string, std::vector<PromptTemplate>> templates_;
};

}  // namespace ploven::prompts
