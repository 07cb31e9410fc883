/*
 * Finds placeholders with a regular expression, caches their names in the template, and renders by
 * replacing one cached name after another. Rendering does not search for placeholders again, so
 * after `text` is changed refresh_variables() has to run before render_text(). The role functions
 * map between the enum, its text form and the chat role.
 */
#include "prompts/template.h"

#include <algorithm>

#include "platform/regex/regex.h"
#include "prompts/error.h"

namespace ploven::prompts {

namespace {

// {{name}}, where \w is the Unicode word character of Unicode Technical Standard #18.
constexpr std::string_view kPlaceholder = R"(\{\{([\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}]+)\}\})";

const regex::Regex& placeholder_regex() {
  static const regex::Regex regex(kPlaceholder);
  return regex;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  // The search resumes after the replaced match in the old text, so a value that contains `from`
  // is not expanded again and the loop ends.
  for (std::size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size()) {
    out.append(text, at, found - at);
    out += to;
  }
  // `from` is not empty here, so `at` is still 0 only when nothing matched, and the text can stay
  // as it is.
  if (at == 0) return;
  out.append(text, at);
  text = std::move(out);
}

}  // namespace

std::string_view role_text(TemplateRole role) noexcept {
  switch (role) {
    case TemplateRole::System: return "system";
    case TemplateRole::User: return "user";
    case TemplateRole::Assistant: return "assistant";
  }
  return "user";
}

llm::Role chat_role(TemplateRole role) noexcept {
  switch (role) {
    case TemplateRole::System: return llm::Role::System;
    case TemplateRole::Assistant: return llm::Role::Assistant;
    case TemplateRole::User: break;
  }
  return llm::Role::User;
}

std::optional<TemplateRole> parse_role(std::string_view text) noexcept {
  if (text == "system") return TemplateRole::System;
  if (text == "user") return TemplateRole::User;
  if (text == "assistant") return TemplateRole::Assistant;
  return std::nullopt;
}

std::vector<std::string> extract_variables(std::string_view text) {
  std::vector<std::string> names;
  std::size_t from = 0;
  while (from <= text.size()) {
    const auto match = placeholder_regex().search(text, from);
    if (!match) break;
    names.emplace_back(text.substr(match->group_begin, match->group_end - match->group_begin));
    // A match takes at least five bytes, as in "{{a}}", so the search always moves forward.
    from = match->end;
  }
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned: UTF-8 byte order
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

PromptTemplate::PromptTemplate(std::string text_in, TemplateRole role_in, std::optional<std::string> name_in,
                               std::optional<std::string> description_in, std::optional<std::string> version_in)
    : name(name_in ? std::move(*name_in) : "unnamed"),
      version(version_in ? std::move(*version_in) : "1.0"),
      role(role_in),
      text(std::move(text_in)),
      description(std::move(description_in)) {
  // Runs in the body because it reads the member `text`, which the initialisers have just set.
  refresh_variables();
}

// Works on a copy, name by name, so a value may bring in a placeholder that a later pass replaces:
// "{{a}} {{b}}" with a = "{{b}}" and b = "B" becomes "{{b}} {{b}}", then "B B".
std::string PromptTemplate::render_text(const Variables& values) const {
  std::string out = text;
  for (const std::string& variable : variables) {
    const auto value = values.find(variable);
    if (value == values.end()) throw PromptError::missing_variable(name, variable);
    replace_all(out, "{{" + variable + "}}", value->second);
  }
  return out;
}

}  // namespace ploven::prompts

namespace ploven::prompts {

llm::ChatMessage PromptTemplate::render(const Variables& values) const {
  return llm::ChatMessage::text(chat_role(role), render_text(values));
}

}  // namespace ploven::prompts
