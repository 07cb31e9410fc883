#pragma once
// Streaming a chat completion into Python, in one of two modes:
//  - iterator mode: a `CompletionStream` (`async for chunk in stream`), which sends nothing until its
//    first `__anext__` opens the engine stream; each pull yields the next chunk as a dict, the end
//    raises StopAsyncIteration "stream exhausted", and a failure raises the `PlovenError` family
//    exception once (then the stream is exhausted). Pulls of one stream are served one at a time, in
//    the order they were made. A pull cancelled while the stream is being opened leaves it unopened, so
//    the next pull opens it again; a chunk whose pull was cancelled after it arrived goes to the next pull.
//  - callback mode: an awaitable that runs the whole stream on the runtime, calls `on_chunk(dict)` once
//    per chunk in order (on a Python thread; a coroutine or other awaitable it returns is awaited on the
//    caller's loop before the next chunk is handed over) and resolves to None; a model failure is a
//    RuntimeError with its display text, an exception of `on_chunk` (or of what it returned) is raised as is.

#include "llm/types/model.h"
#include "platform/runtime/task.h"
#include "python/bind/class.h"
#include "python/types/classes.h"

namespace ploven::py {

extern TypeSlot completion_stream_type;

/// The Python result of the chosen mode: an awaitable when `on_chunk` is set (and not None), else a
/// new `CompletionStream`. Callback mode needs a running event loop (raises RuntimeError otherwise).
/// Interpreter lock held.
Ref start_completion_stream(llm::CompletionModelPtr model, llm::ModelRequest request, PyObject* on_chunk);

/// How a chunk reaches the callback: the shared chunk dict by default.
using ChunkToDict = Ref (*)(const llm::StreamChunk& chunk);

/// The chunk as the providers' own `stream` callbacks see it: "delta", "finish_reason" and "tool_calls"
/// ("arguments", "id", "name" each) only. Interpreter lock held.
Ref provider_chunk_dict(const llm::StreamChunk& chunk);

/// Throws the error a model failure is raised as; by default a plain Error with its display text.
using RaiseFailure = void (*)(const ServiceError& error);

/// Callback mode's body: opens the stream and calls `on_chunk(to_dict(chunk))` once per chunk, in order,
/// on a Python thread, chunks that have arrived together in one hop (a coroutine or other awaitable it
/// returns is awaited on the caller's loop before the next chunk). A model failure is thrown by
/// `raise_failure`, by default as a plain Error with its display text (RuntimeError in Python); the
/// callback's exception as it is.
rt::Task<void> run_with_callback(llm::CompletionModelPtr model, llm::ModelRequest request, std::shared_ptr<Ref> on_chunk,
                                 ChunkToDict to_dict = &stream_chunk_to_dict, RaiseFailure raise_failure = nullptr);

/// Adds `CompletionStream` to the module.
void add_completion_stream_entry(PyObject* module);

/// Registers the conversion of the stream's own end marker. Interpreter lock held, module set-up.
void register_completion_stream_error_conversion();

}  // namespace ploven::py
