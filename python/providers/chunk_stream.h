#pragma once
// The asynchronous iterators over a local backend's chunk stream (`LlamaCppInferenceChunkStream`,
// `InferenceChunkStream`): one design, parameterised by the chunk type, its Python class and the
// exception class of a failure. A stream object holds a shared slot: a fair mutex around the backend
// stream, emptied for good when the stream ends or fails, so that a failure is raised once and every
// later `__anext__` ends at once. Pulls are served one after another in the order they reached the mutex.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/core/error.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/task.h"
#include "python/bind/asyncio.h"
#include "python/bind/class.h"
#include "python/providers/local.h"

namespace ploven::py {

/// A backend stream: each step is a chunk, a failure's display text, or the end (nullopt).
template <class Chunk>
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual rt::Task<std::optional<std::variant<Chunk, std::string>>> next() = 0;
};

/// The end of a stream, on its way to Python as StopAsyncIteration "stream exhausted".
class ChunkStreamExhausted final : public Error {
 public:
  ChunkStreamExhausted() : Error("stream exhausted") {}
};

template <class Chunk>
struct ChunkStreamSlot {
  rt::Mutex<std::unique_ptr<ChunkSource<Chunk>>> source;
};

template <class Chunk>
rt::Task<Chunk> next_stream_chunk(std::shared_ptr<ChunkStreamSlot<Chunk>> slot, ExceptionSlot* failure) {
  auto guard = co_await slot->source.lock();
  if (!*guard) throw ChunkStreamExhausted();
  std::optional<std::variant<Chunk, std::string>> item = co_await (*guard)->next();
  if (!item) {
    guard->reset();
    throw ChunkStreamExhausted();
  }
  if (auto* text = std::get_if<std::string>(&*item)) {
    std::string message = std::move(*text);
    guard->reset();
    throw LocalProviderError(*failure, std::move(message));
  }
  co_return std::get<Chunk>(std::move(*item));
}

/// The class spec of a stream class over `Chunk` (`chunk_type` its Python class, `failure` the exception).
template <class Chunk, TypeSlot& ChunkType, ExceptionSlot& Failure>
struct ChunkStreamClass {
  static Ref aiter(PyObject* self) { return Ref::borrow(self); }
  static Ref anext(PyObject* self) {
    auto slot = reinterpret_cast<Instance<ChunkStreamSlot<Chunk>>*>(self)->value;
    return into_future(next_stream_chunk<Chunk>(std::move(slot), &Failure), [](Chunk chunk) {
      return wrap(ChunkType.get(), std::make_shared<Chunk>(std::move(chunk)));
    });
  }
  static ClassSpec spec(const char* name, const char* doc, const char* chunk_class) {
    ClassSpec s = instance_spec<ChunkStreamSlot<Chunk>>(name, doc);
    s.flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_am_aiter, reinterpret_cast<void*>(&unary_entry<&ChunkStreamClass::aiter>)});
    s.slots.push_back({Py_am_anext, reinterpret_cast<void*>(&unary_entry<&ChunkStreamClass::anext>)});
    s.stub = {stub::method("__aiter__", {}, stub::self()),
              stub::method("__anext__", {}, stub::awaitable(stub::own(chunk_class)))};
    return s;
  }
  static Ref into_py(PyTypeObject* type, std::unique_ptr<ChunkSource<Chunk>> source) {
    auto slot = std::make_shared<ChunkStreamSlot<Chunk>>();
    **slot->source.try_lock() = std::move(source);
    return wrap(type, std::move(slot));
  }
};

}  // namespace ploven::py
