// The two bridges between engine byte streams and Python's asynchronous iteration: `AsyncByteIter` (an
// engine stream read with `async for`) and the pump that turns a Python async iterator into an engine
// stream. An `AsyncByteIter` pulls the stream itself, on the reader's thread as far as the stream goes
// without waiting, so that chunks at hand cost no hop between threads; the pump decouples the Python
// producer from the engine consumer with a bounded channel of kStreamChannelCapacity items fed by one
// task on the shared runtime. Either way content is never buffered whole and a slow reader holds the
// producer back. A `bytes` chunk from Python is carried by reference, not copied, and reaches a Python
// reader as that same object.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/core/forced_unwind.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "python/bind/asyncio.h"
#include "python/byte_input.h"
#include "python/content/content.h"

namespace ploven::py {

namespace {

using llm::content::ByteStream;
using llm::content::Chunk;
using llm::content::StreamItem;
using llm::content::StreamReceiver;
using llm::content::StreamSender;

// ---- engine -> Python ----

/// What a finished pull of the stream gave: its next item (none at its end), or the exception it threw.
struct Pulled {
  std::optional<StreamItem> item;
  std::exception_ptr failure;
};

/// What an `AsyncByteIter` reads: the stream, the pull of it under way, what a finished pull gave that no
/// reader has taken yet, and whether the stream ended (it gave its end or an error, which is its last
/// item, or its pull threw). Readers take turns through the lock.
struct Puller {
  ByteStream source;
  /// The next item being read by a task of its own: a reader that gives up (its awaitable cancelled)
  /// while it waits leaves the pull going, and the next reader takes its item.
  std::optional<rt::JoinHandle<Pulled>> pending;
  /// The outcome of a finished pull, kept here until a reader's answer is made from it (see `Turn`).
  std::optional<Pulled> ready;
  bool ended = false;

  /// Whether the next answer is at hand: the outcome of a pull, or the end.
  bool answerable() const { return ended || ready.has_value(); }

  /// Moves the outcome of the pull under way to `ready` once it has finished.
  void collect() {
    if (!pending || !pending->is_finished()) return;
    ready = pending->take_finished();
    pending.reset();
  }

  /// The next answer, taken out of here (`answerable` holds): the item, or the pull's exception
  /// rethrown. The end, an error item or an exception ends the stream, which is released at once.
  std::optional<StreamItem> take_answer() {
    if (ended) return std::nullopt;
    Pulled pulled = std::move(*ready);
    ready.reset();
    if (pulled.failure) {
      end();
      std::rethrow_exception(pulled.failure);
    }
    if (!pulled.item || std::holds_alternative<ServiceError>(*pulled.item)) end();
    return std::move(pulled.item);
  }

