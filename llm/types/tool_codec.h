/*
 * Describes the record forms of tool definitions, calls and outputs, and reads and writes the
 * payload override as a tagged union. The path runs from ToolOutput to its llm_override, then
 * through read_into or write_into to the spec of the alternative that the tag names. Adding an
 * alternative therefore means changing the variant, its Kind, the name list and the specs
 * together.
 */
#pragma once
// The JSON forms of the tool values (tool.h): definitions, calls and outputs as records, the payload
// override tagged by "kind". Included only where these values are read or written.

#include "llm/types/content_codec.h"
#include "llm/types/tool.h"
#include "platform/codec/record.h"
#include "platform/codec/record_write.h"
#include "platform/codec/tagged.h"

namespace ploven::llm {

inline const auto& record_spec(std::type_identity<ToolDefinition>) {
  static const auto spec = codec::record<ToolDefinition>(
      "struct ToolDefinition", codec::field("name", &ToolDefinition::name),
      codec::field("description", &ToolDefinition::description), codec::field("parameters", &ToolDefinition::parameters));
  return spec;
}
// All three fields are needed, arguments included; being a JSON value, it may have any shape.
inline const auto& record_spec(std::type_identity<ToolCall>) {
  static const auto spec =
      codec::record<ToolCall>("struct ToolCall", codec::field("id", &ToolCall::id), codec::field("name", &ToolCall::name),
                              codec::field("arguments", &ToolCall::arguments));
  return spec;
}

namespace payload {
// The payload specs sit in the nested namespace because argument-dependent lookup searches the
// innermost namespace of the type, not the one around it.
inline const auto& record_spec(std::type_identity<Text>) {
  static const auto spec = codec::record<Text>("struct variant LlmPayload::Text", codec::field("text", &Text::text));
  return spec;
}
// Inside this namespace Json means the payload struct, not codec::Json, which is the type of its
// value member.
inline const auto& record_spec(std::type_identity<Json>) {
  static const auto spec = codec::record<Json>("struct variant LlmPayload::Json", codec::field("value", &Json::value));
  return spec;
}
inline const auto& record_spec(std::type_identity<Parts>) {
  static const auto spec = codec::record<Parts>("struct variant LlmPayload::Parts", codec::field("parts", &Parts::parts));
  return spec;
}
inline const auto& record_spec(std::type_identity<ProviderRaw>) {
  static const auto spec =
      codec::record<ProviderRaw>("struct variant LlmPayload::ProviderRaw", codec::field("provider", &ProviderRaw::provider),
                                 codec::field("value", &ProviderRaw::value));
  return spec;
}
}  // namespace payload

// Names pair with the variant's alternatives by position, so kLlmPayloadNames must keep their
// order: ProviderRaw is alternative 3 and takes "provider_raw". A text payload thus has the form
// {"kind": "text", "text": "hi"}.
inline constexpr codec::TagSpec kLlmPayloadTag{"internally tagged enum LlmPayload", "kind", kLlmPayloadNames};

template <class Source>
void read_into(Source& in, LlmPayload& out) {
  codec::read_union(in, out.value, kLlmPayloadTag);
}
template <class Writer>
void write_into(Writer& out, const LlmPayload& payload) {
  codec::write_union(out, payload.value, kLlmPayloadTag);
}

// With llm_override Defaulted, {"data": 5} reads as an output without an override, for which
// ChatMessage::tool_result_value returns a null override pointer.
inline const auto& record_spec(std::type_identity<ToolOutput>) {
  static const auto spec = codec::record<ToolOutput>(
      "struct ToolOutput", codec::field("data", &ToolOutput::data),
      codec::field("llm_override", &ToolOutput::llm_override, codec::Presence::Defaulted));
  return spec;
}

}  // namespace ploven::llm
