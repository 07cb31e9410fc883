#include "llm/types/message.h"
#include "llm/types/message_codec.h"

#include "platform/codec/record_write.h"

namespace ploven::llm {

std::optional<Role> role_from_name(std::string_view name) {
  const int index = codec::name_index(name, kRoleNames);
  if (index < 0) return std::nullopt;
  return static_cast<Role>(index);
}

std::optional<ToolResultView> ChatMessage::tool_result_value() const {
  if (role != Role::Tool) return std::nullopt;
  if (tool_result) {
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
