#pragma once
// ChatMessage: one turn of a conversation (who speaks, what is said, and the tool traffic of the turn),
// and the canonical text of a message list. Its JSON form is in message_codec.h.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/types/tool.h"

namespace ploven::llm {

/// Who speaks, written as its lowercase name.
enum class Role : std::uint8_t { System, User, Assistant, Tool };

inline constexpr std::array<std::string_view, 4> kRoleNames = {"system", "user", "assistant", "tool"};

inline std::string_view role_name(Role role) { return kRoleNames[static_cast<std::size_t>(role)]; }
/// The role a name names exactly, or nullopt.
std::optional<Role> role_from_name(std::string_view name);

/// What a provider shows the model for a tool message: the data (a copy) and the override, if any.
struct ToolResultView {
  codec::Json data;
  const LlmPayload* llm_override = nullptr;
};

/// One message of a conversation. A plain value, built like an aggregate ({role, content, ...} in field
/// order, trailing fields optional); its copy, move and destruction are compiled once, in message.cpp.
struct ChatMessage {
  Role role = Role::User;
  MessageContent content;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
  std::vector<ToolCall> tool_calls;
  std::optional<ToolOutput> tool_result;

  ChatMessage() = default;
  ChatMessage(Role role, MessageContent content, std::optional<std::string> tool_call_id = {},
              std::optional<std::string> name = {}, std::vector<ToolCall> tool_calls = {},
              std::optional<ToolOutput> tool_result = {});
  ChatMessage(const ChatMessage& other);
  ChatMessage(ChatMessage&& other) noexcept;
  ChatMessage& operator=(const ChatMessage& other);
  ChatMessage& operator=(ChatMessage&& other) noexcept;
  ~ChatMessage();

  static ChatMessage text(Role role, std::string text) { return {role, {std::move(text)}, {}, {}, {}, {}}; }

  /// The message's plain text (MessageContent::text_content).
  std::optional<std::string> text() const { return content.text_content(); }
  /// Nothing unless the role is tool; then the tool result's data and override, or for a tool message
  /// without one, its text as a JSON string ("" when it has no text) and no override. The override
  /// points into this message.
  std::optional<ToolResultView> tool_result_value() const;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

/// The compact JSON text of a message list: the canonical form that telemetry records and the response
/// cache hashes. Throws codec::JsonError "path contains invalid UTF-8 characters" for a file source
/// whose path is not UTF-8.
std::string messages_to_json(std::span<const ChatMessage> messages);

}  // namespace ploven::llm
