#pragma once
// The values an omniengine inference would produce: tool calls, stream chunks, results and usage.
// Plain values; the engine that would fill them is not part of this system.

#include <cstdint>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "local/chat/values.h"

namespace ploven::local::omniengine {

/// The tag of this engine's chat values.
struct OmniengineChat;

using InferenceToolCall = local::chat::ToolCall;
/// A chunk of a stream: text, reasoning text, the tool calls completed with it, or the finish reason.
using InferenceChunk = local::chat::Chunk<OmniengineChat>;
using InferenceUsage = local::chat::Usage<OmniengineChat>;

struct InferenceResult {
  std::string finish_reason;
  std::string model;
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::vector<InferenceToolCall> tool_calls;
  InferenceUsage usage;
};

}  // namespace ploven::local::omniengine

namespace ploven::local::omniengine {

/// Where an image comes from: its encoded bytes (not inspected), or a local path held as the operating
/// system's byte string (not read).
struct InferenceImageSource {
  struct Path {
    std::string bytes;
  };
  std::variant<std::vector<std::uint8_t>, Path> value;
};

struct InferenceImage {
  InferenceImageSource source;
};

/// A message of the engine's chat: role (system, user, assistant, tool), text, images.
struct ChatMessageInput {
  local::chat::ChatRole role = local::chat::ChatRole::User;
  std::string text;
  std::vector<InferenceImage> images;
};

}  // namespace ploven::local::omniengine
