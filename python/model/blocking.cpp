// `BlockingModel` and `BlockingEmbeddingModel`: a `Model` or an `EmbeddingModel` driven from synchronous code. The engine call runs on a runtime of its own,
// "ploven-blocking", built by the first blocking call. It starts on the calling thread and, when it waits,
// goes on on that runtime's workers; meanwhile the calling thread runs a private asyncio loop, so that a
// model written in Python (a `Model` subclass, middleware) has a loop to run on. The interpreter lock is
// released whenever the call runs here or that loop waits. Each thread keeps its private loop for its later
// calls.

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <variant>

#include "platform/core/error.h"
#include "platform/core/forced_unwind.h"
#include "platform/runtime/fork.h"
#include "platform/runtime/runtime.h"
#include "python/bind/asyncio.h"
#include "python/model/blocking.h"
#include "python/model/model.h"
#include "python/model/options.h"
#include "python/registry.h"
#include "python/types/classes.h"
#include "python/types/embedding.h"

namespace ploven::py {

namespace {

/// What a `BlockingModel` holds.
struct BlockingModelValue {
  llm::CompletionModelPtr model;
};

/// The runtime of the blocking calls: built once, by the first call, and never shut down. Lock held; it is
/// released only while the first call builds the runtime. A forked child has none of its threads: it forgets
/// the parent's and builds its own at its first blocking call. (Built under a mutex that the child builds
/// anew, not as a function's static, whose guard a fork would copy held while another thread built it.)
std::atomic<rt::Runtime*> built_runtime{nullptr};
std::mutex building_runtime;

[[maybe_unused]] const bool blocking_runtime_forgotten_in_children = (rt::on_fork_child([] {
  built_runtime.store(nullptr, std::memory_order_relaxed);
  ::new (static_cast<void*>(&building_runtime)) std::mutex();
}), true);

rt::Runtime& blocking_runtime() {
  if (rt::Runtime* runtime = built_runtime.load(std::memory_order_acquire)) return *runtime;
  GilRelease unlocked;
  std::lock_guard lock(building_runtime);
  if (rt::Runtime* runtime = built_runtime.load(std::memory_order_acquire)) return *runtime;
  rt::Runtime* runtime = nullptr;
  try {
    // Deliberately never destroyed: its threads end with the process.
    runtime = std::make_unique<rt::Runtime>(rt::Runtime::Options{.thread_name = "ploven-blocking"}).release();
  } catch (const std::exception& error) {
    fatal(std::string("the ploven-blocking runtime failed to start: ") + error.what());
  }
  built_runtime.store(runtime, std::memory_order_release);
  return *runtime;
}

template <class T>
using Outcome = std::variant<std::monostate, T, std::exception_ptr>;

/// Wakes the private loop once the engine call has ended: completes its future.
class WakeLoop final : public PythonJob {
 public:
  explicit WakeLoop(Ref future) : future_(std::move(future)) {}
  void run() override {
    if (!future_done(future_.get())) future_set_result(future_.get(), none());
  }

 private:
  Ref future_;
};

/// Where the engine call leaves its outcome for the calling thread. The call starts on the calling
/// thread; most end there without waiting, and the caller takes the outcome at once. One that waits ends
/// on the runtime's workers, and whichever of the two sides comes second (the call ending, the caller
/// settling down to wait on its loop) sees the other in `state`: only then does the call wake the loop.
template <class T>
struct Handoff {
  static constexpr int kRunning = 0;  // neither side is done
  static constexpr int kWaiting = 1;  // the caller waits on its loop: `loop` and `wake` are set
  static constexpr int kDone = 2;     // the outcome is in

