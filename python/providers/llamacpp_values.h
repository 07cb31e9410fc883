#pragma once
// The Python value classes of llama.cpp inference and its chunk stream (see llamacpp_values.cpp).

#include "local/llamacpp/chunk_channel.h"
#include "python/bind/class.h"
#include "python/providers/local.h"

namespace ploven::py {

extern EnumSlot llama_cpp_chat_role_type;
extern TypeSlot llama_cpp_chat_message_input_type;
extern TypeSlot llama_cpp_inference_chunk_type;
extern TypeSlot llama_cpp_inference_usage_type;
extern TypeSlot llama_cpp_inference_result_type;
extern TypeSlot llama_cpp_inference_chunk_stream_type;

/// A new `LlamaCppInferenceChunkStream` over a backend stream: each `__anext__` yields its next chunk,
/// raises LlamaCppError once for a failure, then StopAsyncIteration "stream exhausted".
Ref llama_cpp_chunk_stream_into_py(llamacpp::ChunkReceiver receiver);

/// Registers the conversion of the stream's end into StopAsyncIteration. Module set-up.
void register_llama_cpp_stream_end_conversion();

/// Adds the role enumeration, the four records and the chunk stream, in the module's order.
void add_llama_cpp_value_entries(PyObject* module);

}  // namespace ploven::py
