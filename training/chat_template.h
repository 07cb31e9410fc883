#pragma once
// Chat templates of training datasets: a Jinja template (as a model's tokenizer configuration holds it)
// compiled once and rendered with `messages` (a list of {role, content}), `add_generation_prompt`, and
// the tokenizer's `bos_token` and `eos_token` where it has them, as the model's own rendering of its
// prompts has them. Rendering goes through llama.cpp's template engine, which reads no file and
// no environment; a build without llama.cpp refuses to compile templates.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace ploven::training {

/// One message of a training conversation: a free-text role and its content.
struct ChatTurn {
  std::string role;
  std::string content;
};

/// The texts of the tokenizer's begin and end of sequence tokens; a template sees an unset one as undefined.
struct ChatSpecialTokens {
  std::optional<std::string> bos_token;
  std::optional<std::string> eos_token;
};

/// A failure of the template engine; `what()` is its message.
class TemplateError : public ploven::Error {
 public:
  using ploven::Error::Error;
};

class ChatTemplate {
 public:
  /// Compiles `source`, to be rendered with `tokens`; throws TemplateError with the engine's message.
  static std::shared_ptr<const ChatTemplate> compile(std::string_view source, ChatSpecialTokens tokens = {});

  ~ChatTemplate();
  ChatTemplate(const ChatTemplate&) = delete;
  ChatTemplate& operator=(const ChatTemplate&) = delete;

  /// The template rendered for these messages; throws TemplateError. Safe from several threads.
  std::string render(const std::vector<ChatTurn>& messages, bool add_generation_prompt) const;

  struct Program;

 private:
  ChatTemplate(std::unique_ptr<Program> program, ChatSpecialTokens tokens);
  std::unique_ptr<Program> program_;
  ChatSpecialTokens tokens_;
};

}  // namespace ploven::training
