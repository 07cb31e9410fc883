/*
 * Builds a closing request by copying the conversation, so the caller's list stays untouched and
 * the tools list stays empty.
 */
#include "llm/types/request.h"

namespace ploven::llm {

ModelRequest final_answer_request(const std::vector<ChatMessage>& messages, std::optional<float> temperature,
                                  std::optional<std::uint32_t> max_tokens) {
  ModelRequest request;
  request.messages = messages;
  request.temperature = temperature;
  request.max_tokens = max_tokens;
  return request;
}

}  // namespace ploven::llm
