#pragma once
// Test helper for the stream decoders of the wire formats: feeds event data one by one and describes
// each item given ("delta \"Hi\"", "tool id name {args}", "finish \"stop\"", "error stream: ..."); events
// that give nothing leave no line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "llm/types/response.h"
#include "platform/codec/json.h"
#include "platform/codec/text.h"

namespace ploven::llm::testing {

inline std::string describe_chunk(const StreamChunk& chunk) {
  std::vector<std::string> parts;
  if (chunk.delta) parts.push_back("delta " + codec::debug_quoted(*chunk.delta));
  if (chunk.reasoning_delta) parts.push_back("reasoning " + codec::debug_quoted(*chunk.reasoning_delta));
  for (const ToolCall& call : chunk.tool_calls) {
    parts.push_back("tool " + call.id + " " + call.name + " " + codec::to_json_string(call.arguments));
  }
  if (chunk.finish_reason) parts.push_back("finish " + codec::debug_quoted(*chunk.finish_reason));
  if (!chunk.citations.empty()) parts.push_back("citations " + std::to_string(chunk.citations.size()));
  if (parts.empty()) return "empty";
  std::string out = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) out += "; " + parts[i];
  return out;
}

inline std::string describe_error(const ServiceError& e) {
  if (const auto* completion = e.get_if<service_error::Completion>()) {
    if (completion->kind.kind == CompletionErrorKind::Kind::Stream) return "error stream: " + completion->kind.message;
  }
  return std::string("error ") + e.what();
}

template <class Decode>
std::vector<std::string> describe_items(const std::vector<std::string>& events, Decode&& decode) {
  std::vector<std::string> items;
  for (const std::string& data : events) {
    try {
      if (std::optional<StreamChunk> chunk = decode(std::string_view(data))) items.push_back(describe_chunk(*chunk));
    } catch (const ServiceError& e) {
      items.push_back(describe_error(e));
    }
  }
  return items;
}

}  // namespace ploven::llm::testing