  void end() {
    pending.reset();
    ready.reset();
    ended = true;
    source = ByteStream();
  }
};
using PullCell = rt::Mutex<Puller>;

/// A reader's turn at the stream, with its answer at hand in the puller. The turn is held until the
/// answer is made on the loop's thread, and only then is the item taken out: a reader whose awaitable
/// was cancelled before that drops its turn and the item stays for the next reader, in order.
struct Turn {
  std::shared_ptr<PullCell> cell;  // outlives the guard
  rt::MutexGuard<Puller> guard;
};

/// The next item of the stream in `cell` (whose lock the caller holds until the pull is started).
rt::Task<Pulled> next_of(std::shared_ptr<PullCell> /*keep*/, ByteStream* source) {
  try {
    std::optional<StreamItem> item = co_await source->next();  // not inside the braces (coroutine rules, DEVELOPERS.md)
    co_return Pulled{std::move(item), nullptr};
  } PLOVEN_CATCH_ALL {
    co_return Pulled{std::nullopt, std::current_exception()};
  }
}

/// Starts the next pull on the calling thread, where it runs until it first has to wait (a file or
/// memory source usually has the item at hand, and so it is read without any hop between threads).
void start_pull(const std::shared_ptr<PullCell>& cell, Puller& puller) {
  puller.pending = rt::Runtime::shared().spawn_here(next_of(cell, &puller.source));
}

/// The next pull for a reader on the calling thread: the item itself when the source has it at hand
/// (no task is started for it), else a pull started as above.
void pull_here(const std::shared_ptr<PullCell>& cell, Puller& puller) {
  try {
    ByteStream::Polled polled = puller.source.try_next();
    if (!polled.waits) {
      puller.ready = Pulled{std::move(polled.item), nullptr};
      return;
    }
  } PLOVEN_CATCH_ALL {
    puller.ready = Pulled{std::nullopt, std::current_exception()};
    return;
  }
  start_pull(cell, puller);
}

/// The turn of a reader that could not be answered at once, once its answer is at hand.
rt::Task<Turn> pull(std::shared_ptr<PullCell> cell) {
  rt::MutexGuard<Puller> guard = co_await cell->lock();
  Puller& puller = *guard;
  if (!puller.answerable()) {
    if (!puller.pending) start_pull(cell, puller);
    Pulled pulled = co_await *puller.pending;  // a cancelled reader leaves it pending
    puller.ready = std::move(pulled);
    puller.pending.reset();
  }
  co_return Turn{std::move(cell), std::move(guard)};
}

// ---- chunks that are Python `bytes` objects ----

/// Owns a reference to a `bytes` object (of exactly that type, so immutable) whose buffer a chunk
/// carries. The reference may be dropped on any thread (Ref queues it for the interpreter lock).
struct PyBytesOwner {
  Ref bytes;
};
struct PyBytesOwnerDelete {
  void operator()(PyBytesOwner* owner) const noexcept { delete owner; }
};

/// A chunk over the buffer of `value`, an exact `bytes` object, without copying it. Lock held.
Chunk chunk_of_bytes(PyObject* value) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value)),
                                      static_cast<std::size_t>(PyBytes_GET_SIZE(value)));
  return Chunk(std::shared_ptr<const void>(new PyBytesOwner{Ref::borrow(value)}, PyBytesOwnerDelete{}), bytes);
}

/// The chunk as a `bytes` object: the object it was made from when it is the whole of one (it passed
/// through the engine untouched), else a new one holding a copy. Lock held.
Ref bytes_of_chunk(const Chunk& chunk) {
  if (std::get_deleter<PyBytesOwnerDelete>(chunk.owner()) != nullptr) {
    PyObject* object = static_cast<const PyBytesOwner*>(chunk.owner().get())->bytes.get();
    if (reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object)) == chunk.data() &&
        static_cast<std::size_t>(PyBytes_GET_SIZE(object)) == chunk.size()) {
      return Ref::borrow(object);
    }
  }
  return to_python_bytes(chunk.bytes());
}

/// The reader's answer, made on the loop's thread for an awaitable that is still live. Lock held.
Ref answer(Turn turn) {
  std::optional<StreamItem> item = turn.guard->take_answer();
  if (!item) {
    PyErr_SetString(PyExc_StopAsyncIteration, "stream exhausted");
    throw_python_error();
  }
  if (auto* error = std::get_if<ServiceError>(&*item)) throw *error;
  return bytes_of_chunk(std::get<Chunk>(*item));
}

Ref anext(PyObject* self) {
  std::shared_ptr<PullCell> cell = reinterpret_cast<Instance<PullCell>*>(self)->value;
  require_awaitable_loop();
  // Unless another reader is at it, the stream is pulled here: its next item is usually at hand, and
  // then answered at once.
  if (std::optional<rt::MutexGuard<Puller>> guard = cell->try_lock()) {
    Puller& puller = **guard;
    if (!puller.answerable() && !puller.pending) pull_here(cell, puller);
    puller.collect();
    if (puller.answerable()) return into_awaitable(Progress<Turn>(Turn{std::move(cell), std::move(*guard)}), &answer);
  }
  // Left pending for a task that waits its turn.
  return into_awaitable(pull(std::move(cell)), &answer);
}

PyObject* aiter(PyObject* self) { return Py_NewRef(self); }
Ref aiter_method(PyObject* self) { return Ref::borrow(self); }

