/*
 * Describes the record form of each response value as a list of keys paired with members.
 * ModelResponse and StreamChunk hold tool calls, citations and artifacts, so their specs build on
 * those of the nested types, some defined here and others in the included codec headers. The
 * presence given to a field decides whether input may omit it. Field order matters as well,
 * because records can be read by position.
 */
#pragma once
// The record forms of the response values (response.h), included only where they are read or written.

#include "engine/events/usage_codec.h"
#include "llm/types/artifact_codec.h"
#include "llm/types/media_codec.h"
#include "llm/types/response.h"
#include "llm/types/tool_codec.h"
#include "platform/codec/record.h"

namespace ploven::llm {

// Argument-dependent lookup finds this overload from the codec's namespace, since the tag's
// template argument belongs to this one; the specs must therefore stay in the namespace of their
// types.
inline const auto& record_spec(std::type_identity<RequestTiming>) {
  static const auto spec = codec::record<RequestTiming>(
      "struct RequestTiming", codec::field("queue_ms", &RequestTiming::queue_ms),
      codec::field("execution_ms", &RequestTiming::execution_ms), codec::field("total_ms", &RequestTiming::total_ms));
  return spec;
}
// No field is marked with a presence here, so redacted, a plain bool, gets no declared default
// from the spec even though the struct initialises it to false.
inline const auto& record_spec(std::type_identity<ReasoningTrace>) {
  static const auto spec = codec::record<ReasoningTrace>(
      "struct ReasoningTrace", codec::field("text", &ReasoningTrace::text),
      codec::field("signature", &ReasoningTrace::signature), codec::field("redacted", &ReasoningTrace::redacted),
      codec::field("effort", &ReasoningTrace::effort));
  return spec;
}
// Only metadata is Defaulted; url is a plain string and has to be given, while the members between
// them are std::optional and can hold the absence of a value.
inline const auto& record_spec(std::type_identity<Citation>) {
  static const auto spec = codec::record<Citation>(
      "struct Citation", codec::field("url", &Citation::url), codec::field("title", &Citation::title),
      codec::field("snippet", &Citation::snippet), codec::field("start", &Citation::start),
      codec::field("end", &Citation::end), codec::field("document_id", &Citation::document_id),
      codec::field("metadata", &Citation::metadata, codec::Presence::Defaulted));
  return spec;
}
// Presence::Optional suits the lists that stand before model: an object may omit them, but a
// positional record may not, or the later values would shift. Presence::Defaulted marks the fields
// after model, which can be missing in both forms. A new field placed before model would change
// the position of those behind it.
inline const auto& record_spec(std::type_identity<ModelResponse>) {
  using codec::Presence;
  using R = ModelResponse;
  // Positionally every field up to `model` must be there; object members may all be left out but `model`.
  static const auto spec = codec::record<R>(
      "struct ModelResponse", codec::field("content", &R::content),
      codec::field("tool_calls", &R::tool_calls, Presence::Optional), codec::field("reasoning", &R::reasoning),
      codec::field("citations", &R::citations, Presence::Optional),
      codec::field("artifacts", &R::artifacts, Presence::Optional), codec::field("usage", &R::usage),
      codec::field("model", &R::model), codec::field("finish_reason", &R::finish_reason, Presence::Defaulted),
      codec::field("cost", &R::cost, Presence::Defaulted), codec::field("timing", &R::timing, Presence::Defaulted),
      codec::field("images", &R::images, Presence::Defaulted), codec::field("audio", &R::audio, Presence::Defaulted),
      codec::field("videos", &R::videos, Presence::Defaulted),
      codec::field("metadata", &R::metadata, Presence::Defaulted));
  return spec;
}
// Unlike in ModelResponse, the fields after model, metadata included, carry no Defaulted mark
// here.
inline const auto& record_spec(std::type_identity<EmbeddingResponse>) {
  using R = EmbeddingResponse;
  static const auto spec = codec::record<R>(
      "struct EmbeddingResponse", codec::field("embeddings", &R::embeddings), codec::field("model", &R::model),
      codec::field("usage", &R::usage), codec::field("cost", &R::cost), codec::field("timing", &R::timing),
      codec::field("metadata", &R::metadata));
  return spec;
}
// The three lists are Defaulted, so a chunk that carries just a piece of text needn't spell out
// empty ones.
inline const auto& record_spec(std::type_identity<StreamChunk>) {
  static const auto spec = codec::record<StreamChunk>(
      "struct StreamChunk", codec::field("delta", &StreamChunk::delta),
      codec::field("tool_calls", &StreamChunk::tool_calls, codec::Presence::Defaulted),
      codec::field("finish_reason", &StreamChunk::finish_reason),
      codec::field("reasoning_delta", &StreamChunk::reasoning_delta),
      codec::field("citations", &StreamChunk::citations, codec::Presence::Defaulted),
      codec::field("artifacts", &StreamChunk::artifacts, codec::Presence::Defaulted));
  return spec;
}

}  // namespace ploven::llm
