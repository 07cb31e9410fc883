// Test hooks of completion streams: a scripted completion model whose stream yields given chunks, fails
// to open or fails at a given item, or waits for ever on its first opening, so that `CompletionStream`
// and the callback mode are checked before the providers that use them exist.

#include <atomic>

#include "llm/types/response_codec.h"
#include "platform/error/error.h"
#include "platform/runtime/sync.h"
#include "python/model/completion_stream.h"
#include "python/providers/hosted.h"
#include "python/testing/hooks.h"
#include "python/types/classes.h"
#include "python/types/record_reader.h"

namespace ploven::py {

namespace {

// One scripted model, its streams and the Python `opens` function share this through a shared_ptr.
// `scripted_stream` fills the plain fields before it starts the stream and nothing writes them
// afterwards, so only the counter has to be atomic.
struct Script {
  std::vector<llm::StreamChunk> chunks;
  std::optional<std::string> open_error;
  // Index from 0 over the items of a stream. With 3 chunks, 1 fails in place of the second chunk,
  // 3 fails where the end would come, and 4 is not reached because the position stops at 3.
  std::optional<std::size_t> error_at;
  bool hang_first_open = false;
  std::atomic<int> opens{0};
  // Nothing signals this, so a wait on it does not finish by itself.
  rt::Notify never;
};

class ScriptedStream final : public llm::ChunkStream {
 public:
  explicit ScriptedStream(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  rt::Task<std::optional<llm::StreamChunk>> next() override {
    if (script_->error_at && *script_->error_at == at_) {
      // The position moves on before the throw, so a further call continues instead of failing
      // again: chunks a, b, c with `error_at` 1 give a, the failure, c, then the end.
      ++at_;
      throw ServiceError::completion(CompletionErrorKind::stream("scripted failure"));
    }
    // A failure placed after the last chunk leaves the position one past the size, hence >= and
    // not ==.
    if (at_ >= script_->chunks.size()) co_return std::nullopt;
    co_return script_->chunks[at_++];
  }

 private:
  std::shared_ptr<Script> script_;
  // Kept per stream and not in the script, so each opening starts again at the first chunk.
  std::size_t at_ = 0;
};

class ScriptedModel final : public llm::CompletionModel {
 public:
  explicit ScriptedModel(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::string model_id() const override { return "scripted"; }
  rt::Task<llm::ModelResponse> complete(llm::ModelRequest) override {
    throw ServiceError::unsupported("scripted");
    // Never reached, but a co_return makes this function a coroutine, so the exception goes into
    // the task instead of leaving the call itself.
    co_return llm::ModelResponse{};
  }
  rt::Task<llm::ChunkStreamPtr> stream(llm::ModelRequest) override {
    // fetch_add gives the old value, so the first opening is number 1. Counting comes before the
    // wait and the throw, so openings that hang or fail are counted too.
    const int open = script_->opens.fetch_add(1) + 1;
    if (open == 1 && script_->hang_first_open) co_await script_->never.notified();
    if (script_->open_error) throw ServiceError::auth(*script_->open_error);
    co_return std::make_unique<ScriptedStream>(script_);
  }

 private:
  std::shared_ptr<Script> script_;
};

// Frees the heap-held shared_ptr, not the script itself, which lives on while a model or stream
// still holds it.
void drop_script(PyObject* capsule) {
  delete static_cast<std::shared_ptr<Script>*>(PyCapsule_GetPointer(capsule, "ploven.Script"));
}

PyObject* opens_of(PyObject* capsule, PyObject*) {
  auto* script = static_cast<std::shared_ptr<Script>*>(PyCapsule_GetPointer(capsule, "ploven.Script"));
  // A null pointer means that the capsule lookup has already set a Python error, and returning
  // nullptr passes it on.
  return script ? PyLong_FromLong((*script)->opens.load()) : nullptr;
}

// A function object keeps a pointer to its definition, so this needs static storage.
PyMethodDef opens_def{"opens", &opens_of, METH_NOARGS, "opens()\n--\n\nHow often the stream was opened."};

// scripted_stream(chunks, on_chunk=None, *, open_error=None, error_at=None, hang_first_open=False)
//   -> (CompletionStream or awaitable, opens)
Ref scripted_stream(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"chunks"},
                                     {"on_chunk", false},
                                     {"open_error", false, true},
                                     {"error_at", false, true},
                                     {"hang_first_open", false, true}};
  static constexpr Signature signature("scripted_stream", params);
  auto bound = bind<5>(signature, args, nargs, kwnames);
  auto script = std::make_shared<Script>();
  for (const Ref& item : extract_sequence(bound[0], {"scripted_stream", "chunks"})) {
    PyRecordReader in(item.get());
    llm::StreamChunk chunk;
    codec::read_into(in, chunk);
    script->chunks.push_back(std::move(chunk));
  }
  script->open_error = PyConv<std::optional<std::string>>::from_py(bound[2], {"scripted_stream", "open_error"});
  // Both an omitted argument (null) and None leave `error_at` unset, which means no scripted
  // failure; 0 is a real index and fails the first item.
  if (bound[3] && bound[3] != Py_None) script->error_at = extract_u64(bound[3], {"scripted_stream", "error_at"});
  if (bound[4]) script->hang_first_open = extract_bool(bound[4], {"scripted_stream", "hang_first_open"});
  // The capsule gets its own shared_ptr, so `opens()` still works after the stream is gone. The
  // name must be the same text here and in both lookups, or PyCapsule_GetPointer refuses the
  // capsule.
  Ref capsule = Ref::steal(PyCapsule_New(new std::shared_ptr<Script>(script), "ploven.Script", &drop_script));
  if (!capsule) throw_python_error();
  // The function takes its own reference to the capsule as its self argument, so the local one can
  // go.
  Ref opens = Ref::steal(PyCFunction_New(&opens_def, capsule.get()));
  if (!opens) throw_python_error();
  // Started only once the script is complete, because the model reads it without a lock.
  Ref result = start_completion_stream(std::make_shared<ScriptedModel>(script), llm::ModelRequest{}, bound[1]);
  Ref pair = Ref::steal(PyTuple_Pack(2, result.get(), opens.get()));
  if (!pair) throw_python_error();
  return pair;
}

// stream_with_callback(provider, messages, on_chunk) -> awaitable: the callback mode over a provider object.
Ref stream_with_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"provider"}, {"messages"}, {"on_chunk"}};
  static constexpr Signature signature("stream_with_callback", params);
  auto bound = bind<3>(signature, args, nargs, kwnames);
  llm::CompletionModelPtr model = completion_model_of(bound[0]);
  if (!model) throw_wrong_type({"stream_with_callback", "provider"}, "a provider", bound[0]);
  llm::ModelRequest request;
  // Converted before the stream starts, so bad messages raise from the call itself and not from
  // the awaitable. The rest of the request keeps its defaults.
  request.messages = extract_chat_messages(bound[1], {"stream_with_callback", "messages"});
  return start_completion_stream(std::move(model), std::move(request), bound[2]);
}

}  // namespace

std::vector<PyMethodDef> completion_stream_testing_functions() {
  return {method<stream_with_callback>("stream_with_callback",
                                       "stream_with_callback($module, provider, messages, on_chunk)\n--\n\n"
                                       "The callback mode of streaming over a provider object."),
          method<scripted_stream>("scripted_stream",
                                  "scripted_stream($module, chunks, on_chunk=None, *, open_error=None, error_at=None, "
                                  "hang_first_open=False)\n--\n\nA completion stream over a scripted model.")};
}

}  // namespace ploven::py