const ClassSpec& iter_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<PullCell>(
        "AsyncByteIter",
        "Async iterator over a ``ByteStream``, implementing the ``__aiter__`` / ``__anext__`` protocol so\n"
        "that Python code can write ``async for chunk in stream: ...``; each chunk arrives as a ``bytes``\n"
        "object. Each ``__anext__`` pulls the next chunk from the underlying stream; a chunk the stream has at\n"
        "hand is answered at once, without a turn of the event loop.\n\n"
        "``__anext__`` returns an awaitable that resolves to the next chunk or raises\n"
        "``StopAsyncIteration`` when the stream is exhausted; errors of the source stream surface as the\n"
        "module's error type.\n\n"
        "Instances are produced by the runtime (for example as ``body[\"stream\"]`` in a streaming ``put``\n"
        "callback, or by ``ContentStore.fetch_stream``) and are not constructible from Python.");
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_am_aiter, reinterpret_cast<void*>(&aiter)});
    s.slots.push_back({Py_am_anext, reinterpret_cast<void*>(&unary_entry<anext>)});
    s.methods = {
        coexisting(noargs_method<aiter_method>(
            "__aiter__", "__aiter__($self, /)\n--\n\nReturn ``self``; the iterator is its own async iterator.")),
        coexisting(noargs_method<anext>(
            "__anext__",
            "__anext__($self, /)\n--\n\nReturn an awaitable that resolves to the next chunk as ``bytes``, or raises\n"
            "``StopAsyncIteration`` when the underlying stream is exhausted; errors of the source stream surface as\n"
            "the module's error type.")),
    };
    using namespace stub;
    s.stub = {method("__aiter__", {}, own("AsyncByteIter")), method("__anext__", {}, awaitable(bytes()))};
    return s;
  }();
  return spec;
}

// ---- Python -> engine ----

/// `async def _steps(iterator, count, end, held)`: advances the iterator up to `count` times, on the loop,
/// and returns what each step gave: a value, `end` for StopAsyncIteration (or a subclass: the normal end),
/// or `_Failed(dispatch, error)` for a step that raised (calling `__anext__()`, or awaiting what it
/// returned). It stops after the first that is not a value. The first step is awaited; once a value is in
/// hand, further steps go only as far as they get without waiting (one hop to the loop thus serves the
/// chunks already there, and a chunk given is never held back until the next one comes). A step that has
/// to wait goes on as a task of its own, kept in `held[0]` and awaited first by the next
/// call: as a task the loop knows it, and cancels it with its other tasks when it closes.
///
/// A step may also begin after the loop has cancelled its tasks (the reader made room while the loop
/// was closing, or a call posted before came in late); it would hold the generator running when the loop
/// then closes its async generators. So each pump keeps a watch task of the loop's own, pending for as
/// long as the pump lives (`held[1]` is the future it waits on): once the loop has cancelled it, no step
/// begins, and the call ends as a cancelled one.
constexpr const char* kStepSource = R"(
import asyncio


class _Failed:
    __slots__ = ("dispatch", "error")

    def __init__(self, dispatch, error):
        self.dispatch = dispatch
        self.error = error


def _resume(it, yielded):
    # The rest of an awaitable whose first step was taken by hand and waits on `yielded`.
    while True:
        try:
            sent = yield yielded
        except BaseException as error:
            throw = getattr(it, "throw", None)
            if throw is None:
                raise
            try:
                yielded = throw(error)
            except StopIteration as stop:
                return stop.value
            continue
        try:
            yielded = next(it) if sent is None else it.send(sent)
        except StopIteration as stop:
            return stop.value


class _Started:
    __slots__ = ("it", "yielded", "resumed")

    def __init__(self, it, yielded):
        self.it = it
        self.yielded = yielded
        self.resumed = False

    def __await__(self):
        self.resumed = True
        return _resume(self.it, self.yielded)

    def end_unresumed(self, task):
        # A task cancelled before its first step never reached the step: it ends here as the
        # cancellation would have ended it (else the async generator would stay running for good).
        if self.resumed:
            return
        self.resumed = True
        throw = getattr(self.it, "throw", None)
        if throw is not None:
            try:
                throw(asyncio.CancelledError())
            except (Exception, asyncio.CancelledError):
                pass


