#pragma once
// Prompt templates: a text with {{name}} placeholders, the chat role of the message it renders to, a name,
// a version label, an optional description and free metadata. Rendering is plain substitution. Value type;
// rendering only reads, so any number of threads may render one template at once.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "llm/types/message.h"

namespace ploven::prompts {

/// The role of the message a template renders to.
enum class TemplateRole { System, User, Assistant };

/// The chat role of the same name.
llm::Role chat_role(TemplateRole role) noexcept;
/// "system", "user" or "assistant".
std::string_view role_text(TemplateRole role) noexcept;
/// The role named by exactly one of those texts, or nullopt.
std::optional<TemplateRole> parse_role(std::string_view text) noexcept;

/// Variable values for rendering, by variable name.
using Variables = std::unordered_map<std::string, std::string>;

/// The names of the {{name}} placeholders of `text` (name: one or more Unicode word characters), sorted by
/// their UTF-8 bytes, without duplicates.
std::vector<std::string> extract_variables(std::string_view text);

/// One template. `variables` caches extract_variables(text); it is recomputed by the constructor and by
/// refresh_variables, never read from a file.
struct PromptTemplate {
  std::string name = "unnamed";
  std::string version = "1.0";
  TemplateRole role = TemplateRole::User;
  std::string text;
  std::optional<std::string> description;
  std::unordered_map<std::string, std::string> metadata;
  std::vector<std::string> variables;

  PromptTemplate() = default;
  /// A template of `text` and `role`; name "unnamed" and version "1.0" unless given; empty metadata.
  PromptTemplate(std::string text, TemplateRole role, std::optional<std::string> name = std::nullopt,
                 std::optional<std::string> description = std::nullopt,
                 std::optional<std::string> version = std::nullopt);

  void refresh_variables() { variables = extract_variables(text); }

  /// The text with each cached variable's placeholders replaced by its value, variable by variable in
  /// sorted order. Throws PromptError (MissingVariable, naming the smallest variable without a value).
  std::string render_text(const Variables& values) const;
  /// render_text as a plain-text message in the role of the same name.
  llm::ChatMessage render(const Variables& values) const;
};

}  // namespace ploven::prompts
