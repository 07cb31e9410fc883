#pragma once
// The JSON form of a chat message (message.h): the role by its lowercase name, the message a record
// with keys in declared order, absent members left out and tool calls only when there are some.
// Included only where messages are read or written.

#include "llm/types/message.h"
#include "llm/types/tool_codec.h"
#include "platform/codec/record.h"
#include "platform/codec/record_write.h"

namespace ploven::llm {

template <class Source>
void read_into(Source& in, Role& out) {
  out = static_cast<Role>(codec::read_unit_variant(in, kRoleNames));
}
template <class Writer>
void write_into(Writer& out, Role role) {
  out.value(role_name(role));
}

inline const auto& record_spec(std::type_identity<ChatMessage>) {
  using codec::Presence;
  static const auto spec = codec::record<ChatMessage>(
      "struct ChatMessage", codec::field("role", &ChatMessage::role), codec::field("content", &ChatMessage::content),
      codec::field("tool_call_id", &ChatMessage::tool_call_id, Presence::Defaulted),
      codec::field("name", &ChatMessage::name, Presence::Defaulted),
      codec::field("tool_calls", &ChatMessage::tool_calls, Presence::Defaulted).written(codec::WriteRule::OmitEmpty),
      codec::field("tool_result", &ChatMessage::tool_result, Presence::Defaulted));
  return spec;
}

}  // namespace ploven::llm
