#pragma once
// The values an omniengine inference would produce: tool calls, stream chunks, results and usage.
// Plain values; the engine that would fill them is not part of this system.

#include <cstdint>
#include <optional>
#include <variant>
#include <string>
#include <vector>

namespace ploven::omniengine {

struct InferenceToolCall {
  std::string id;
  std::string name;
  /// A JSON text, stored as given.
  std::string arguments;
};

struct InferenceChunk {
  std::optional<std::string> delta;
  std::optional<std::string> reasoning_delta;
  std::vector<InferenceToolCall> tool_calls;
  std::optional<std::string> finish_reason;
};

struct InferenceUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  float total_time_sec = 0;
};

struct InferenceResult {
  std::string finish_reason;
  std::string model;
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::vector<InferenceToolCall> tool_calls;
  InferenceUsage usage;
};

}  // namespace ploven::omniengine

namespace ploven::omniengine {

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
  std::uint8_t role = 1;
  std::string text;
  std::vector<InferenceImage> images;
};

}  // namespace ploven::omniengine
