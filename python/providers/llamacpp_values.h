#pragma once
// The Python value classes of llama.cpp inference and its chunk stream (see llamacpp_values.cpp).

#include <cstdint>
#include <optional>
#include <string>

#include "local/llamacpp/chunk_channel.h"
#include "python/bind/class.h"
#include "python/providers/local.h"
#include "python/types/record.h"

namespace ploven::py {

extern EnumSlot llama_cpp_chat_role_type;
extern TypeSlot llama_cpp_chat_message_input_type;
extern TypeSlot llama_cpp_inference_chunk_type;
extern TypeSlot llama_cpp_inference_usage_type;
extern TypeSlot llama_cpp_inference_result_type;
extern TypeSlot llama_cpp_inference_chunk_stream_type;

/// A new `LlamaCppInferenceChunkStream` over a backend stream: each `__anext__` yields its next chunk,
/// raises LlamaCppError once for a failure, then StopAsyncIteration "stream exhausted".
Ref llama_cpp_chunk_stream_into_py(local::llamacpp::ChunkReceiver receiver);

/// Registers the conversion of the stream's end into StopAsyncIteration. Module set-up.
void register_llama_cpp_stream_end_conversion();

/// "System", "User", "Assistant", "Tool": the role's member name, as the reprs of both families show it.
const char* chat_role_member_name(local::chat::ChatRole role);

/// The reprs the two families of inference values share: "<Name>(delta=..., finish_reason=...)",
/// "<Name>(prompt=.., completion=.., total=.., time_sec=..)" and "<Name>(model=\"..\", finish_reason=\"..\")".
std::string optional_repr_text(const std::optional<std::string>& value);
template <class Chunk>
std::string inference_chunk_repr(const char* name, const Chunk& c) {
  return std::string(name) + "(delta=" + optional_repr_text(c.delta) + ", finish_reason=" +
         optional_repr_text(c.finish_reason) + ")";
}
std::string usage_repr_text(const char* name, std::uint32_t prompt, std::uint32_t completion, std::uint32_t total,
                            float seconds);
template <class Usage>
std::string inference_usage_repr(const char* name, const Usage& u) {
  return usage_repr_text(name, u.prompt_tokens, u.completion_tokens, u.total_tokens, u.total_time_sec);
}
std::string result_repr_text(const char* name, const std::string& model, const std::string& finish_reason);
template <class Result>
std::string inference_result_repr(const char* name, const Result& r) {
  return result_repr_text(name, r.model, r.finish_reason);
}

/// The members of both role enumerations: `System`, `User`, `Assistant`, `Tool`, valued 0 to 3.
std::vector<EnumMember> chat_role_members();

/// The fields of both usage classes, each keyword defaulting to zero.
template <class Usage>
std::vector<FieldDef<Usage>> usage_fields() {
  using R = Usage;
  return {attr<&R::prompt_tokens>("prompt_tokens", "Tokens in the prompt.").or_default("0"),
          attr<&R::completion_tokens>("completion_tokens", "Tokens generated.").or_default("0"),
          attr<&R::total_tokens>("total_tokens", "Total tokens (prompt + completion).").or_default("0"),
          attr<&R::total_time_sec>("total_time_sec", "Total wall-clock inference time in seconds.").or_default("0.0")};
}

/// The text fields of both chunk classes: `delta` and `finish_reason`, each defaulting to None.
template <class Chunk>
std::vector<FieldDef<Chunk>> chunk_fields() {
  using R = Chunk;
  return {attr<&R::delta>("delta", "Incremental text content.").or_default("None"),
          attr<&R::finish_reason>("finish_reason", "Set on the final chunk when generation stops.").or_default("None")};
}

/// The fields both result classes start with: `finish_reason`, `model`, `usage` and `content`.
template <class Result>
std::vector<FieldDef<Result>> result_fields() {
  using R = Result;
  return {attr<&R::finish_reason>("finish_reason", "Why the model stopped generating."),
          attr<&R::model>("model", "The model identifier that produced this result."),
          attr<&R::usage>("usage", "Token usage statistics."),
          attr<&R::content>("content", "The generated text content, if any.").or_default("None")};
}

/// A class of the inference values: built from keywords only, its attribute writes naming "value".
template <class R>
RecordClass<R> inference_record(const char* name, const char* doc, std::vector<FieldDef<R>> fields,
                                std::string (*repr_text)(const R&)) {
  return {.name = name, .value_name = "value", .doc = doc, .construct = Construct::KeywordOnly,
          .fields = std::move(fields), .repr_text = repr_text};
}

/// A new `InferenceChunkStream` that yields `items` in order and ends: an `InferenceChunk` is a chunk (copied),
/// a str the failure with that text. For the test hooks. Interpreter lock held.
Ref inference_chunk_stream_from_items(PyObject* items);

/// Adds `ChatMessageInput`, `InferenceImage`, `InferenceImageSource`.
void add_omniengine_input_entries(PyObject* module);

/// Adds `ChatRole`, `InferenceToolCall`, `InferenceChunk`, `InferenceResult`, `InferenceUsage`.
void add_omniengine_value_entries(PyObject* module);

/// Adds the role enumeration, the four records and the chunk stream, in the module's order.
void add_llama_cpp_value_entries(PyObject* module);

}  // namespace ploven::py
