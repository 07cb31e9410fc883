// Test hooks of the custom-provider host dispatch: run one capability of a host adapter over any Python
// object (as the engine provider would), from a task started on the caller's loop or from a task with no
// loop at all; and decode a value as a host result directly.

#include <memory>
#include <string>
#include <string_view>

#include <map>
#include <mutex>

#include "platform/runtime/runtime.h"
#include "python/compute/compute.h"
#include "python/bind/asyncio.h"
#include "python/providers/custom_host.h"
#include "python/testing/hooks.h"
#include "python/types/classes.h"
#include "python/types/compute.h"

namespace ploven::py {

namespace {

using Adapter = PyCustomProviderAdapter;
using AdapterPtr = std::shared_ptr<Adapter>;

// Gives each result type a plain function whose address can be handed to `into_future` as the
// converter.
template <class T>
Ref result_to_py(T value) {
  return PyConv<T>::to_py(value);
}

// The awaitable of one capability `method` of `adapter`, with `argument` converted to its request type.
Ref run_capability(const AdapterPtr& adapter, std::string_view method, PyObject* argument) {
  // Shared by the conversions below, which all run in the caller's thread before `into_future` is
  // called, so an argument of the wrong type raises at once instead of failing the awaitable.
  const ArgName where{nullptr, "argument"};
  if (method == "complete") {
    return into_future(adapter->complete(PyConv<llm::ModelRequest>::from_py(argument, where)),
                       &result_to_py<llm::ModelResponse>);
  }
  if (method == "stream") {
    // The adapter is a parameter and not a capture: a coroutine copies its parameters into its
    // frame, while captures stay in the lambda object, which is gone when this block returns. The
    // request is a default one, `argument` is not read, and the opened stream is dropped unread,
    // so only the opening is exercised.
    auto body = [](AdapterPtr a) -> rt::Task<void> { (void)co_await a->stream({}); };
    return into_future(body(adapter), [] { return none(); });
  }
  if (method == "embed") {
    // Takes a list of strings instead of a request object, and gives back only the count: three
    // vectors give 3.
    return into_future(adapter->embed(extract_string_list(argument, where)), [](llm::EmbeddingResponse r) {
      return to_python(static_cast<std::uint64_t>(r.embeddings.size()));
    });
  }
  if (method == "text_to_speech")
    return into_future(adapter->text_to_speech(PyConv<llm::SpeechRequest>::from_py(argument, where)),
                       &result_to_py<llm::AudioResult>);
  if (method == "generate_music")
    return into_future(adapter->generate_music(PyConv<llm::MusicRequest>::from_py(argument, where)),
                       &result_to_py<llm::AudioResult>);
  // Sound effects use the same request type as music, so only the method name tells the two apart.
  if (method == "generate_sfx")
    return into_future(adapter->generate_sfx(PyConv<llm::MusicRequest>::from_py(argument, where)),
                       &result_to_py<llm::AudioResult>);
  if (method == "clone_voice")
    return into_future(adapter->clone_voice(PyConv<llm::VoiceCloneRequest>::from_py(argument, where)),
                       &result_to_py<llm::VoiceHandle>);
  // No request here, so `argument` is ignored.
  if (method == "list_voices") return into_future(adapter->list_voices(), &voice_handles_to_pylist);
  if (method == "delete_voice")
    return into_future(adapter->delete_voice(PyConv<llm::VoiceHandle>::from_py(argument, where)), [] { return none(); });
  if (method == "generate_image")
    return into_future(adapter->generate_image(PyConv<llm::ImageRequest>::from_py(argument, where)),
                       &result_to_py<llm::ImageResult>);
  if (method == "upscale_image")
    return into_future(adapter->upscale_image(PyConv<llm::UpscaleRequest>::from_py(argument, where)),
                       &result_to_py<llm::ImageResult>);
  if (method == "text_to_video")
    return into_future(adapter->text_to_video(PyConv<llm::VideoRequest>::from_py(argument, where)),
                       &result_to_py<llm::VideoResult>);
  // Takes the same request type as `text_to_video`.
  if (method == "image_to_video")
    return into_future(adapter->image_to_video(PyConv<llm::VideoRequest>::from_py(argument, where)),
                       &result_to_py<llm::VideoResult>);
  if (method == "transcribe")
    return into_future(adapter->transcribe(PyConv<llm::TranscriptionRequest>::from_py(argument, where)),
                       &result_to_py<llm::TranscriptionResult>);
  if (method == "generate_3d")
    return into_future(adapter->generate_3d(PyConv<llm::ThreeDRequest>::from_py(argument, where)),
                       &result_to_py<llm::ThreeDResult>);
  if (method == "remove_background")
    return into_future(adapter->remove_background(PyConv<llm::BackgroundRemovalRequest>::from_py(argument, where)),
                       &result_to_py<llm::ImageResult>);
  // Reached when no name matched. The Python error has to be set first, since `throw_python_error`
  // carries the pending one.
  PyErr_SetString(PyExc_ValueError, "unknown capability");
  throw_python_error();
}

// custom_host_call(host, method, argument=None, released=False): the awaitable of the capability's
// result (an `embed` gives the number of vectors); `released`: the adapter has let go of its host.
constexpr Param kCallParams[] = {{"host"}, {"method"}, {"argument", false}, {"released", false}};
constexpr Signature kCall("custom_host_call", kCallParams);

Ref custom_host_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<4>(kCall, args, nargs, kwnames);
  const std::string method = extract_string(bound[1], {"custom_host_call", "method"});
  AdapterPtr adapter = Adapter::from_instance(bound[0], "test");
  // Must come before the capability is started, so that the call meets an adapter which has
  // already let go of its host.
  if (bound[3] != nullptr && PyObject_IsTrue(bound[3]) == 1) adapter->release_instance();
  // An omitted argument becomes None, so the conversions get an object and not a null pointer.
  return run_capability(adapter, method, bound[2] ? bound[2] : Py_None);
}

// custom_host_ids(host, default_id): (provider_id, model_id) of an adapter over `host`.
Ref custom_host_ids(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"host"}, {"default_id"}};
  static constexpr Signature signature("custom_host_ids", params);
  auto bound = bind<2>(signature, args, nargs, kwnames);
  AdapterPtr adapter = Adapter::from_instance(bound[0], extract_string(bound[1], {"custom_host_ids", "default_id"}));
  // The "s" format copies each C string into a new Python string, so the pointers need to last
  // only for this call.
  return checked(Py_BuildValue("(ss)", adapter->provider_id().c_str(), adapter->model_id().c_str()));
}

