#pragma once
// The values of local chat inference that the engines share: the role of a message and its name in
// prompts, the message, the tool call, the token usage and the chunk of a stream. Plain values.
//
// The message, usage and chunk take the engine as a tag, so that each engine has a type of its own
// (each maps to that engine's Python class) over one definition.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ploven::local::chat {

enum class ChatRole : std::uint8_t { System, User, Assistant, Tool };

inline constexpr std::array<std::string_view, 4> kRoleNames = {"system", "user", "assistant", "tool"};

/// "system", "user", "assistant", "tool": the role's name in prompts.
inline std::string_view role_name(ChatRole role) { return kRoleNames[static_cast<std::size_t>(role)]; }

/// A text-only chat message.
template <class Engine>
struct Message {
  ChatRole role = ChatRole::User;
  std::string text;
  friend bool operator==(const Message&, const Message&) = default;
};

template <class Engine>
struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  /// The token loop alone: from just before the first sampling to the end of the loop.
  float total_time_sec = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

/// A tool call of the model.
struct ToolCall {
  std::string id;
  std::string name;
  /// A JSON text, stored as given.
  std::string arguments;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

/// One piece of a stream: generated text (possibly empty while a character is split over tokens),
/// reasoning text, the tool calls completed with it, or, last, the finish reason alone. An engine that
/// has no reasoning or tool calls leaves those empty.
template <class Engine>
struct Chunk {
  std::optional<std::string> delta;
  std::optional<std::string> reasoning_delta;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> finish_reason;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

}  // namespace ploven::local::chat
