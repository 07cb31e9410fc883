#pragma once
// A tool's traffic through the model layer: the definition a request offers, the call a model asks for,
// and the output that answers it, with the optional payload that the model sees instead of the output's
// data. Plain values (their JSON forms are in tool_codec.h); also the JSON-schema fragments of tool
// inputs that take stored content.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm/types/content.h"
#include "platform/codec/json.h"
#include "platform/core/variant_kind.h"

namespace ploven::llm {

/// A tool offered to a model; `parameters` is a JSON schema kept as given.
struct ToolDefinition {
  std::string name;
  std::string description;
  codec::Json parameters;
  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

/// A tool invocation a model requested; `arguments` is any JSON value, kept as given.
struct ToolCall {
  std::string id;
  std::string name;
  codec::Json arguments;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

/// The variants of a tool-result override.
namespace payload {
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Json {
  codec::Json value;
  friend bool operator==(const Json&, const Json&) = default;
};
struct Parts {
  std::vector<ContentPart> parts;
  friend bool operator==(const Parts&, const Parts&) = default;
};
/// Shown only to the named provider; every other provider renders the output's data.
struct ProviderRaw {
  ProviderId provider = ProviderId::OpenAi;
  codec::Json value;
  friend bool operator==(const ProviderRaw&, const ProviderRaw&) = default;
};
}  // namespace payload

extern template struct VariantValue<payload::Text, payload::Json, payload::Parts, payload::ProviderRaw>;

/// What the model sees in place of a tool output's data. A plain value.
struct LlmPayload {
  enum class Kind : std::uint8_t { Text, Json, Parts, ProviderRaw };
  using Variant = VariantValue<payload::Text, payload::Json, payload::Parts, payload::ProviderRaw>;
  Variant value;

  Kind kind() const noexcept { return variant_kind<Kind::ProviderRaw>(value); }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const LlmPayload&, const LlmPayload&) = default;
};

inline constexpr std::array<std::string_view, 4> kLlmPayloadNames = {"text", "json", "parts", "provider_raw"};

/// The result of one tool call: the data for callers and, optionally, what the model sees instead.
struct ToolOutput {
  codec::Json data;
  std::optional<LlmPayload> llm_override;
  friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};

/// {"description": description, "type": "string", "x-ploven-content-ref": {"kind": kind}}: the schema of
/// a tool input that takes a reference to stored content.
codec::Json content_ref_property(ContentKind kind, std::string_view description);
/// {"properties": extra_properties with `name` set to content_ref_property(kind, description),
/// "required": [name], "type": "object"}.
codec::Json content_ref_required_object(std::string_view name, ContentKind kind, std::string_view description,
                                        codec::JsonObject extra_properties);

}  // namespace ploven::llm