// custom_host_call_without_loop(host, method): runs `generate_image` (or `list_voices`) from a runtime
// task that carries no event loop, waiting on this thread; returns the failure's text.
Ref custom_host_call_without_loop(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"host"}};
  static constexpr Signature signature("custom_host_call_without_loop", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  AdapterPtr adapter = Adapter::from_instance(bound[0], "test");
  // Turns the outcome into text inside the task: a ServiceError gives its message, success gives
  // "no failure", and other exception types pass through to the caller of `block_on`. The adapter
  // is a parameter so that the coroutine frame holds its own reference.
  auto body = [](AdapterPtr a) -> rt::Task<std::string> {
    try {
      (void)co_await a->list_voices();
      co_return std::string("no failure");
    } catch (const ServiceError& e) {
      co_return std::string(e.what());
    }
  };
  // Declared outside the block so that the text outlives the stretch without the GIL.
  std::string text;
  {
    // This thread is about to block. If it kept the GIL, a task that needs Python on another
    // thread could not go on, and both would wait for ever. The block ends before `to_python`,
    // which needs the GIL again.
    GilRelease unlocked;
    text = rt::block_on(body(adapter));
  }
  return to_python(std::string_view(text));
}

// decode_host_result(kind, value): the value decoded as the result type `kind` ("image", "video",
// "audio", "three_d", "transcription", "voice", "voices", "model", "embedding"), as a result object (or
// the model name, or the vector count).
Ref decode_host_result_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"kind"}, {"value"}};
  static constexpr Signature signature("decode_host_result", params);
  auto bound = bind<2>(signature, args, nargs, kwnames);
  const std::string kind = extract_string(bound[0], {"decode_host_result", "kind"});
  PyObject* value = bound[1];
  // The kind is matched before the value is decoded, so with an unknown kind the value is never
  // looked at.
  if (kind == "image") return result_to_py(decode_host_result<llm::ImageResult>(value));
  if (kind == "video") return result_to_py(decode_host_result<llm::VideoResult>(value));
  if (kind == "audio") return result_to_py(decode_host_result<llm::AudioResult>(value));
  if (kind == "three_d") return result_to_py(decode_host_result<llm::ThreeDResult>(value));
  if (kind == "transcription") return result_to_py(decode_host_result<llm::TranscriptionResult>(value));
  if (kind == "voice") return result_to_py(decode_host_result<llm::VoiceHandle>(value));
  // The one kind that decodes to a vector, so it needs the list converter instead of
  // `result_to_py`.
  if (kind == "voices") return voice_handles_to_pylist(decode_host_result<std::vector<llm::VoiceHandle>>(value));
  if (kind == "model") return result_to_py(decode_host_result<llm::ModelResponse>(value));
  if (kind == "embedding") {
    return to_python(static_cast<std::uint64_t>(decode_host_result<llm::EmbeddingResponse>(value).embeddings.size()));
  }
  PyErr_SetString(PyExc_ValueError, "unknown kind");
  throw_python_error();
}

