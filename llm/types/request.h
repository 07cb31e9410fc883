#pragma once
// ModelRequest: the provider-independent chat request (conversation, tools, per-request options). A
// plain value that owns all of its contents: copies are deep and share nothing, so every retry attempt
// and every model of a fallback chain works on its own copy. Its record form is in request_codec.h.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "llm/types/message.h"

namespace ploven::llm {

/// An unset option is absent (which differs from every value) and leaves the provider's default in force.
struct ModelRequest {
  std::vector<ChatMessage> messages;
  std::vector<ToolDefinition> tools;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> top_p;
  std::optional<codec::Json> response_format;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> modalities;
  std::optional<codec::Json> image_config;
  std::optional<codec::Json> audio_config;
  std::optional<codec::Json> tool_choice;
  friend bool operator==(const ModelRequest&, const ModelRequest&) = default;
};

/// The request an agent sends once it has used its iterations: a copy of the conversation, no tools,
/// the agent's temperature and token limit, every other option unset.
ModelRequest final_answer_request(const std::vector<ChatMessage>& messages, std::optional<float> temperature,
                                  std::optional<std::uint32_t> max_tokens);

}  // namespace ploven::llm
