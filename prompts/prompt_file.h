#pragma once
// Prompt files: a YAML or JSON document with a "prompts" list of template entries, chosen by the path's
// extension ("yaml", "yml", "json"). Readers bound what they build by the input's size (YAML aliases are
// refused); writers replace a file atomically. Pure functions over values; thread-safe.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prompts/template.h"

namespace ploven::prompts {

/// The document of a prompt file.
struct PromptFile {
  std::vector<PromptTemplate> prompts;

  /// Recomputes the cached variables of every template.
  void init();
};

enum class PromptFormat { Yaml, Json };

/// The extension of the path's final component: the text after its last ".", none when the component
/// has no ".", only a leading one, or is "..".
std::optional<std::string> path_extension(const std::filesystem::path& path);
/// YAML for "yaml" and "yml", JSON for "json" (exactly, case-sensitive), otherwise nullopt.
std::optional<PromptFormat> prompt_format(const std::filesystem::path& path);

/// Reads a prompt file: the whole file as UTF-8 (Io), the format by extension (Validation "unsupported
/// file extension: {path}"), then the document (Yaml or Json). Variables are recomputed. Throws PromptError.
PromptFile read_prompt_file(const std::filesystem::path& path);
/// Writes `file` in the format of the path's extension (Validation, nothing written, when unsupported),
/// through a temporary file in the same directory renamed over the path, so that a failed write leaves
/// any old file whole. Throws PromptError.
void write_prompt_file(const std::filesystem::path& path, const PromptFile& file);

/// The document parsers and writers. Parsers throw PromptError (Yaml or Json) with the reader's message.
PromptFile parse_prompt_yaml(std::string_view text);
PromptFile parse_prompt_json(std::string_view text);
std::string write_prompt_yaml(const PromptFile& file);
std::string write_prompt_json(const PromptFile& file);

}  // namespace ploven::prompts