// A job provider in memory: each status poll moves a job one state on (queued, running, completed); a
// job of the model "fail" fails with "boom" instead of completing; cancel marks it cancelled.
class ScriptedJobs final : public llm::ComputeProvider {
 public:
  std::string provider_id() const override { return "scripted"; }
  rt::Task<llm::JobHandle> submit(llm::ComputeRequest request) override {
    // Refused before anything is stored, so a refused job uses up no number.
    if (request.model == "refuse") throw ServiceError::provider("scripted", "submit refused");
    // Held to the end of the body, here and in the methods below. None of them has a co_await, so
    // the lock is never kept across a suspension.
    std::lock_guard lock(mutex_);
    // Jobs are never erased, so size + 1 is always a new number: job-1, then job-2. The lock
    // covers both this and the insertion, or two submits could take the same id. The fixed time
    // keeps handles repeatable.
    llm::JobHandle job{"job-" + std::to_string(jobs_.size() + 1), "scripted", request.model,
                       codec::UtcTime(1714566605, 250000000)};
    // The request is moved only here, after the handle has copied its model.
    jobs_[job.id] = Job{std::move(request), 0, false};
    co_return job;
  }
  rt::Task<llm::JobStatus> status(llm::JobHandle job) override {
    std::lock_guard lock(mutex_);
    Job& state = find(job);
    // Checked before the counter, so polls of a cancelled job are not counted.
    if (state.cancelled) co_return llm::JobStatus::cancelled();
    // Takes the count before this poll: polls 1 and 2 see steps 0 and 1 (queued, running), and
    // from poll 3 on the job stays completed, or failed for the model "fail".
    const int step = state.polls++;
    if (step == 0) co_return llm::JobStatus::queued();
    if (step == 1) co_return llm::JobStatus::running();
    if (state.request.model == "fail") co_return llm::JobStatus::failed("boom");
    co_return llm::JobStatus::completed();
  }
  // Does not wait or move the job on: the outcome depends only on the cancelled flag and the
  // model, so a job that was never polled gives its result at once.
  rt::Task<llm::ComputeResult> await_completion(llm::JobHandle job) override {
    std::lock_guard lock(mutex_);
    Job& state = find(job);
    if (state.cancelled) throw ServiceError::compute(ComputeErrorKind::cancelled());
    if (state.request.model == "fail") {
      throw ServiceError::compute(ComputeErrorKind::job_failed("boom", std::nullopt, false));
    }
    llm::ComputeResult result;
    // Copied and not moved, so the same job can be awaited again with the same output.
    result.output = state.request.input;
    result.cost = 0.5;
    // Lets a test see how many status calls came first: submit, two polls, then this gives
    // {"polls": 2}.
    result.metadata = codec::Json(codec::JsonObject{{"polls", codec::Json(static_cast<std::uint64_t>(state.polls))}});
    result.job = std::move(job);
    co_return result;
  }
  rt::Task<void> cancel(llm::JobHandle job) override {
    std::lock_guard lock(mutex_);
    // An unknown id throws from `find`; cancelling twice just sets the flag again.
    find(job).cancelled = true;
    co_return;
  }

 private:
  struct Job {
    llm::ComputeRequest request;
    int polls = 0;
    bool cancelled = false;
  };
  // The caller must already hold `mutex_`: this takes no lock itself, and std::mutex cannot be
  // locked twice by one thread. The reference stays valid when other jobs are added, because a
  // std::map does not move its elements.
  Job& find(const llm::JobHandle& job) {
    auto it = jobs_.find(job.id);
    if (it == jobs_.end()) throw ServiceError::provider("scripted", "unknown job " + job.id);
    return it->second;
  }
  std::mutex mutex_;
  std::map<std::string, Job> jobs_;
};

// Each call makes a separate provider, so numbering starts again at job-1 and no jobs are shared
// between tests.
Ref scripted_compute(PyObject*) { return compute_over(std::make_shared<ScriptedJobs>()); }

}  // namespace

// In each doc string, CPython takes the part before the "--" line as the text signature, with
// `$module` as the bound first parameter. Nothing follows it here, so the visible doc is empty.
std::vector<PyMethodDef> compute_testing_functions() {
  return {
      method<custom_host_call>("custom_host_call", "custom_host_call($module, host, method, argument=None, released=False)\n--\n\n"),
      method<custom_host_ids>("custom_host_ids", "custom_host_ids($module, host, default_id)\n--\n\n"),
      method<custom_host_call_without_loop>("custom_host_call_without_loop",
                                            "custom_host_call_without_loop($module, host)\n--\n\n"),
      method<decode_host_result_hook>("decode_host_result", "decode_host_result($module, kind, value)\n--\n\n"),
      noargs_method<scripted_compute>("scripted_compute", "scripted_compute($module)\n--\n\n"),
  };
}

}  // namespace ploven::py
