#pragma once
// The record form of TokenUsage (token_usage.h), included only where token usage is read or written.

#include "engine/events/token_usage.h"
#include "platform/codec/record.h"

namespace ploven::engine {

/// Its JSON form: the seven counters by name; the first three required, the other four 0 when absent.
/// Written with all seven (record_write.h).
inline const auto& record_spec(std::type_identity<TokenUsage>) {
  using codec::Presence;
  static const auto spec = codec::record<TokenUsage>(
      "struct TokenUsage", codec::field("prompt_tokens", &TokenUsage::prompt_tokens),
      codec::field("completion_tokens", &TokenUsage::completion_tokens),
      codec::field("total_tokens", &TokenUsage::total_tokens),
      codec::field("reasoning_tokens", &TokenUsage::reasoning_tokens, Presence::Defaulted),
      codec::field("cached_input_tokens", &TokenUsage::cached_input_tokens, Presence::Defaulted),
      codec::field("audio_input_tokens", &TokenUsage::audio_input_tokens, Presence::Defaulted),
      codec::field("audio_output_tokens", &TokenUsage::audio_output_tokens, Presence::Defaulted));
  return spec;
}

}  // namespace ploven::engine
