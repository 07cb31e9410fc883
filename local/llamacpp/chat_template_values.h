#pragma once
// What a chat template render hands to the engine and takes back from it: the variables a chat
// template reads, and the rendered text as parts marked by whether they are the user's.

#include <string>
#include <vector>

#include "jinja/runtime.h"
#include "jinja/value.h"
#include "local/llamacpp/chat_template.h"

namespace ploven::local::llamacpp {

/// Sets `messages` (role and content of each), `bos_token`, `eos_token` and `add_generation_prompt`
/// (true) in `context`.
inline void set_chat_values(jinja::context& context, const std::vector<ChatMessageInput>& messages,
                            const std::string& bos_token, const std::string& eos_token) {
  auto list = jinja::mk_val<jinja::value_array>();
  for (const ChatMessageInput& message : messages) {
    auto entry = jinja::mk_val<jinja::value_object>();
    entry->insert("role", jinja::mk_val<jinja::value_string>(std::string(role_name(message.role))));
    // Only the message text is the user's: marked, it is never parsed for special tokens.
    entry->insert("content", jinja::mk_val<jinja::value_string>(jinja::string(message.text, true)));
    list->push_back(entry);
  }
  context.set_val("messages", list);
  context.set_val("bos_token", jinja::mk_val<jinja::value_string>(bos_token));
  context.set_val("eos_token", jinja::mk_val<jinja::value_string>(eos_token));
  context.set_val("add_generation_prompt", jinja::mk_val<jinja::value_bool>(true));
}

/// The rendered text's non-empty parts, each marked by whether it is the user's.
inline PromptParts prompt_parts(const jinja::value& results) {
  PromptParts parts;
  const jinja::value_string text = jinja::runtime::gather_string_parts(results);
  for (const jinja::string_part& part : text->val_str.parts) {
    if (!part.val.empty()) parts.emplace_back(part.is_input, part.val);
  }
  return parts;
}

}  // namespace ploven::local::llamacpp
