#pragma once
// ModelRequest: the provider-independent chat request (conversation, tools, per-request options). A
// plain value that owns all of its contents: copies are deep and share nothing, so every retry attempt
// and every model of a fallback chain works on its own copy.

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

inline const auto& record_spec(std::type_identity<ModelRequest>) {
  using codec::Presence;
  using R = ModelRequest;
  static const auto spec = codec::record<R>(
      "struct ModelRequest", codec::field("messages", &R::messages),
      codec::field("tools", &R::tools, Presence::Defaulted),
      codec::field("temperature", &R::temperature, Presence::Defaulted),
      codec::field("max_tokens", &R::max_tokens, Presence::Defaulted),
      codec::field("top_p", &R::top_p, Presence::Defaulted),
      codec::field("response_format", &R::response_format, Presence::Defaulted),
      codec::field("model", &R::model, Presence::Defaulted),
      codec::field("modalities", &R::modalities, Presence::Defaulted),
      codec::field("image_config", &R::image_config, Presence::Defaulted),
      codec::field("audio_config", &R::audio_config, Presence::Defaulted),
      codec::field("tool_choice", &R::tool_choice, Presence::Defaulted));
  return spec;
}

/// The request an agent sends once it has used its iterations: a copy of the conversation, no tools,
/// the agent's temperature and token limit, every other option unset.
ModelRequest final_answer_request(const std::vector<ChatMessage>& messages, std::optional<float> temperature,
                                  std::optional<std::uint32_t> max_tokens);

}  // namespace ploven::llm
