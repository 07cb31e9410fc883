#include "python/model/completion_stream.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <variant>

#include "platform/core/forced_unwind.h"
#include "platform/error/error.h"
#include "platform/runtime/sync.h"
#include "python/bind/asyncio.h"
#include "python/convert.h"
#include "python/registry.h"
#include "python/types/classes.h"

namespace ploven::py {

namespace {

struct PendingStream {
  llm::ModelRequest request;
  llm::CompletionModelPtr model;
};
struct ActiveStream {
  llm::ChunkStreamPtr stream;
};
struct Exhausted {};

using StreamPhase = std::variant<PendingStream, ActiveStream, Exhausted>;

/// What a `CompletionStream` and its pulls share.
struct StreamState {
  explicit StreamState(PendingStream pending) : phase(StreamPhase(std::move(pending))) {}

  rt::Mutex<StreamPhase> phase;
  /// Set once the engine stream is open: from then on a pull only reads chunks.
  std::atomic<bool> opened{false};
  /// Chunks whose pull was cancelled after they arrived, handed to the next pulls first.
  std::mutex returned_lock;
  std::deque<llm::StreamChunk> returned;

  void give_back(llm::StreamChunk chunk) {
    std::lock_guard guard(returned_lock);
    returned.push_front(std::move(chunk));
  }
  std::optional<llm::StreamChunk> take_returned() {
    std::lock_guard guard(returned_lock);
    if (returned.empty()) return std::nullopt;
    llm::StreamChunk chunk = std::move(returned.front());
    returned.pop_front();
    return chunk;
  }
};

/// The end of the stream, on its way to Python as StopAsyncIteration "stream exhausted".
class StreamExhausted final : public Error {
 public:
  StreamExhausted() : Error("stream exhausted") {}
};

/// A chunk on its way to a puller; should the puller be gone when it arrives (its future was
/// cancelled), the chunk goes back to the stream. Move-only.
class ChunkForReader {
 public:
  ChunkForReader(llm::StreamChunk chunk, std::shared_ptr<StreamState> state)
      : chunk_(std::move(chunk)), state_(std::move(state)) {}
  ChunkForReader(ChunkForReader&& other) noexcept
      : chunk_(std::exchange(other.chunk_, std::nullopt)), state_(std::move(other.state_)) {}
  ChunkForReader& operator=(ChunkForReader&& other) noexcept {
    if (this != &other) {
      give_back();
      chunk_ = std::exchange(other.chunk_, std::nullopt);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChunkForReader() { give_back(); }
  void give_back() noexcept {
    if (state_ && chunk_) state_->give_back(std::move(*chunk_));
    chunk_.reset();
  }
  llm::StreamChunk take() {
    llm::StreamChunk chunk = std::move(*chunk_);
    chunk_.reset();
    return chunk;
  }

 private:
  std::optional<llm::StreamChunk> chunk_;
  std::shared_ptr<StreamState> state_;
};

rt::Task<ChunkForReader> pull(std::shared_ptr<StreamState> state) {
  auto phase = co_await state->phase.lock();
  if (auto returned = state->take_returned()) co_return ChunkForReader(std::move(*returned), state);
  if (auto* pending = std::get_if<PendingStream>(&*phase)) {
    // The request stays until the stream is open: a pull cancelled meanwhile leaves it for the next.
    llm::ChunkStreamPtr opened;
    try {
      opened = co_await pending->model->stream(pending->request);
    } catch (...) {
      *phase = Exhausted{};
      throw;
    }
    *phase = ActiveStream{std::move(opened)};
    state->opened.store(true, std::memory_order_release);
  }
  if (auto* active = std::get_if<ActiveStream>(&*phase)) {
    std::optional<llm::StreamChunk> chunk;
    try {
      chunk = co_await active->stream->next();
    } catch (...) {
      *phase = Exhausted{};
      throw;
    }
    if (chunk) co_return ChunkForReader(std::move(*chunk), state);
    *phase = Exhausted{};
  }
  throw StreamExhausted();
}

// ---- callback mode ----

/// Chunks received together, handed to `on_chunk` in order; `next` is the first not yet handed over.
struct ChunkBatch {
  std::vector<llm::StreamChunk> chunks;
  std::size_t next = 0;
};

// What an `async def` callback's chunks become on the loop, once the first has shown that the callback
// is a coroutine function: one asyncio task takes the rest of the batch, calling and awaiting the
// callback chunk after chunk, rather than a hop to a Python thread and a task on the loop for each
// chunk. Each chunk's call and its coroutine still run in a copy of their own of the captured context
// variables (`_InContext` steps the coroutine inside it, as a task of its own would).
constexpr const char* kChunkCallsSource = R"(
class _InContext:
    __slots__ = ("context", "coroutine")

    def __init__(self, context, coroutine):
        self.context = context
        self.coroutine = coroutine

    def __await__(self):
        run, coroutine = self.context.run, self.coroutine
        step, value = coroutine.send, None
        while True:
            try:
                yielded = run(step, value)
            except StopIteration as stop:
                return stop.value
            try:
                value = yield yielded
                step = coroutine.send
            except GeneratorExit:
                run(coroutine.close)
                raise
            except BaseException as error:
                step, value = coroutine.throw, error


async def _chunk_calls(first, on_chunk, pending):
    await first
    for context, chunk in pending:
        await _InContext(context, context.run(on_chunk, chunk))
)";

/// `_chunk_calls(first, on_chunk, pending)`, compiled once and kept for the process.
PyObject* chunk_calls_driver() {
  static PyObject* const driver = [] {
    Ref globals = checked(PyDict_New());
    if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) throw_python_error();
    Ref code = checked(Py_CompileString(kChunkCallsSource, "<ploven>", Py_file_input));
    checked(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    PyObject* found = PyDict_GetItemString(globals.get(), "_chunk_calls");
    if (found == nullptr) {
      PyErr_SetString(PyExc_RuntimeError, "the chunk-call driver is missing");
      throw_python_error();
    }
    Py_INCREF(found);  // kept for the process
    return found;
  }();
  return driver;
}

/// Whether calling `callable` only makes a coroutine and runs none of its code: a function (or a bound
/// method of one) defined with `async def`. Lock held.
bool is_coroutine_function(PyObject* callable) {
  if (PyMethod_Check(callable)) callable = PyMethod_GET_FUNCTION(callable);
  if (!PyFunction_Check(callable)) return false;
  auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(callable));
  return (code->co_flags & CO_COROUTINE) != 0;
}

/// `on_chunk(chunk_dict)` for the chunks of a batch, in order, until one call returns an awaitable (an
/// `async def` callback): the road awaits it on the caller's loop, and the chunks after it go in the next
/// call, or, when the callback is a coroutine function, to the same task on the loop (above). A raising
/// callback ends the stream.
class ChunkCall final : public PythonCall<std::monostate> {
 public:
  ChunkCall(std::shared_ptr<Ref> on_chunk, std::shared_ptr<ChunkBatch> batch, ChunkToDict to_dict)
      : on_chunk_(std::move(on_chunk)), batch_(std::move(batch)), to_dict_(to_dict) {}
  Ref context_vars(const AsyncioLocals& locals) override {
    locals_ = &locals;
    return copy_context_vars(locals);
  }
  Ref call() override {
    while (batch_->next < batch_->chunks.size()) {
      Ref dict = to_dict_(batch_->chunks[batch_->next++]);
      Ref returned = Ref::steal(PyObject_CallOneArg(on_chunk_->get(), dict.get()));
      if (!returned) throw_python_error();
      if (!is_awaitable(returned.get())) continue;
      if (batch_->next == batch_->chunks.size() || locals_ == nullptr || !is_coroutine_function(on_chunk_->get())) {
        return returned;
      }
      return with_the_rest(std::move(returned));
    }
    return none();
  }
  bool awaits(PyObject* returned) override { return is_awaitable(returned); }
  std::monostate convert(PyObject*) override { return {}; }