  Outcome<T> outcome;
  std::atomic<int> state{kRunning};
  std::shared_ptr<AsyncioLoop> loop;
  std::unique_ptr<WakeLoop> wake;
};

template <class T>
rt::Task<void> run_then_hand_over(rt::Task<T> body, std::shared_ptr<Handoff<T>> handoff) {
  try {
    handoff->outcome = co_await std::move(body);
  } PLOVEN_CATCH_ALL {
    handoff->outcome = std::current_exception();
  }
  if (handoff->state.exchange(Handoff<T>::kDone, std::memory_order_acq_rel) == Handoff<T>::kWaiting) {
    handoff->loop->post(std::move(handoff->wake));
  }
}

constexpr const char* kPrivateLoopName = "ploven.BlockingModel.loop";

// Closes the private loop its capsule holds as the capsule goes. The capsule is what the thread's state
// dict keeps: it goes with the thread's state, at once, while the loop's self-pipe and selector are
// still whole. A loop left to the cyclic collector instead keeps its three descriptors open until a
// collection, and its finalizer, run after its sockets' own, reports "Invalid file descriptor: -1".
void close_private_loop(PyObject* capsule) {
  auto* loop = static_cast<PyObject*>(PyCapsule_GetPointer(capsule, kPrivateLoopName));
  if (loop == nullptr) return;
  // The interpreter's last thread states go after its modules: the main thread's loop was closed at exit.
  if (!_Py_IsFinalizing()) {
    const ErrorStateGuard keep;  // an exception pending as the thread state goes stays as it was
    Ref running = Ref::steal(PyObject_CallMethod(loop, "is_running", nullptr));
    if (running && running.get() == Py_False) {
      Ref closed = Ref::steal(PyObject_CallMethod(loop, "close", nullptr));
      if (!closed) PyErr_WriteUnraisable(loop);
    } else if (!running) {
      PyErr_WriteUnraisable(loop);
    }
  }
  Py_DECREF(loop);
}

/// The calling thread's private asyncio loop, made by its first blocking call and kept in the thread's
/// state dict, inside a capsule that closes it when the thread's state goes. Lock held.
Ref private_loop() {
  PyObject* state = PyThreadState_GetDict();
  if (state == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "no thread state dict for the blocking call");
    throw_python_error();
  }
  if (PyObject* kept = PyDict_GetItemString(state, kPrivateLoopName)) {
    if (auto* loop = static_cast<PyObject*>(PyCapsule_GetPointer(kept, kPrivateLoopName))) {
      Ref closed = checked(PyObject_CallMethod(loop, "is_closed", nullptr));
      if (closed.get() == Py_False) return Ref::borrow(loop);
    } else {
      throw_python_error();
    }
  }
  Ref asyncio = checked(PyImport_ImportModule("asyncio"));
  Ref loop = checked(PyObject_CallMethod(asyncio.get(), "new_event_loop", nullptr));
  Ref capsule = checked(PyCapsule_New(loop.get(), kPrivateLoopName, close_private_loop));
  Py_INCREF(loop.get());  // the capsule's reference, which close_private_loop gives back
  if (PyDict_SetItemString(state, kPrivateLoopName, capsule.get()) < 0) throw_python_error();
  // The main thread's state goes only after the modules the loop's close needs: it closes at exit.
  Ref threading = checked(PyImport_ImportModule("threading"));
  Ref current = checked(PyObject_CallMethod(threading.get(), "current_thread", nullptr));
  Ref main = checked(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  if (current.get() == main.get()) {
    Ref atexit = checked(PyImport_ImportModule("atexit"));
    Ref close = checked(PyObject_GetAttrString(loop.get(), "close"));
    checked(PyObject_CallMethod(atexit.get(), "register", "O", close.get()));
  }
  return loop;
}

/// The outcome of a finished call; a model error becomes the model layer's Python error.
template <class T>
T take_outcome(Outcome<T>& outcome) {
  if (auto* error = std::get_if<std::exception_ptr>(&outcome)) {
    try {
      std::rethrow_exception(*error);
    } catch (const ServiceError& failure) {
      throw completion_error(failure);
    }
  }
  return std::move(std::get<T>(outcome));
}

/// Runs `body` and returns its result; a model error becomes the model layer's Python error. The call
/// starts on the calling thread, the interpreter lock released, and one that ends without waiting is
/// answered there. One that waits goes on on the blocking runtime while the calling thread runs its
/// private loop. Refused where a loop or engine task runs.
template <class T>
T drive_blocking(rt::Task<T> body, const char* method, const char* instead) {
  if (rt::Runtime::current() != nullptr || running_asyncio_loop_or_null() != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, (std::string(method) + " blocks its thread: call it where no event loop or "
                                         "engine task runs (" + instead + " instead)").c_str());
    throw_python_error();
  }
  Ref loop = private_loop();
  Ref context = checked(PyContext_CopyCurrent());
  auto locals = std::make_shared<const AsyncioLocals>(AsyncioLocals{AsyncioLoop::of(loop.get()), std::move(context)});
  rt::Runtime& runtime = blocking_runtime();
  auto handoff = std::make_shared<Handoff<T>>();
  {
    GilRelease unlocked;
    // The scope inside: one that cannot be set fails the body, whose failure is handed over as its outcome.
    runtime.spawn_here(run_then_hand_over<T>(task_locals.scope(Locals(locals), std::move(body)), handoff)).detach();
  }
  if (handoff->state.load(std::memory_order_acquire) != Handoff<T>::kDone) {
    Ref future = new_future(loop.get());
    handoff->loop = locals->asyncio_loop;
    handoff->wake = std::make_unique<WakeLoop>(future.clone());
    if (handoff->state.exchange(Handoff<T>::kWaiting, std::memory_order_acq_rel) == Handoff<T>::kDone) {
      handoff->wake.reset();  // ended meanwhile: nothing to wait for
    } else {
      checked(PyObject_CallMethod(loop.get(), "run_until_complete", "O", future.get()));
    }
  }
  return take_outcome(handoff->outcome);
}

Ref blocking_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Param params[] = {{"model"}};
  static constexpr Signature signature("BlockingModel", params);
  auto bound = bind_tuple<1>(signature, args, kwargs);
  expect_model(bound[0], {nullptr, "model"});
  return wrap(type, std::make_shared<BlockingModelValue>(BlockingModelValue{model_as_completion_model(bound[0])}));
}

