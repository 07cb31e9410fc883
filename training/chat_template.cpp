/*
 * Parses a Jinja template once into a program and runs that program for each conversation, passing
 * engine failures on as TemplateError. `compile` creates the instance, as the constructor is
 * private, and hands it out shared and const. `render` builds a new context per call, so
 * concurrent calls share just the program and the tokens, one at a time under the program's mutex.
 */
#include "training/chat_template.h"

#include <mutex>

#include "jinja/lexer.h"
#include "jinja/parser.h"
#include "jinja/runtime.h"
#include "jinja/value.h"

namespace ploven::training {

struct ChatTemplate::Program {
  jinja::program program;
  // The engine's values are reference-counted without atomics: one render at a time.
  std::mutex mutex;
};

ChatTemplate::ChatTemplate(std::unique_ptr<Program> program, ChatSpecialTokens tokens)
    : program_(std::move(program)), tokens_(std::move(tokens)) {}
ChatTemplate::~ChatTemplate() = default;

std::shared_ptr<const ChatTemplate> ChatTemplate::compile(std::string_view source, ChatSpecialTokens tokens) {
  try {
    jinja::lexer lexer;
    auto program = std::make_unique<Program>();
    program->program = jinja::parse_from_tokens(lexer.tokenize(std::string(source)));
    // make_shared cannot reach the private constructor, hence the plain `new`.
    return std::shared_ptr<const ChatTemplate>(new ChatTemplate(std::move(program), std::move(tokens)));
  } catch (const std::exception& error) {
    throw TemplateError(error.what());
  }
}

std::string ChatTemplate::render(const std::vector<ChatTurn>& messages, bool add_generation_prompt) const {
  // Declared first and so released last: the engine values built below are gone before another
  // render starts.
  std::lock_guard lock(program_->mutex);
  try {
    jinja::context context;
    auto list = jinja::mk_val<jinja::value_array>();
    for (const ChatTurn& turn : messages) {
      auto entry = jinja::mk_val<jinja::value_object>();
      entry->insert("role", jinja::mk_val<jinja::value_string>(turn.role));
      entry->insert("content", jinja::mk_val<jinja::value_string>(turn.content));
      list->push_back(entry);
    }
    context.set_val("messages", list);
    context.set_val("add_generation_prompt", jinja::mk_val<jinja::value_bool>(add_generation_prompt));
    // Left out of the context when unset, so a template that tests `bos_token is defined` can tell
    // this from an empty text.
    if (tokens_.bos_token) context.set_val("bos_token", jinja::mk_val<jinja::value_string>(*tokens_.bos_token));
    if (tokens_.eos_token) context.set_val("eos_token", jinja::mk_val<jinja::value_string>(*tokens_.eos_token));
    jinja::runtime runtime(context);
    const jinja::value results = runtime.execute(program_->program);
    const jinja::value_string text = jinja::runtime::gather_string_parts(results);
    std::string out;
    for (const jinja::string_part& part : text->val_str.parts) out += part.val;
    return out;
  } catch (const TemplateError&) {
    throw;
  } catch (const std::exception& error) {
    throw TemplateError(error.what());
  }
}

}  // namespace ploven::training
