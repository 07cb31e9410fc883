/*
 * Gives a build without llama.cpp the same class to link against: `compile` throws TemplateError
 * before an instance exists, so callers need no conditional code.
 */
#include "training/chat_template.h"

namespace ploven::training {

// Empty, yet the unique_ptr's destructor needs a complete type here.
struct ChatTemplate::Program {};

ChatTemplate::ChatTemplate(std::unique_ptr<Program> program, ChatSpecialTokens tokens)
    : program_(std::move(program)), tokens_(std::move(tokens)) {}
ChatTemplate::~ChatTemplate() = default;

std::shared_ptr<const ChatTemplate> ChatTemplate::compile(std::string_view /*source*/, ChatSpecialTokens /*tokens*/) {
  throw TemplateError("this build has no template engine (llama.cpp was not built; run scripts/install-deps)");
}

std::string ChatTemplate::render(const std::vector<ChatTurn>& /*messages*/, bool /*add_generation_prompt*/) const {
  throw TemplateError("this build has no template engine");
}

}  // namespace ploven::training
