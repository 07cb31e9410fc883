#include "local/llamacpp/chat.h"

#include "platform/codec/text.h"

namespace ploven::llamacpp {

std::string Utf8Decoder::push(std::string_view piece) {
  pending_.append(piece);
  std::string out;
  std::string_view rest = pending_;
  while (!rest.empty()) {
    const std::optional<codec::Utf8Fault> fault = codec::find_utf8_fault(rest);
    if (!fault) {
      out.append(rest);
      rest = {};
      break;
    }
    out.append(rest.substr(0, fault->valid_up_to));
    if (fault->error_length == 0) {  // a character that a later piece may complete
      rest.remove_prefix(fault->valid_up_to);
      break;
    }
    out.append("\xEF\xBF\xBD");
    rest.remove_prefix(fault->valid_up_to + fault->error_length);
  }
  pending_ = std::string(rest);
  return out;
}

std::string Utf8Decoder::finish() {
  std::string out = pending_.empty() ? std::string() : codec::utf8_lossy(pending_);
  pending_.clear();
  return out;
}

std::vector<std::pair<bool, std::string>> chatml_prompt(const std::vector<ChatMessageInput>& messages) {
  std::vector<std::pair<bool, std::string>> parts;
  for (const ChatMessageInput& message : messages) {
    parts.emplace_back(false, "<|im_start|>" + std::string(role_name(message.role)) + "\n");
    if (!message.text.empty()) parts.emplace_back(true, message.text);
    parts.emplace_back(false, "<|im_end|>\n");
  }
  parts.emplace_back(false, "<|im_start|>assistant\n");
  return parts;
}

}  // namespace ploven::llamacpp
