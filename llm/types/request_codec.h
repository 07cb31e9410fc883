/*
 * Describes how a model request maps to a record, by pairing each key with the member that holds
 * it. The codec finds the description through the type_identity tag, which carries no data and
 * only selects the overload. The nested messages use their own spec from message_codec.h.
 */
#pragma once
// The record form of a model request (request.h), included only where requests are read or written.

#include "llm/types/message_codec.h"
#include "llm/types/request.h"
#include "platform/codec/record.h"

namespace ploven::llm {

inline const auto& record_spec(std::type_identity<ModelRequest>) {
  using codec::Presence;
  using R = ModelRequest;
  // Built once, on the first call, and then shared by reference. Only messages lacks
  // Presence::Defaulted, so it is the one field a request can't leave out.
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

}  // namespace ploven::llm
