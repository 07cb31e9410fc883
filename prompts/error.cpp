/*
 * Turns the details of a failure into a PromptError that pairs a kind with its finished message.
 * The class's constructor is private, so other code goes through these factories. Names and
 * versions pass through codec::quoted_value, while the descriptions given to the other factories
 * follow their prefix unchanged.
 */
#include "prompts/error.h"

#include "platform/codec/text.h"

namespace ploven::prompts {

PromptError PromptError::missing_variable(const std::string& template_name, const std::string& variable) {
  // The variable comes first in the text though it is the second parameter: ("greet", "x") gives
  // "missing variable 'x' in template 'greet'".
  return {PromptErrorKind::MissingVariable, "missing variable " + codec::quoted_value(variable) + " in template " + codec::quoted_value(template_name)};
}
PromptError PromptError::not_found(const std::string& name) {
  return {PromptErrorKind::NotFound, "prompt " + codec::quoted_value(name) + " not found"};
}
PromptError PromptError::version_not_found(const std::string& name, const std::string& version) {
  return {PromptErrorKind::VersionNotFound, "prompt " + codec::quoted_value(name) + " version " + codec::quoted_value(version) + " not found"};
}
PromptError PromptError::io(const std::string& description) { return {PromptErrorKind::Io, "IO error: " + description}; }
PromptError PromptError::yaml(const std::string& message) {
  return {PromptErrorKind::Yaml, "YAML parse error: " + message};
}
PromptError PromptError::json(const std::string& message) {
  return {PromptErrorKind::Json, "JSON parse error: " + message};
}
PromptError PromptError::validation(const std::string& message) {
  return {PromptErrorKind::Validation, "validation error: " + message};
}

}  // namespace ploven::prompts