Ref blocking_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"messages"}, {"options", false}};
  static constexpr Signature signature("complete", params);
  auto bound = bind<2>(signature, args, nargs, kwnames);
  const BlockingModelValue& value = *expect_instance<BlockingModelValue>(self, Py_TYPE(self), {nullptr, "self"}).value;
  // The messages are looked up where they are; a response cache's hit is answered from them at once, and
  // only a call that goes out copies them into its request (no Python code runs in between).
  std::vector<std::shared_ptr<llm::ChatMessage>> held;
  const std::vector<const llm::ChatMessage*> borrowed =
      borrow_chat_messages(bound[0], {"BlockingModel.complete", "messages"}, held);
  llm::ModelRequest request;
  apply_model_options(request, bound[1] == Py_None ? nullptr : bound[1], "BlockingModel.complete");
  if (std::optional<llm::ModelResponse> at_once = value.model->answer_at_once(request, borrowed)) {
    return PyConv<llm::ModelResponse>::to_py(std::move(*at_once));
  }
  request.messages.reserve(borrowed.size());
  for (const llm::ChatMessage* message : borrowed) request.messages.push_back(*message);
  llm::ModelResponse response = drive_blocking(value.model->complete(std::move(request)), "BlockingModel.complete()",
                                               "await Model.complete()");
  return PyConv<llm::ModelResponse>::to_py(std::move(response));
}

Ref blocking_model_id(PyObject* self) {
  return to_python(reinterpret_cast<Instance<BlockingModelValue>*>(self)->value->model->model_id());
}

Ref blocking_repr(PyObject* self) {
  return to_python("BlockingModel(model_id='" + reinterpret_cast<Instance<BlockingModelValue>*>(self)->value->model->model_id() + "')");
}

