/*
 * Counts the tokens of chat transcripts, exactly through a shared Encoding or roughly from byte
 * lengths. The constructor resolves the model name to an encoding and a window size, and
 * count_message_tokens then feeds the parts of each message to that encoding. remaining_tokens
 * subtracts the result from the window. Sums stop at a ceiling instead of wrapping: the int32
 * maximum for exact counts, the uint64 maximum for estimates.
 */
#include "llm/tokens/counter.h"

#include <limits>

#include "llm/tokens/models.h"
#include "platform/error/error.h"
#include "platform/codec/json.h"
#include "platform/codec/text.h"

namespace ploven::llm::tokens {

namespace {

constexpr std::int32_t kReplyPriming = 3;

// Clamping count first keeps the 64-bit sum from overflowing; the second clamp makes it fit the
// result. 2147483000 plus 1000 gives 2147483647.
std::int32_t saturating_add(std::int32_t total, std::uint64_t count) {
  const std::int64_t sum = static_cast<std::int64_t>(total) +
                           static_cast<std::int64_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::int32_t>::max()));
  return static_cast<std::int32_t>(std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

TiktokenCounter::TiktokenCounter(std::string_view model)
    : encoding_(nullptr),
      context_size_(context_window(model)),
      tokens_per_message_(model.starts_with("gpt-3.5") ? 4 : 3) {
  const auto name = encoding_for_model(model);
  if (name) encoding_ = Encoding::find(*name);
  // Reached with null both when the model maps to no encoding name and when find knows no encoding
  // by that name. Throwing here lets count_tokens and encoding_name dereference the pointer
  // unchecked.
  if (encoding_ == nullptr) {
    const std::string text = codec::caller_text(model);
    throw ServiceError::unsupported("Unknown model for token counting: " + text + ": No tokenizer found for model " +
                                   text);
  }
}

std::uint64_t TiktokenCounter::count_message_tokens(std::span<const ChatMessage> messages) const {
  if (messages.empty()) return kReplyPriming;
  std::int32_t total = 0;
  for (const ChatMessage& message : messages) {
    total = saturating_add(total, static_cast<std::uint64_t>(tokens_per_message_));
    total = saturating_add(total, count_tokens(role_name(message.role)));
    if (const auto text = message.text()) total = saturating_add(total, count_tokens(*text));
    if (message.tool_call_id) total = saturating_add(total, count_tokens(*message.tool_call_id));
    for (const ToolCall& call : message.tool_calls) {
      total = saturating_add(total, count_tokens(call.name));
      total = saturating_add(total, count_tokens(codec::to_json_string(call.arguments)));
    }
  }
  total = saturating_add(total, kReplyPriming);
  return total > 0 ? static_cast<std::uint64_t>(total) : 0;
}

std::uint64_t TiktokenCounter::remaining_tokens(std::span<const ChatMessage> messages) const {
  const std::uint64_t used = count_message_tokens(messages);
  // The comparison comes first because the unsigned subtraction would wrap: 8200 used of 8192
  // gives 0.
  return used >= context_size_ ? 0 : context_size_ - used;
}

std::uint64_t estimate_message_tokens(std::span<const ChatMessage> messages, double chars_per_token) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Tests against kMax - b because a + b itself could wrap before it was compared.
  auto add = [](std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; };
  std::uint64_t total = 3;
  for (const ChatMessage& message : messages) {
    const auto text = message.text();
    // A message without text still costs its 4, so two such messages give 3 + 4 + 4 = 11.
    total = add(total, add(4, text ? estimate_tokens(text->size(), chars_per_token) : 0));
  }
  return total;
}

}  // namespace ploven::llm::tokens
