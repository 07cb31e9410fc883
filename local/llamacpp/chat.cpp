/*
 * Flattens a conversation, in order, into flagged prompt pieces that end in an assistant turn left
 * open for the model to continue.
 */
#include "local/llamacpp/chat.h"

#include "platform/codec/text.h"

namespace ploven::local::llamacpp {

std::vector<std::pair<bool, std::string>> chatml_prompt(const std::vector<ChatMessageInput>& messages) {
  std::vector<std::pair<bool, std::string>> parts;
  for (const ChatMessageInput& message : messages) {
    parts.emplace_back(false, "<|im_start|>" + std::string(role_name(message.role)) + "\n");
    // Empty text adds no part: such a message gives two parts, any other three.
    if (!message.text.empty()) parts.emplace_back(true, message.text);
    parts.emplace_back(false, "<|im_end|>\n");
  }
  parts.emplace_back(false, "<|im_start|>assistant\n");
  return parts;
}

}  // namespace ploven::local::llamacpp
