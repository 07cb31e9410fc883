#pragma once
// Chat templates of training datasets: a Jinja template (as a model's tokenizer configuration holds it)
// compiled once and rendered with exactly two variables, `messages` (a list of {role, content}) and
// `add_generation_prompt`. Rendering goes through llama.cpp's template engine, which reads no file and
// no environment; a build without llama.cpp refuses to compile templates.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ploven::training {

/// One message of a training conversation: a free-text role and its content.
struct ChatTurn {
  std::string role;
  std::string content;
};

/// A failure of the template engine; `what()` is its message.
class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ChatTemplate {
 public:
  /// Compiles `source`; throws TemplateError with the engine's message.
  static std::shared_ptr<const ChatTemplate> compile(std::string_view source);

  ~ChatTemplate();
  ChatTemplate(const ChatTemplate&) = delete;
  ChatTemplate& operator=(const ChatTemplate&) = delete;

  /// The template rendered for these messages; throws TemplateError. Safe from several threads.
  std::string render(const std::vector<ChatTurn>& messages, bool add_generation_prompt) const;

  struct Program;

 private:
  explicit ChatTemplate(std::unique_ptr<Program> program);
  std::unique_ptr<Program> program_;
};

}  // namespace ploven::training
