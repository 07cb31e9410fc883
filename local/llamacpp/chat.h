#pragma once
// The values of the llama.cpp backend's inference: text-only chat messages, the sampling settings of
// one request, the result of a completion and the chunks of a stream. Plain values.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "local/llamacpp/error.h"
#include "platform/codec/text.h"

namespace ploven::llamacpp {

enum class ChatRole : std::uint8_t { System, User, Assistant, Tool };

inline constexpr std::array<std::string_view, 4> kRoleNames = {"system", "user", "assistant", "tool"};

/// "system", "user", "assistant", "tool": the role's name in prompts.
inline std::string_view role_name(ChatRole role) { return kRoleNames[static_cast<std::size_t>(role)]; }

struct ChatMessageInput {
  ChatRole role = ChatRole::User;
  std::string text;
  friend bool operator==(const ChatMessageInput&, const ChatMessageInput&) = default;
};

/// What a request asks of the sampler and the length; unset settings keep the backend's defaults
/// (temperature 0.8, top-p 0.95, generation up to end-of-generation or the full context).
struct Sampling {
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
};

struct InferenceUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  /// The token loop alone: from just before the first sampling to the end of the loop.
  float total_time_sec = 0;
  friend bool operator==(const InferenceUsage&, const InferenceUsage&) = default;
};

struct InferenceResult {
  /// Everything generated; absent when nothing was.
  std::optional<std::string> content;
  /// "stop" (end-of-generation token) or "length" (token budget or context used up).
  std::string finish_reason;
  std::string model;
  InferenceUsage usage;
};

/// One piece of a stream: the text of one generated token (possibly empty while a character is split
/// over tokens), or, last, the finish reason alone.
struct InferenceChunk {
  std::optional<std::string> delta;
  std::optional<std::string> finish_reason;
  friend bool operator==(const InferenceChunk&, const InferenceChunk&) = default;
};

/// An item of a stream: a chunk, or the failure that ends it.
using StreamItem = std::variant<InferenceChunk, LlamaCppError>;

using codec::Utf8Decoder;

/// The ChatML prompt: per message "<|im_start|>", role, "\n", text, "<|im_end|>\n"; then
/// "<|im_start|>assistant\n". As parts: (is user text, text), so that user text stays data.
std::vector<std::pair<bool, std::string>> chatml_prompt(const std::vector<ChatMessageInput>& messages);

}  // namespace ploven::llamacpp
