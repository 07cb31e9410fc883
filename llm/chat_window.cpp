/*
 * Keeps a conversation within a token budget by estimating the whole list again after each
 * removal.
 */
#include "llm/chat_window.h"

#include <algorithm>

#include "llm/tokens/counter.h"

namespace ploven::llm {

void ChatWindow::fit(ChatMessage message) {
  messages_.push_back(std::move(message));
  while (!messages_.empty() && token_count() > max_tokens_) {
    const auto oldest = std::find_if(messages_.begin(), messages_.end(),
                                     [](const ChatMessage& m) { return m.role != Role::System; });
    // Only system messages are left; without this return the loop would have nothing to erase.
    if (oldest == messages_.end()) return;
    messages_.erase(oldest);
  }
}

std::uint64_t ChatWindow::token_count() const noexcept {
  return tokens::estimate_message_tokens(messages_, chars_per_token_);
}

std::uint64_t ChatWindow::remaining_tokens() const noexcept {
  const std::uint64_t used = token_count();
  // Comparing first keeps the unsigned subtraction from wrapping round.
  return used >= max_tokens_ ? 0 : max_tokens_ - used;
}

}  // namespace ploven::llm