async def _wait(future):
    await future


def watch(loop):
    # The future that the pump's watch task waits on: the loop cancels it, synchronously, when it cancels
    # its tasks. A watch of a pump that went away is collected with it, without a warning.
    stopper = loop.create_future()
    task = loop.create_task(_wait(stopper))
    try:
        task._log_destroy_pending = False
    except AttributeError:
        pass
    return stopper


def _unwatch(held):
    # The pump ended: its watch ends too.
    stopper = held[1]
    if stopper is not None and not stopper.done():
        stopper.set_result(None)


async def _finish(awaitable):
    try:
        return True, await awaitable
    except Exception as error:
        return False, error


def _ending(error, end):
    # What a pull that raised puts last in a batch: the stream's end, or its failure.
    return end if isinstance(error, StopAsyncIteration) else _Failed(False, error)


async def _steps(iterator, count, end, held):
    if held[1] is None:
        held[1] = watch(asyncio.get_running_loop())
    out = []
    for _ in range(count):
        if held[0] is not None:
            task, held[0] = held[0], None
            done, value = await task
            if done:
                out.append(value)
                continue
            out.append(_ending(value, end))
            break
        if held[1].cancelled():
            # The loop is closing: it has cancelled its tasks, and will close the generator.
            raise asyncio.CancelledError()
        try:
            awaitable = iterator.__anext__()
        except Exception as error:
            out.append(_Failed(True, error))
            break
        if out:
            try:
                it = awaitable.__await__()
                yielded = next(it)
            except StopIteration as stop:
                out.append(stop.value)
                continue
            except Exception as error:
                out.append(_ending(error, end))
                break
            started = _Started(it, yielded)
            held[0] = asyncio.ensure_future(_finish(started))
            held[0].add_done_callback(started.end_unresumed)
            break
        try:
            out.append(await awaitable)
        except Exception as error:
            out.append(_ending(error, end))
            break
    if out and (out[-1] is end or isinstance(out[-1], _Failed)):
        _unwatch(held)
    return out
)";

struct StepHelpers {
  Ref steps;
  Ref failed_type;
  Ref end;
  Ref watch;
  Ref unwatch;
};

const StepHelpers& step_helpers() {
  static StepHelpers* helpers = nullptr;  // made once, with the interpreter lock; kept for the process
  if (helpers != nullptr) return *helpers;
  Ref globals = Ref::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) throw_python_error();
  Ref code = Ref::steal(Py_CompileString(kStepSource, "<ploven.content>", Py_file_input));
  if (!code) throw_python_error();
  Ref done = Ref::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  if (!done) throw_python_error();
  Ref end = Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  if (!end) throw_python_error();
  if (helpers == nullptr) {
    helpers = new StepHelpers{Ref::borrow(PyDict_GetItemString(globals.get(), "_steps")),
                              Ref::borrow(PyDict_GetItemString(globals.get(), "_Failed")), std::move(end),
                              Ref::borrow(PyDict_GetItemString(globals.get(), "watch")),
                              Ref::borrow(PyDict_GetItemString(globals.get(), "_unwatch"))};
  }
  return *helpers;
}

constexpr std::string_view kChunkRefusal =
    "failed to extract chunk: TypeError: async iterator must yield bytes, bytearray, or a buffer-protocol object";

/// A byte-string value copied: `bytes` directly, else any sequence of integers 0..255 (not a str).
std::optional<std::vector<std::uint8_t>> byte_string_of(PyObject* value) {
  if (PyBytes_Check(value)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value));
    return std::vector<std::uint8_t>(data, data + PyBytes_GET_SIZE(value));
  }
  try {
    return read_byte_input(value, "value");
  } catch (const PythonError&) {
    return std::nullopt;  // the reading error itself is not reported
  }
}

