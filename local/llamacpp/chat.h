#pragma once
// The values of the llama.cpp backend's inference: text-only chat messages, the sampling settings of
// one request, the result of a completion and the chunks of a stream. Plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "local/chat/values.h"
#include "local/llamacpp/error.h"
#include "platform/codec/text.h"

namespace ploven::local::llamacpp {

/// The tag of this backend's chat values.
struct LlamaCppChat;

using local::chat::ChatRole;
using local::chat::kRoleNames;
using local::chat::role_name;

/// A text-only chat message.
using ChatMessageInput = local::chat::Message<LlamaCppChat>;

/// What a request asks of the sampler and the length; unset settings keep the backend's defaults
/// (temperature 0.8, top-p 0.95, generation up to end-of-generation or the full context).
struct Sampling {
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
};

using InferenceUsage = local::chat::Usage<LlamaCppChat>;

struct InferenceResult {
  /// Everything generated; absent when nothing was.
  std::optional<std::string> content;
  /// "stop" (end-of-generation token) or "length" (token budget or context used up).
  std::string finish_reason;
  std::string model;
  InferenceUsage usage;
};

/// One piece of a stream: the text of one generated token (possibly empty while a character is split
/// over tokens), or, last, the finish reason alone. No reasoning text or tool calls here.
using InferenceChunk = local::chat::Chunk<LlamaCppChat>;

/// An item of a stream: a chunk, or the failure that ends it.
using StreamItem = std::variant<InferenceChunk, LlamaCppError>;

using codec::Utf8Decoder;

/// The ChatML prompt: per message "<|im_start|>", role, "\n", text, "<|im_end|>\n"; then
/// "<|im_start|>assistant\n". As parts: (is user text, text), so that user text stays data.
std::vector<std::pair<bool, std::string>> chatml_prompt(const std::vector<ChatMessageInput>& messages);

}  // namespace ploven::local::llamacpp