 private:
  /// The driver's coroutine that awaits `first` and then calls and awaits the callback for the chunks
  /// left in the batch. A chunk that cannot be converted is left for the next call, which raises its
  /// error once the chunks before it have been handled.
  Ref with_the_rest(Ref first) {
    Ref pending = checked(PyList_New(0));
    while (batch_->next < batch_->chunks.size()) {
      Ref dict;
      try {
        dict = to_dict_(batch_->chunks[batch_->next]);
      } catch (const PythonError&) {
        break;
      }
      Ref item = checked(PyTuple_Pack(2, copy_context_vars(*locals_).get(), dict.get()));
      if (PyList_Append(pending.get(), item.get()) < 0) throw_python_error();
      ++batch_->next;
    }
    PyObject* args[] = {first.get(), on_chunk_->get(), pending.get()};
    return checked(PyObject_Vectorcall(chunk_calls_driver(), args, 3, nullptr));
  }

  std::shared_ptr<Ref> on_chunk_;
  std::shared_ptr<ChunkBatch> batch_;
  ChunkToDict to_dict_;
  const AsyncioLocals* locals_ = nullptr;
};

using SharedStream = std::shared_ptr<llm::ChunkStream>;
using NextChunk = std::optional<llm::StreamChunk>;

rt::Task<NextChunk> next_of(SharedStream stream) { co_return co_await stream->next(); }

/// A pull of the next chunk started ahead while Python handles a batch; aborted if still running when
/// the callback task ends (the pull keeps the stream alive until then).
struct PullAhead {
  std::optional<rt::JoinHandle<NextChunk>> handle;
  ~PullAhead() {
    if (handle && !handle->is_finished()) handle->abort();
  }
};

/// The most chunks handed to one Python call: those that had arrived, taken without waiting.
constexpr std::size_t kMaxBatch = 256;

}  // namespace

Ref provider_chunk_dict(const llm::StreamChunk& chunk) {
  codec::Json::Array calls;
  for (const auto& call : chunk.tool_calls) {
    calls.emplace_back(codec::JsonObject{{"arguments", call.arguments}, {"id", codec::Json(call.id)}, {"name", codec::Json(call.name)}});
  }
  codec::JsonObject dict{{"delta", chunk.delta ? codec::Json(*chunk.delta) : codec::Json()},
                         {"finish_reason", chunk.finish_reason ? codec::Json(*chunk.finish_reason) : codec::Json()},
                         {"tool_calls", codec::Json(std::move(calls))}};
  return json_to_py(codec::Json(std::move(dict)), Trust::Untrusted);
}

namespace {

[[noreturn]] void raise_model_failure(RaiseFailure raise_failure, const ServiceError& error) {
  if (raise_failure != nullptr) raise_failure(error);
  throw Error(error.message());
}

}  // namespace

namespace {

/// The stream `model` opens for `request`; its failure is thrown by `raise_failure`.
rt::Task<SharedStream> open_stream(llm::CompletionModelPtr model, llm::ModelRequest request,
                                   RaiseFailure raise_failure) {
  try {
    co_return co_await model->stream(std::move(request));
  } catch (const ServiceError& error) {
    raise_model_failure(raise_failure, error);
  }
}

/// Adds the chunks that have arrived already to `batch`, up to `kMaxBatch`; the first that has not is
/// left pulling in `ahead`. Returns whether the stream ended.
bool take_arrived(const SharedStream& stream, std::vector<llm::StreamChunk>& batch, PullAhead& ahead) {
  while (batch.size() < kMaxBatch) {
    rt::JoinHandle<NextChunk> handle = rt::Runtime::shared().spawn_here(next_of(stream));
    if (!handle.is_finished()) {
      ahead.handle = std::move(handle);
      return false;
    }
    NextChunk more = handle.take_finished();
    if (!more) return true;
    batch.push_back(std::move(*more));
  }
  return false;
}

}  // namespace

rt::Task<void> run_with_callback(llm::CompletionModelPtr model, llm::ModelRequest request, std::shared_ptr<Ref> on_chunk,
                                 ChunkToDict to_dict, RaiseFailure raise_failure) {
  const Locals* current = task_locals.get();
  Locals locals = current ? *current : Locals();
  SharedStream stream = co_await open_stream(std::move(model), std::move(request), raise_failure);
  PullAhead ahead;
  for (;;) {
    std::vector<llm::StreamChunk> batch;
    std::exception_ptr failure;
    bool ended = false;
    try {
      NextChunk first;
      if (ahead.handle) {
        rt::JoinHandle<NextChunk> handle = std::move(*ahead.handle);
        ahead.handle.reset();
        first = co_await detail::join_or_abort(std::move(handle));
      } else {
        first = co_await stream->next();
      }
      if (!first) co_return;
      batch.push_back(std::move(*first));
      // Chunks that have arrived already go in the same call; the first that has not is awaited meanwhile.
      ended = take_arrived(stream, batch, ahead);
    } catch (const ServiceError& error) {
      if (batch.empty()) raise_model_failure(raise_failure, error);
      try {
        raise_model_failure(raise_failure, error);
      } PLOVEN_CATCH_ALL {
        failure = std::current_exception();  // after the chunks before it
      }
    }
    auto handing = std::make_shared<ChunkBatch>(ChunkBatch{std::move(batch)});
    try {
      // One call per awaitable the callback returns: the chunks after it are handed over once it finished.
      while (handing->next < handing->chunks.size()) {
        co_await call_python<std::monostate>(locals, CallOn::Thread,
                                             std::make_unique<ChunkCall>(on_chunk, handing, to_dict));
      }
    } catch (const PythonCallError& error) {
      throw PythonError(*error.exception());  // the callback's own exception, raised as it is
    }
    if (failure) std::rethrow_exception(failure);
    if (ended) co_return;
  }
}

namespace {

// ---- the Python class ----

struct StreamValue {
  std::shared_ptr<StreamState> state;
};

Ref anext(PyObject* self) {
  std::shared_ptr<StreamState> state = reinterpret_cast<Instance<StreamValue>*>(self)->value->state;
  // The pull that opens the stream runs in the caller's loop and context: a wrapper that calls Python code
  // while the stream is opened (a usage sink, a request hook) reaches it there. Later pulls only read.
  const bool opened = state->opened.load(std::memory_order_acquire);
  rt::Task<ChunkForReader> body =
      opened ? pull(std::move(state)) : task_locals.scope(capture_locals(), pull(std::move(state)));
  // A chunk already received (the usual case once a stream flows) is handed out without a thread hop.
  return into_awaitable(std::move(body), [](ChunkForReader chunk) { return stream_chunk_to_dict(chunk.take()); });
}

Ref aiter(PyObject* self) { return Ref::borrow(self); }

Ref repr(PyObject*) { return to_python(std::string_view("CompletionStream(...)")); }

const ClassSpec& completion_stream_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<StreamValue>(
        "CompletionStream",
        "Async iterator over streamed completion chunks.\n\n"
        "The provider request is sent on the first ``__anext__``, so an ``async for`` loop can be\n"
        "written directly over the result of ``stream()``; each item is the chunk as a dict.\n\n"
        "Example:\n"
        "    async for chunk in provider.stream(messages):\n"
        "        print(chunk.get(\"delta\", \"\"), end=\"\")");
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_am_aiter, reinterpret_cast<void*>(&unary_entry<aiter>)});
    s.slots.push_back({Py_am_anext, reinterpret_cast<void*>(&unary_entry<anext>)});
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr>)});
    using namespace stub;
    s.stub = {method("__aiter__", {}, own("CompletionStream")),
              method("__anext__", {}, awaitable(dict(str(), any()))), method("__repr__", {}, str())};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot completion_stream_type(&completion_stream_spec);

Ref start_completion_stream(llm::CompletionModelPtr model, llm::ModelRequest request, PyObject* on_chunk) {
  if (on_chunk != nullptr && on_chunk != Py_None) {
    auto callable = std::make_shared<Ref>(Ref::borrow(on_chunk));
    return into_future(run_with_callback(std::move(model), std::move(request), std::move(callable)), [] { return none(); });
  }
  auto state = std::make_shared<StreamState>(PendingStream{std::move(request), std::move(model)});
  return wrap(completion_stream_type.get(), std::make_shared<StreamValue>(StreamValue{std::move(state)}));
}

void add_completion_stream_entry(PyObject* module) { module_add_class(module, completion_stream_type); }

void register_completion_stream_error_conversion() {
  register_error_converter([](const std::exception& error) {
    if (dynamic_cast<const StreamExhausted*>(&error) == nullptr) return false;
    PyErr_SetString(PyExc_StopAsyncIteration, "stream exhausted");
    return true;
  });
}

}  // namespace ploven::py