/// What some steps of the pump gave, in order: chunks, then possibly the last item (an error) or the
/// end of the iteration.
struct Steps {
  std::vector<Chunk> chunks;
  std::optional<ServiceError> failure;
  bool ended = false;
  bool unwatched = false;  // the call ended the iteration itself, and let the pump's watch go
};

/// The pumped iterator, and the step of it a call of `_steps` left waiting and the pump's watch (a
/// two-item list).
struct Pumped {
  Ref iterator;
  Ref held;
};

/// `__anext__()` steps of the pumped iterator as one call of the road, on the loop: as many as the
/// channel has room for when the call is made, and one more, which the pump holds while it waits for
/// room. Counted then rather than when the call is posted: the reader runs on the same loop and has
/// usually emptied the channel by the time the loop takes the call.
class AnextCall final : public PythonCall<Steps> {
 public:
  AnextCall(std::shared_ptr<const Pumped> pumped, std::function<std::size_t()> room)
      : pumped_(std::move(pumped)), room_(std::move(room)) {}

  Ref call() override {
    const StepHelpers& helpers = step_helpers();
    Ref count = to_python(static_cast<std::uint64_t>(room_() + 1));
    Ref steps = Ref::steal(PyObject_CallFunctionObjArgs(helpers.steps.get(), pumped_->iterator.get(), count.get(),
                                                        helpers.end.get(), pumped_->held.get(), nullptr));
    if (!steps) throw_python_error();
    return steps;
  }
  bool awaits(PyObject*) override { return true; }
  Steps convert(PyObject* values) override {
    const StepHelpers& helpers = step_helpers();
    Steps out;
    const Py_ssize_t size = PyList_Check(values) ? PyList_GET_SIZE(values) : 0;
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* value = PyList_GET_ITEM(values, i);
      if (value == helpers.end.get()) {
        out.ended = out.unwatched = true;
        break;
      }
      if (Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(helpers.failed_type.get())) {
        out.unwatched = true;
        Ref dispatch = Ref::steal(PyObject_GetAttrString(value, "dispatch"));
        Ref error = Ref::steal(PyObject_GetAttrString(value, "error"));
        if (!dispatch || !error) throw_python_error();
        out.failure = ServiceError::request(
            std::string(dispatch.get() == Py_True ? "__anext__ dispatch failed: " : "Python async iterator raised: ") +
            exception_display(error.get()));
        break;
      }
      if (PyBytes_CheckExact(value)) {
        out.chunks.push_back(chunk_of_bytes(value));  // immutable: carried as it is, not copied
        continue;
      }
      std::optional<std::vector<std::uint8_t>> bytes = byte_string_of(value);
      if (!bytes) {
        out.failure = ServiceError::request(std::string(kChunkRefusal));
        break;
      }
      out.chunks.emplace_back(std::move(*bytes));
    }
    return out;
  }

 private:
  std::shared_ptr<const Pumped> pumped_;
  std::function<std::size_t()> room_;
};

/// Lets the pump's watch go (`_unwatch(held)`), on the loop: the pump ended.
class UnwatchCall final : public PythonCall<bool> {
 public:
  explicit UnwatchCall(std::shared_ptr<const Pumped> pumped) : pumped_(std::move(pumped)) {}

  Ref call() override {
    Ref done = Ref::steal(PyObject_CallOneArg(step_helpers().unwatch.get(), pumped_->held.get()));
    if (!done) throw_python_error();
    return done;
  }
  bool convert(PyObject*) override { return true; }

 private:
  std::shared_ptr<const Pumped> pumped_;
};

