#include "llm/providers/openai/openai_format.h"

#include "llm/providers/hosted/sse_chunk_stream.h"
#include "platform/codec/record.h"

namespace ploven::llm::providers {

using codec::Json;
using codec::Presence;

// ---- record descriptions (found by argument-dependent lookup) ----

const auto& record_spec(std::type_identity<OaiStreamFunction>) {
  static const auto spec = codec::record<OaiStreamFunction>(
      "struct OaiStreamFunction", codec::field("name", &OaiStreamFunction::name, Presence::Defaulted),
      codec::field("arguments", &OaiStreamFunction::arguments, Presence::Defaulted));
  return spec;
}
const auto& record_spec(std::type_identity<OaiStreamToolCall>) {
  static const auto spec = codec::record<OaiStreamToolCall>(
      "struct OaiStreamToolCall", codec::field("index", &OaiStreamToolCall::index, Presence::Defaulted),
      codec::field("id", &OaiStreamToolCall::id, Presence::Defaulted),
      codec::field("function", &OaiStreamToolCall::function, Presence::Defaulted));
  return spec;
}
const auto& record_spec(std::type_identity<OaiStreamDelta>) {
  using R = OaiStreamDelta;
  static const auto spec = codec::record<R>(
      "struct OaiStreamDelta", codec::field("content", &R::content, Presence::Defaulted),
      codec::field("tool_calls", &R::tool_calls, Presence::Defaulted),
      codec::field("reasoning_content", &R::reasoning_content, Presence::Defaulted),
      codec::field("reasoning", &R::reasoning, Presence::Defaulted),
      codec::field("citations", &R::citations, Presence::Defaulted));
  return spec;
}
const auto& record_spec(std::type_identity<OaiStreamChoice>) {
  static const auto spec = codec::record<OaiStreamChoice>(
      "struct OaiStreamChoice", codec::field("delta", &OaiStreamChoice::delta),
      codec::field("finish_reason", &OaiStreamChoice::finish_reason, Presence::Defaulted));
  return spec;
}
const auto& record_spec(std::type_identity<OaiStreamChunk>) {
  static const auto spec = codec::record<OaiStreamChunk>(
      "struct OaiStreamChunk", codec::field("choices", &OaiStreamChunk::choices),
      codec::field("model", &OaiStreamChunk::model, Presence::Defaulted));
  return spec;
}

// ---- stream ----

ServiceError stream_parse_error(std::string_view reader_error, std::string_view payload) {
  PLOVEN_EVENT(tracing::Level::Warn, kSseTarget, "failed to parse OpenAI SSE chunk", {"error", reader_error},
               {"data", payload});
  return ServiceError::completion(CompletionErrorKind::stream("failed to parse SSE chunk: " + std::string(reader_error)));
}

void OaiStreamReader::feed(std::string_view bytes) { sse_.feed(bytes); }

std::optional<StreamChunk> OaiStreamReader::next() {
  for (;;) {
    std::optional<SseEvent> event = next_sse_event(sse_);
    if (!event) return std::nullopt;
    if (auto chunk = from_payload(event->data)) return chunk;
  }
}

std::optional<StreamChunk> OaiStreamReader::finish() {
  std::vector<ToolCall> calls = take_calls();
  if (calls.empty()) return std::nullopt;
  StreamChunk chunk;
  chunk.tool_calls = std::move(calls);
  return chunk;
}

void OaiStreamReader::join_fragment(OaiStreamToolCall& fragment) {
  const bool starts_call = fragment.id || (fragment.function && fragment.function->name);
  std::uint64_t slot;
  if (fragment.index) {
    slot = *fragment.index;
    // A server that numbers every call 0 still tells them apart by their ids.
    const auto existing = calls_.find(slot);
    if (existing != calls_.end() && fragment.id && !fragment.id->empty() && !existing->second.id.empty() &&
        existing->second.id != *fragment.id) {
      slot = next_unindexed_++;
    }
  } else if (starts_call || !last_slot_) {
    slot = next_unindexed_++;
  } else {
    slot = *last_slot_;
  }
  last_slot_ = slot;
  PendingCall& call = calls_[slot];
  if (fragment.id && !fragment.id->empty()) call.id = std::move(*fragment.id);
  if (fragment.function) {
    if (fragment.function->name && !call.name) call.name = std::move(fragment.function->name);
    if (fragment.function->arguments) call.arguments += *fragment.function->arguments;
  }
}

std::vector<ToolCall> OaiStreamReader::take_calls() {
  std::vector<ToolCall> calls;
  for (auto& [slot, call] : calls_) {
    if (!call.name) continue;  // a call never named is not a call
    calls.push_back(ToolCall{std::move(call.id), std::move(*call.name), openai_tool_arguments(call.arguments)});
  }
  calls_.clear();
  last_slot_.reset();
  return calls;
}

std::optional<StreamChunk> OaiStreamReader::from_payload(std::string_view payload) {
  if (payload == "[DONE]") {
    std::vector<ToolCall> calls = take_calls();
    if (finished_ && calls.empty()) return std::nullopt;
    StreamChunk chunk;
    chunk.tool_calls = std::move(calls);
    if (!finished_) chunk.finish_reason = "stop";
    finished_ = true;
    return chunk;
  }
  OaiStreamChunk parsed;
  try {
    parsed = codec::read_json_text<OaiStreamChunk>(payload);
  } catch (const codec::JsonError& e) {
    throw stream_parse_error(e.what(), payload);
  }
  if (parsed.choices.empty()) return std::nullopt;
  OaiStreamChoice& choice = parsed.choices.front();
  OaiStreamDelta& delta = choice.delta;
  for (OaiStreamToolCall& fragment : delta.tool_calls) join_fragment(fragment);

  StreamChunk chunk;
  chunk.delta = std::move(delta.content);
  chunk.reasoning_delta = openai_reasoning_text(delta.reasoning_content, delta.reasoning);
  chunk.citations.reserve(delta.citations.size());
  for (const Json& element : delta.citations) chunk.citations.push_back(citation_from_json(element));
  if (choice.finish_reason) {
    chunk.tool_calls = take_calls();
    finished_ = true;
  }
  chunk.finish_reason = std::move(choice.finish_reason);
  return chunk;
}

}  // namespace ploven::llm::providers