const ClassSpec& blocking_model_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<BlockingModelValue>(
        "BlockingModel",
        "BlockingModel(model)\n--\n\n"
        "Blocking sibling of [`Model`].\n\n"
        "Wrap any `Model` with `BlockingModel(model)` to drive\n"
        "`complete()` synchronously from non-async Python contexts (CLIs, REPLs,\n"
        "scripts, sync libraries). Streaming is not exposed here — use the async\n"
        "API or pass an `on_chunk` callback to the regular model when you need\n"
        "partial chunks.");
    s.slots.push_back(constructor<blocking_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<blocking_repr>)});
    s.methods = {method<blocking_complete>(
        "complete",
        "complete($self, messages, options=None)\n--\n\n"
        "Synchronously perform a chat completion. Blocks the calling thread.")};
    s.properties = {property<blocking_model_id>("model_id", "The model id reported by the wrapped provider.")};
    using namespace stub;
    s.stub = {constructor({{"model", own("Model")}}),
              method("complete", {{"messages", sequence(own("ChatMessage"))}, {"options", optional(own("ModelOptions"))}},
                     own("ModelResponse")),
              attr("model_id", str())};
    return s;
  }();
  return spec;
}

// ---- BlockingEmbeddingModel ----

struct BlockingEmbeddingValue {
  llm::EmbeddingModelPtr model;
};

const llm::EmbeddingModelPtr& blocking_embedding_of(PyObject* self) {
  return reinterpret_cast<Instance<BlockingEmbeddingValue>*>(self)->value->model;
}

Ref blocking_embedding_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Param params[] = {{"model"}};
  static constexpr Signature signature("BlockingEmbeddingModel", params);
  auto bound = bind_tuple<1>(signature, args, kwargs);
  llm::EmbeddingModelPtr inner = embedding_model_inner(bound[0], {nullptr, "model"});
  if (!inner) {
    PyErr_SetString(PyExc_ValueError, "BlockingEmbeddingModel: source EmbeddingModel has no inner provider");
    throw_python_error();
  }
  return wrap(type, std::make_shared<BlockingEmbeddingValue>(BlockingEmbeddingValue{std::move(inner)}));
}

Ref blocking_embed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"texts"}};
  static constexpr Signature signature("embed", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  std::vector<std::string> texts = extract_string_list(bound[0], {nullptr, "texts"});
  llm::EmbeddingModelPtr model = blocking_embedding_of(self);
  return embedding_response_into_py(
      drive_blocking(model->embed(std::move(texts)), "BlockingEmbeddingModel.embed()", "await EmbeddingModel.embed()"));
}

Ref blocking_embedding_model_id(PyObject* self) { return to_python(blocking_embedding_of(self)->model_id()); }
Ref blocking_embedding_dimensions(PyObject* self) {
  return to_python(static_cast<std::uint64_t>(blocking_embedding_of(self)->dimensions()));
}
Ref blocking_embedding_repr(PyObject* self) {
  const llm::EmbeddingModelPtr& model = blocking_embedding_of(self);
  return to_python("BlockingEmbeddingModel(model_id='" + model->model_id() + "', dimensions=" +
                   std::to_string(model->dimensions()) + ")");
}

const ClassSpec& blocking_embedding_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<BlockingEmbeddingValue>(
        "BlockingEmbeddingModel",
        "BlockingEmbeddingModel(model)\n--\n\n"
        "Blocking sibling of [`EmbeddingModel`].\n\n"
        "Wrap an `EmbeddingModel` that holds a provider to drive `embed()` synchronously from\n"
        "non-async Python contexts.");
    s.slots.push_back(constructor<blocking_embedding_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<blocking_embedding_repr>)});
    s.methods = {method<blocking_embed>("embed", "embed($self, texts)\n--\n\nSynchronously embed a list of texts.")};
    s.properties = {property<blocking_embedding_model_id>("model_id", "The model id reported by the wrapped embedding provider."),
                    property<blocking_embedding_dimensions>("dimensions", "Output dimensionality.")};
    using namespace stub;
    s.stub = {constructor({{"model", own("EmbeddingModel")}}),
              method("embed", {{"texts", sequence(str())}}, own("EmbeddingResponse")), attr("model_id", str()),
              attr("dimensions", integer())};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot blocking_model_type(&blocking_model_spec);
TypeSlot blocking_embedding_model_type(&blocking_embedding_spec);

void add_blocking_model_entry(PyObject* module) {
  module_add_class(module, blocking_model_type);
  module_add_class(module, blocking_embedding_model_type);
}

}  // namespace ploven::py