/// The pump's steps, sent into the channel, until the iteration or the reader ends; whether the last
/// call of the steps let the watch go.
rt::Task<bool> pump_steps(std::shared_ptr<const Pumped> pumped, Locals locals, StreamSender sender) {
  for (;;) {
    std::optional<ServiceError> failure;
    Steps steps;
    try {
      std::unique_ptr<PythonCall<Steps>> call = std::make_unique<AnextCall>(pumped, sender.room_probe());
      steps = co_await call_python<Steps>(locals, CallOn::Loop, std::move(call));
    } catch (const PythonCallError& error) {
      failure = ServiceError::request(std::string("Python async iterator raised: ") + error.what());
    } catch (const ServiceError& error) {
      failure = error;
    } catch (const BridgeError& error) {
      failure = ServiceError::request(std::string("__anext__ dispatch failed: ") + error.what());
    }
    for (Chunk& chunk : steps.chunks) {
      if (!co_await sender.send(std::move(chunk))) co_return false;
    }
    if (!failure) failure = std::move(steps.failure);
    if (failure) {
      co_await sender.send(std::move(*failure));
      co_return steps.unwatched;
    }
    if (steps.ended) co_return true;
  }
}

/// Advances the iterator on the loop of `locals`, as many steps per hop as the channel has room for and
/// one more, and sends each chunk into the channel; a failure is sent as the last item. Stops when the
/// reader is gone, releasing the iterator without closing it. Its watch goes with it.
rt::Task<void> pump(std::shared_ptr<const Pumped> pumped, Locals locals, StreamSender sender) {
  if (co_await pump_steps(pumped, locals, std::move(sender))) co_return;
  try {
    (void)co_await call_python<bool>(locals, CallOn::Loop, std::make_unique<UnwatchCall>(pumped));
  } catch (const PythonCallError&) {
  } catch (const BridgeError&) {
    // The loop closed: it cancelled the watch with its other tasks.
  }
}

ServiceError custom_error(std::string message) { return ServiceError::provider("custom", std::move(message)); }

}  // namespace

TypeSlot async_byte_iter_type(&iter_spec);

Ref async_byte_iter_from_stream(ByteStream stream) {
  return wrap(async_byte_iter_type.get(), std::make_shared<PullCell>(Puller{std::move(stream), std::nullopt, std::nullopt, false}));
}

ByteStream byte_stream_from_py(PyObject* value, Locals locals) {
  Ref aiter_method = Ref::steal(PyObject_GetAttrString(value, "__aiter__"));
  if (!aiter_method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PythonError error = PythonError::fetch();
      throw custom_error("fetch_stream() result hasattr probe failed: " + exception_display(error.value()));
    }
    clear_error_for_fallback();
    std::optional<std::vector<std::uint8_t>> bytes = byte_string_of(value);
    if (!bytes) throw custom_error("fetch_stream() must return bytes or AsyncIterator[bytes]");
    return llm::content::single_chunk_stream(std::move(*bytes));
  }
  Ref iterator = Ref::steal(PyObject_CallNoArgs(aiter_method.get()));
  if (!iterator) {
    PythonError error = PythonError::fetch();
    throw custom_error("fetch_stream() __aiter__() failed: " + exception_display(error.value()));
  }
  Ref held = Ref::steal(PyList_New(2));
  if (!held) throw_python_error();
  PyList_SET_ITEM(held.get(), 0, Py_NewRef(Py_None));
  // Watched from now on when this is the loop's thread (else from the pump's first call): a loop that
  // closes before that call is taken sees the watch among its tasks.
  PyObject* loop = locals && locals->asyncio_loop ? locals->asyncio_loop->loop() : nullptr;
  if (loop != nullptr && loop == running_asyncio_loop_or_null()) {
    Ref stopper = Ref::steal(PyObject_CallOneArg(step_helpers().watch.get(), loop));
    if (!stopper) throw_python_error();
    PyList_SET_ITEM(held.get(), 1, stopper.release());
  } else {
    PyList_SET_ITEM(held.get(), 1, Py_NewRef(Py_None));
  }
  auto pumped = std::make_shared<const Pumped>(Pumped{std::move(iterator), std::move(held)});
  std::pair<StreamSender, StreamReceiver> channel = llm::content::stream_channel();
  rt::Runtime::shared().spawn(pump(std::move(pumped), std::move(locals), std::move(channel.first))).detach();
  return llm::content::receiver_stream(std::move(channel.second));
}

}  // namespace ploven::py
