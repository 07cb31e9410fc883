#pragma once
// Token counters: the exact BPE counter for a model name, and the character-ratio estimate of a message
// list. A counter is immutable and may be shared between threads.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "llm/tokens/encoding.h"
#include "llm/types/message.h"

namespace ploven::llm::tokens {

/// Counts tokens exactly as the model's BPE encoding does. Cheap to build: the encoding's tables are
/// process-wide, built once and shared by every counter.
class TiktokenCounter {
 public:
  /// The counter for `model` (encoding by the published model table, context size by context_window,
  /// 4 tokens of overhead per message for names beginning "gpt-3.5", else 3). An unknown name throws
  /// ServiceError (unsupported) "Unknown model for token counting: {model}: No tokenizer found for model
  /// {model}".
  explicit TiktokenCounter(std::string_view model);

  /// Tokens of `text`, every special token of the encoding allowed (its text counts as one token).
  std::size_t count_tokens(std::string_view text) const { return encoding_->count(text); }

  /// Tokens of a transcript: per message the overhead, its role's name, its text, its tool call id, and per
  /// tool call the name and the arguments as compact JSON; 3 for the reply's priming; 3 for an empty list.
  /// The message's name and tool result are not counted.
  std::uint64_t count_message_tokens(std::span<const ChatMessage> messages) const;
  /// context_size minus count_message_tokens, or 0 when the messages fill the window.
  std::uint64_t remaining_tokens(std::span<const ChatMessage> messages) const;

  std::uint64_t context_size() const noexcept { return context_size_; }
  std::string_view encoding_name() const noexcept { return encoding_->name(); }

 private:
  const Encoding* encoding_;
  std::uint64_t context_size_;
  std::int32_t tokens_per_message_;
};

/// The estimate of a message list: 3, plus per message 4 and estimate_tokens of its text's UTF-8 bytes.
std::uint64_t estimate_message_tokens(std::span<const ChatMessage> messages, double chars_per_token) noexcept;

}  // namespace ploven::llm::tokens
