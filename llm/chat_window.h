#pragma once
// A conversation memory with a token budget: messages are appended one at a time, and while the estimated
// size exceeds the budget the oldest message that is not a system message is dropped. A plain value; one
// thread at a time changes it.

#include <cstdint>
#include <vector>

#include "llm/types/message.h"

namespace ploven::llm {

class ChatWindow {
 public:
  static constexpr double kCharsPerToken = 3.5;

  explicit ChatWindow(std::uint64_t max_tokens) : max_tokens_(max_tokens) {}

  /// Appends `message`, then evicts the oldest non-system messages (the new one included) until the
  /// estimate fits; a window of system messages alone stays over budget.
  void fit(ChatMessage message);
  void clear() noexcept { messages_.clear(); }

  /// 3 plus, per message, 4 and its text's UTF-8 bytes divided by chars_per_token, rounded up.
  std::uint64_t token_count() const noexcept;
  /// max_tokens minus token_count, or 0 when the estimate is at or over the budget.
  std::uint64_t remaining_tokens() const noexcept;

  const std::vector<ChatMessage>& messages() const noexcept { return messages_; }
  std::uint64_t max_tokens() const noexcept { return max_tokens_; }
  double chars_per_token() const noexcept { return chars_per_token_; }

 private:
  std::vector<ChatMessage> messages_;
  std::uint64_t max_tokens_;
  double chars_per_token_ = kCharsPerToken;
};

}  // namespace ploven::llm
