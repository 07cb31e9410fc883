/*
 * Looks up roles by name, gives the view of a tool message that a model is shown, and writes a
 * message list as one JSON array. Each array element is written through the record spec in
 * message_codec.h, so changing that spec also changes the canonical text made here.
 */
#include "llm/types/message.h"
#include "llm/types/message_codec.h"

#include "platform/codec/record_write.h"

namespace ploven::llm {

std::optional<Role> role_from_name(std::string_view name) {
  const int index = codec::name_index(name, kRoleNames);
  if (index < 0) return std::nullopt;
  // The cast relies on kRoleNames listing the names in enumerator order: "user" is found at index
  // 1, which is Role::User.
  return static_cast<Role>(index);
}

ChatMessage::ChatMessage(Role role, MessageContent content, std::optional<std::string> tool_call_id,
                         std::optional<std::string> name, std::vector<ToolCall> tool_calls,
                         std::optional<ToolOutput> tool_result)
    : role(role),
      content(std::move(content)),
      tool_call_id(std::move(tool_call_id)),
      name(std::move(name)),
      tool_calls(std::move(tool_calls)),
      tool_result(std::move(tool_result)) {}
ChatMessage::ChatMessage(const ChatMessage& other) = default;
ChatMessage::ChatMessage(ChatMessage&& other) noexcept = default;
ChatMessage& ChatMessage::operator=(const ChatMessage& other) = default;
ChatMessage& ChatMessage::operator=(ChatMessage&& other) noexcept = default;
ChatMessage::~ChatMessage() = default;

std::optional<ToolResultView> ChatMessage::tool_result_value() const {
  if (role != Role::Tool) return std::nullopt;
  if (tool_result) {
    // The data is copied, but the override is a pointer into tool_result, so it dangles once this
    // message is destroyed or its tool_result is replaced.
    return ToolResultView{tool_result->data, tool_result->llm_override ? &*tool_result->llm_override : nullptr};
  }
  return ToolResultView{codec::Json(text().value_or(std::string())), nullptr};
}

std::string messages_to_json(std::span<const ChatMessage> messages) {
  codec::JsonWriter out;
  out.begin_array();
  for (const ChatMessage& message : messages) codec::write_into(out, message);
  out.end_array();
  return std::move(out).take();
}

}  // namespace ploven::llm
