#pragma once
// The JSON schema a request's `response_format` asks for, as the wire formats that state a schema of
// their own (Anthropic's instruction, Gemini's "responseSchema") take it.

#include "platform/codec/json.h"

namespace ploven::llm::providers {

/// The "schema" of {"type": "json_schema", "json_schema": {"schema": S}}; for every other value (another
/// type, no such nesting, not an object) the whole `response_format`. A reference into the argument.
inline const codec::Json& response_schema_of(const codec::Json& response_format) {
  if (!response_format.is_object()) return response_format;
  const codec::JsonObject& format = response_format.as_object();
  const codec::Json* type = format.find("type");
  if (type == nullptr || !type->is_string() || type->as_string() != "json_schema") return response_format;
  const codec::Json* nested = format.find("json_schema");
  if (nested == nullptr || !nested->is_object()) return response_format;
  const codec::Json* schema = nested->as_object().find("schema");
  return schema != nullptr ? *schema : response_format;
}

}  // namespace ploven::llm::providers
