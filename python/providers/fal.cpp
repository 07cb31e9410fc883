// The Python classes of the fal provider: `FalProvider` (chat completion and streaming, embeddings,
// retry configuration, raw compute jobs and the media operations) and `FalEmbeddingModel`. Each object holds one shared reference to its engine
// object and never changes; `with_retry_config` and `embedding_model` make new objects.

#include "python/providers/fal.h"

#include "llm/providers/fal/fal_provider.h"
#include "python/argument_checks.h"
#include "python/bind/asyncio.h"
#include "python/config/retry_config.h"
#include "python/convert.h"
#include "python/error.h"
#include "python/method_forms.h"
#include "python/model/completion_stream.h"
#include "python/types/classes.h"
#include "python/types/compute.h"
#include "python/model/options.h"
#include "python/providers/options.h"
#include "python/registry.h"
#include "python/types/embedding.h"
#include "python/types/http_client.h"

namespace ploven::py {
namespace {

using llm::providers::FalEmbeddingModel;
using llm::providers::FalProvider;

// Exposes the engine's fal provider and its embedding model to Python as two classes. A call binds
// its Python arguments, copies them into engine values, then starts a coroutine that holds a
// shared reference to the engine object and hands it to into_future, which gives Python the
// awaitable; a small converter turns the engine result into a Python object. The casts in the
// three accessors here are unchecked, so they may be used only on instances of the matching class.
// The two spec functions assemble methods, properties and stub records, and the type slots defined
// near the end build on them. Changing a signature means changing its parameter table, docstring
// and stub record together.
FalProvider& provider_of(PyObject* self) { return *reinterpret_cast<Instance<FalProvider>*>(self)->value; }
std::shared_ptr<FalProvider> provider_ref(PyObject* self) { return reinterpret_cast<Instance<FalProvider>*>(self)->value; }
std::shared_ptr<FalEmbeddingModel> embedding_ref(PyObject* self) {
  return reinterpret_cast<Instance<FalEmbeddingModel>*>(self)->value;
}

// ---- FalProvider ----

constexpr Param kNewParams[] = {{"options", false, true}};
// The one parameter may be left out and is keyword-only, which the docstring shows as `*`:
// FalProvider(options=opts) is the accepted form.
constexpr Signature kNewSignature("FalProvider", kNewParams);

// Builds the engine provider from default FalOptions unless options are given. The result is
// wrapped under the type Python passed in, not under a fixed slot, so the object gets the class
// that was called.
Ref provider_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto bound = bind_tuple<1>(kNewSignature, args, kwargs);
  llm::FalOptions options;
  // An omitted argument arrives as a null pointer and an explicit None as Py_None. Both keep the
  // default options, so the null test must come first and the conversion sees real objects only.
  if (bound[0] != nullptr && bound[0] != Py_None) options = PyConv<llm::FalOptions>::from_py(bound[0], {nullptr, "options"});
  return wrap(type, FalProvider::create(std::move(options)));
}

Ref provider_model_id(PyObject* self) { return to_python(std::string_view(provider_of(self).model_id())); }

// The handle wraps the HTTP client held by the provider's queue, so it refers to the client that
// queue uses and not to a new one.
Ref provider_http_client(PyObject* self) { return wrap_http_client(provider_of(self).queue()->http); }

Ref provider_repr(PyObject* self) {
  // The view points into a temporary string that lives until the end of this full expression,
  // which is long enough for to_python to build the Python string. Storing the view in a variable
  // first would leave it dangling.
  return to_python(std::string_view("FalProvider(model_id='" + provider_of(self).model_id() + "')"));
}

/// A fal chat request: as every other chat request, but the options' tool choice is not carried.
llm::ModelRequest fal_request(PyObject* messages, PyObject* options) {
  // A missing options argument is passed on as it was bound; build_model_request deals with it for
  // both complete and stream.
  llm::ModelRequest request = build_model_request(messages, options);
  // Cleared after the build, so a tool choice set in the options raises no error here but never
  // reaches the engine. The rest of the request, tools included, stays as built.
  request.tool_choice.reset();
  return request;
}

// Order matters: the position in this table is the index into the bound array, so messages is
// bound[0] and options is bound[1].
constexpr Param kCompleteParams[] = {{"messages"}, {"options", false}};
constexpr Signature kCompleteSignature("complete", kCompleteParams);

// Both parameters are taken by value, so they live in the coroutine frame. The engine object
// therefore stays alive until the call ends, even if Python drops its FalProvider in the meantime.
rt::Task<llm::ModelResponse> run_complete(std::shared_ptr<FalProvider> provider, llm::ModelRequest request) {
  co_return co_await provider->complete(std::move(request));
}

// Failures reach Python as the exceptions of the PlovenError family.
Ref provider_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kCompleteSignature, args, nargs, kwnames);
  // The request is converted before any future exists, so bad arguments stop the call here and no
  // engine work is started.
  llm::ModelRequest request = fal_request(bound[0], bound[1]);
  // The first argument is the work to run; the second turns its finished response into the Python
  // object that the awaitable yields.
  return into_future(run_complete(provider_ref(self), std::move(request)),
                     [](llm::ModelResponse response) { return PyConv<llm::ModelResponse>::to_py(response); });
}

constexpr Param kStreamParams[] = {{"messages"}, {"on_chunk"}, {"options", false}};
constexpr Signature kStreamSignature("stream", kStreamParams);

// Sends chunks to on_chunk through provider_chunk_dict, which shapes what the callback receives.
// The awaitable itself carries no text: it yields an empty tuple once the stream has ended.
Ref provider_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<3> bound = bind<3>(kStreamSignature, args, nargs, kwnames);
  // The options are at index 2 here, not 1 as in complete, because on_chunk sits between the two
  // in kStreamParams.
  llm::ModelRequest request = fal_request(bound[0], bound[2]);
  // The callback reference is put behind a shared_ptr, so passing it between coroutine frames
  // changes the pointer's own count and not the Python object's reference count.
  auto on_chunk = std::make_shared<Ref>(Ref::borrow(bound[1]));
  // PyTuple_New returns a new reference, and steal takes it over without adding another. The empty
  // tuple matches the `tuple[()]` in the stub record; returning None instead would make the stub
  // wrong.
  return into_future(run_with_callback(provider_ref(self), std::move(request), std::move(on_chunk), &provider_chunk_dict),
                     [] { return Ref::steal(PyTuple_New(0)); });
}

constexpr Param kEmbeddingParams[] = {{"model", false}, {"dimensions", false}};
constexpr Signature kEmbeddingSignature("embedding_model", kEmbeddingParams);

// Declared ahead of its body because provider_methods needs the name, while the body needs the
// embedding type slot, which is defined further down.
Ref provider_embedding_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

constexpr Param kRetryParams[] = {{"config"}};
// Used by the with_retry_config of both classes, so a change to the name or the parameter affects
// both.
constexpr Signature kRetrySignature("with_retry_config", kRetryParams);

// The part up to `--` and the blank line is what CPython reads as the text signature; help() shows
// the rest. Losing that separator would turn the signature into plain documentation.
constexpr const char* kRetryDoc =
    "with_retry_config($self, config)\n--\n\nSet the provider-level default retry config.";

// `with_retry_config(config)` of a class over `T`: a new object of the same class over a copy of the engine
// object with that default.
template <class T>
Ref with_retry_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kRetrySignature, args, nargs, kwnames);
  // The configuration is copied into a const shared object, so later changes to the Python config
  // cannot reach it.
  auto config = std::make_shared<const engine::RetryConfig>(extract_retry_config(bound[0], {"with_retry_config", "config"}));
  // The object on which it is called keeps its old default, so callers must use the return value.
  // T has to be the engine type of the class the method is registered on, since the cast is not
  // checked; Py_TYPE(self) carries the Python class over to the new object.
  return wrap(Py_TYPE(self), reinterpret_cast<Instance<T>*>(self)->value->with_retry_config(std::move(config)));
}

// ---- compute jobs and media operations ----
// Each takes one request record (a copy: later changes to the Python object do not reach the call), runs
// the engine operation on the shared runtime and resolves to a new result object.

template <class Request, class Result, rt::Task<Result> (FalProvider::*Op)(Request) const, ClassName Name,
          ClassName Param = "request">
Ref fal_operation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Name and Param are compile-time strings passed along with the arguments, Param being the
  // keyword the caller may use. Its default, `request`, must agree with the docstring and stub
  // text written by operation().
  Request request = one_argument<Request>(args, nargs, kwnames, Name.value, Param.value);
  // The lambda captures nothing on purpose: its object is gone when this function returns, while
  // the coroutine may still be running. Parameters are copied into the coroutine frame, but
  // captures would be read through the dead lambda.
  auto body = [](std::shared_ptr<FalProvider> provider, Request r) -> rt::Task<Result> {
    co_return co_await ((*provider).*Op)(std::move(r));
  };
  // The result is moved into the converter, so large outputs are not copied once more on the way
  // to Python.
  return into_future(body(provider_ref(self), std::move(request)),
                     [](Result result) { return PyConv<Result>::to_py(std::move(result)); });
}

// Does not fit fal_operation, since its argument is called job and its result is reduced to a
// string. Otherwise it follows the same path.
Ref provider_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  llm::JobHandle job = one_argument<llm::JobHandle>(args, nargs, kwnames, "status", "job");
  auto body = [](std::shared_ptr<FalProvider> provider, llm::JobHandle j) -> rt::Task<llm::JobStatus> {
    co_return co_await provider->status(std::move(j));
  };
  // Only the name of the state is passed to Python, for example "running"; anything else the
  // engine status holds is dropped here.
  return into_future(body(provider_ref(self), std::move(job)),
                     [](llm::JobStatus status) { return to_python(status.kind_name()); });
}

// Takes the same handle as status. The engine call gives no value, so the awaitable yields an
// empty tuple on success.
Ref provider_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  llm::JobHandle job = one_argument<llm::JobHandle>(args, nargs, kwnames, "cancel", "job");
  auto body = [](std::shared_ptr<FalProvider> provider, llm::JobHandle j) -> rt::Task<void> {
    co_await provider->cancel(std::move(j));
  };
  return into_future(body(provider_ref(self), std::move(job)), [] { return Ref::steal(PyTuple_New(0)); });
}

using llm::AudioResult;
using llm::BackgroundRemovalRequest;
using llm::ComputeRequest;
using llm::ComputeResult;
using llm::ImageRequest;
using llm::ImageResult;
using llm::JobHandle;
using llm::MusicRequest;
using llm::SpeechRequest;
using llm::ThreeDRequest;
using llm::ThreeDResult;
using llm::TranscriptionRequest;
using llm::TranscriptionResult;
using llm::UpscaleRequest;
using llm::VideoRequest;
using llm::VideoResult;

// One operation of `FalProvider`: its method entry and its stub record.
struct Operation {
  // Both members must describe the same call: the spec puts this one into the class and the record
  // into the stubs, so a new operation added as a pair appears in both.
  PyMethodDef method;
  stub::Record record;
};

// What an operation takes and gives: the classes of its request and result, and the docstring's texts of each.
struct OperationDoc {
  // The two class fields are bare class names for the stub; the other two are prose for the
  // docstring. Swapping them would still compile, as they have the same type.
  const char* request_class;
  const char* request;
  const char* result_class;
  const char* returns;
};

// An operation over one request record; its docstring is its text signature, `summary`, and the texts of
// `doc` under "Args:" and "Returns:".
template <class Request, class Result, rt::Task<Result> (FalProvider::*Op)(Request) const, ClassName Name>
Operation operation(const char* summary, const OperationDoc& doc) {
  // For submit this gives the summary, a blank line, "Args:", an indented "request: A
  // [`ComputeRequest`] with model and input.", then "Returns:" and its indented text. Only the
  // first line of each text is indented here, so a text that wraps must carry its own four spaces,
  // as the one for transcribe does.
  const std::string text =
      std::string(summary) + "\n\nArgs:\n    request: " + doc.request + "\n\nReturns:\n    " + doc.returns;
  // PyMethodDef stores plain pointers, and `text` dies when this function returns, so the
  // docstring pointer placed in the entry must not point into it.
  return {method<fal_operation<Request, Result, Op, Name>>(Name.value, method_doc(Name.value, "request", text.c_str())),
          stub::method(Name.value, {{"request", stub::own(doc.request_class)}},
                       stub::awaitable(stub::own(doc.result_class)))};
}

// run and submit take the same request but differ in what they resolve to: run gives the finished
// result, submit a JobHandle to pass on to status and cancel. Those two are written out by hand
// because operation() covers only calls over a parameter named request.
std::vector<Operation> job_operations() {
  const char* compute_request = "A [`ComputeRequest`] with model and input.";
  return {
      operation<ComputeRequest, ComputeResult, &FalProvider::run, "run">(
          "Submit a compute job and wait for the result.",
          {"ComputeRequest", compute_request, "ComputeResult",
           "A [`ComputeResult`] with output, timing, cost, and metadata."}),
      operation<ComputeRequest, JobHandle, &FalProvider::submit, "submit">(
          "Submit a compute job without waiting.",
          {"ComputeRequest", compute_request, "JobHandle",
           "A [`JobHandle`] with id, provider, model, and submitted_at."}),
      {method<provider_status>("status", "status($self, job)\n--\n\n"
                                         "Poll the status of a submitted job.\n\n"
                                         "Args:\n    job: The [`JobHandle`] returned by [`submit`].\n\n"
                                         "Returns:\n    A status string: \"queued\", \"running\", \"completed\", "
                                         "\"failed\", or \"cancelled\"."),
       stub::method("status", {{"job", stub::own("JobHandle")}}, stub::awaitable(stub::str()))},
      {method<provider_cancel>("cancel", "cancel($self, job)\n--\n\n"
                                         "Cancel a running or queued job.\n\n"
                                         "Args:\n    job: The [`JobHandle`] returned by [`submit`]."),
       stub::method("cancel", {{"job", stub::own("JobHandle")}},
                    stub::awaitable(stub::Type{"builtins.tuple[()]", {"builtins"}}))},
  };
}

std::vector<Operation> image_operations() {
  // Shared by the four upscale entries, which differ only in the engine method they call, their
  // name and their summary.
  const OperationDoc upscale{"UpscaleRequest", "An [`UpscaleRequest`] with image_url and scale factor.", "ImageResult",
                             "An [`ImageResult`] with the upscaled image, timing, cost, and metadata."};
  return {
      operation<ImageRequest, ImageResult, &FalProvider::generate_image, "generate_image">(
          "Generate images from a text prompt.",
          {"ImageRequest", "An [`ImageRequest`] with prompt, dimensions, etc.", "ImageResult",
           "An [`ImageResult`] with images, timing, cost, and metadata."}),
      operation<UpscaleRequest, ImageResult, &FalProvider::upscale_image, "upscale_image">("Upscale an image.",
                                                                                           upscale),
      operation<UpscaleRequest, ImageResult, &FalProvider::upscale_image_aura, "upscale_image_aura">(
          "Upscale an image via the aura-sr model.", upscale),
      operation<UpscaleRequest, ImageResult, &FalProvider::upscale_image_clarity, "upscale_image_clarity">(
          "Upscale an image via the clarity-upscaler model.", upscale),
      operation<UpscaleRequest, ImageResult, &FalProvider::upscale_image_creative, "upscale_image_creative">(
          "Upscale an image via the creative-upscaler model.", upscale),
      operation<BackgroundRemovalRequest, ImageResult, &FalProvider::remove_background, "remove_background">(
          "Remove the background from an image.",
          {"BackgroundRemovalRequest", "A [`BackgroundRemovalRequest`] with image_url and optional model.",
           "ImageResult", "An [`ImageResult`] with the matted image, timing, cost, and metadata."}),
  };
}

std::vector<Operation> media_operations() {
  // These texts are shared by the operations that return the same class, so an edit to one changes
  // several docstrings. The pointers are to string literals, which last for the whole program.
  const char* videos = "A [`VideoResult`] with videos, timing, cost, and metadata.";
  const char* audio = "An [`AudioResult`] with audio clips, timing, cost, and metadata.";
  const char* music = "A [`MusicRequest`] with prompt and optional duration.";
  return {
      operation<VideoRequest, VideoResult, &FalProvider::text_to_video, "text_to_video">(
          "Generate a video from a text prompt.",
          {"VideoRequest", "A [`VideoRequest`] with prompt and optional parameters.", "VideoResult", videos}),
      operation<VideoRequest, VideoResult, &FalProvider::image_to_video, "image_to_video">(
          "Generate a video from a source image and prompt.",
          {"VideoRequest", "A [`VideoRequest`] with prompt and image_url.", "VideoResult", videos}),
      operation<SpeechRequest, AudioResult, &FalProvider::text_to_speech, "text_to_speech">(
          "Synthesize speech from text.",
          {"SpeechRequest", "A [`SpeechRequest`] with text and optional voice/language.", "AudioResult", audio}),
      operation<MusicRequest, AudioResult, &FalProvider::generate_music, "generate_music">(
          "Generate music from a prompt.", {"MusicRequest", music, "AudioResult", audio}),
      operation<MusicRequest, AudioResult, &FalProvider::generate_sfx, "generate_sfx">(
          "Generate sound effects from a prompt.", {"MusicRequest", music, "AudioResult", audio}),
      operation<TranscriptionRequest, TranscriptionResult, &FalProvider::transcribe, "transcribe">(
          "Transcribe audio to text.",
          {"TranscriptionRequest", "A [`TranscriptionRequest`] with audio_url and options.", "TranscriptionResult",
           "A [`TranscriptionResult`] with text, segments, language, timing,\n    cost, and metadata."}),
      operation<ThreeDRequest, ThreeDResult, &FalProvider::generate_3d, "generate_3d">(
          "Generate a 3D model from a text prompt or source image.",
          {"ThreeDRequest", "A [`ThreeDRequest`] with prompt and/or image_url.", "ThreeDResult",
           "A [`ThreeDResult`] with the generated 3D model, timing, cost, and metadata."}),
  };
}

// The compute jobs and media operations, in the order the class lists them.
std::vector<Operation> operations() {
  // The result has 4 job entries, then 6 for images, then 7 for other media: 17 in all.
  std::vector<Operation> all = job_operations();
  for (auto* part : {&image_operations, &media_operations}) {
    // The vector returned by part() is a temporary that the range-for keeps alive for the whole
    // loop, so its elements can be moved out rather than copied.
    for (Operation& op : part()) all.push_back(std::move(op));
  }
  return all;
}

// The methods of `FalProvider` beside its operations: its HTTP client, chat, embeddings and retries.
std::vector<PyMethodDef> provider_methods() {
  // Each docstring repeats its signature by hand, so `options=None` here must match the optional
  // flag in the parameter table above.
  return {
      noargs_method<provider_http_client>("http_client",
                                          "http_client($self)\n--\n\n"
                                          "Return an opaque handle to the underlying HTTP client."),
      method<provider_complete>("complete",
                                "complete($self, messages, options=None)\n--\n\n"
                                "Perform a chat completion via fal-ai/any-llm.\n\n"
                                "Args:\n"
                                "    messages: A list of ChatMessage objects.\n"
                                "    options: Optional [`ModelOptions`] for sampling parameters,\n"
                                "        tools, and response format.\n\n"
                                "Returns:\n"
                                "    A ModelResponse with content, model, tool_calls, usage, etc."),
      method<provider_stream>("stream",
                              "stream($self, messages, on_chunk, options=None)\n--\n\n"
                              "Stream a chat completion, calling a callback for each chunk.\n\n"
                              "Args:\n"
                              "    messages: A list of ChatMessage objects.\n"
                              "    on_chunk: Callback function receiving each chunk as a dict.\n"
                              "    options: Optional [`ModelOptions`] for sampling parameters,\n"
                              "        tools, and response format."),
      method<provider_embedding_model>(
          "embedding_model",
          "embedding_model($self, model=None, dimensions=None)\n--\n\n"
          "Build a [`FalEmbeddingModel`] sharing this provider's HTTP client and API key.\n\n"
          "Args:\n"
          "    model: Embedding model id (default: ``\"openai/text-embedding-3-small\"``).\n"
          "    dimensions: Dimensionality the model produces (default: ``1536``).\n\n"
          "Returns:\n"
          "    A FalEmbeddingModel that can be used to embed text via fal's\n"
          "    OpenAI-compatible router."),
      method<with_retry_config<FalProvider>>("with_retry_config", kRetryDoc),
  };
}

const ClassSpec& fal_provider_spec() {
  static const ClassSpec spec = [] {
    // Starts from the common instance spec for the engine type. Slots are then appended to what it
    // holds, while properties, methods and stub are assigned and so replace whatever was there.
    ClassSpec s = instance_spec<FalProvider>(
        "FalProvider",
        "FalProvider(*, options=None)\n--\n\n"
        "Unified entry point for fal chat completions and compute operations.\n\n"
        "Offers image generation, upscaling and background removal; video generation\n"
        "(text-to-video, image-to-video); audio generation (TTS, music, sound effects);\n"
        "audio transcription; 3D model generation; text embeddings (via the\n"
        "OpenAI-compatible router); raw compute job submission; and chat completions,\n"
        "whose default endpoint is ``openrouter/router/openai/v1/chat/completions``\n"
        "(``FalLlmEndpointKind.OpenAiChat``).");
    s.slots.push_back(constructor<provider_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<provider_repr>)});
    s.properties = {property<provider_model_id>("model_id", "Get the model ID.")};
    // This assignment must come before the loop that appends the operations; done afterwards it
    // would wipe them out. The class ends up with 5 + 17 = 22 methods.
    s.methods = provider_methods();
    // Built once and kept, so the method entries and the stub records below come from the same
    // list in the same order.
    const std::vector<Operation> ops = operations();
    for (const Operation& op : ops) s.methods.push_back(op.method);
    using namespace stub;
    // Seven records written by hand, for the constructor, the property and the five methods of
    // provider_methods; the 17 operation records follow.
    s.stub = {constructor({{"options", optional(own("FalOptions"))}}),
              attr("model_id", str()),
              method("http_client", {}, own("HttpClientHandle")),
              complete_stub_record(),
              stream_stub_record(object(), awaitable(Type{"builtins.tuple[()]", {"builtins"}})),
              method("embedding_model", {{"model", optional(str())}, {"dimensions", optional(integer())}},
                     own("FalEmbeddingModel")),
              method("with_retry_config", {{"config", own("RetryConfig")}}, own("FalProvider"))};
    for (const Operation& op : ops) s.stub.push_back(op.record);
    return s;
  }();
  // The function-local static is built on the first call and then stays at one address, so
  // references to the spec and pointers into its tables remain valid for later callers.
  return spec;
}

// ---- FalEmbeddingModel ----

Ref embedding_model_id(PyObject* self) { return to_python(std::string_view(embedding_ref(self)->model_id())); }
// Braces make the compiler reject a narrowing conversion, should the engine ever return a type
// that does not fit an unsigned 64-bit integer.
Ref embedding_dimensions(PyObject* self) { return to_python(std::uint64_t{embedding_ref(self)->configured_dimensions()}); }
Ref embedding_http_client(PyObject* self) { return wrap_http_client(embedding_ref(self)->queue()->http); }
Ref embedding_repr(PyObject* self) {
  // The shared_ptr returned by embedding_ref is a temporary that is gone after this statement. The
  // reference stays valid because the Python object holds its own shared reference and is alive
  // during the call.
  const auto& model = *embedding_ref(self);
  return to_python(std::string_view("FalEmbeddingModel(model_id='" + model.model_id() +
                                    "', dimensions=" + std::to_string(model.configured_dimensions()) + ")"));
}

constexpr Param kEmbedParams[] = {{"texts"}};
constexpr Signature kEmbedSignature("embed", kEmbedParams);

// Copies the whole list into C++ strings before the work starts, so the caller may change the list
// while the embedding is still running.
Ref embedding_embed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kEmbedSignature, args, nargs, kwnames);
  std::vector<std::string> texts = extract_string_list(bound[0], {nullptr, "texts"});
  return embed_with_model(embedding_ref(self), std::move(texts));
}

const ClassSpec& fal_embedding_model_spec() {
  static const ClassSpec spec = [] {
    // No constructor slot is added for this class; the instances made in this code come from
    // FalProvider.embedding_model or from with_retry_config on an existing one.
    ClassSpec s = instance_spec<FalEmbeddingModel>(
        "FalEmbeddingModel",
        "A fal embedding model, exposing the engine's embedding-model interface to Python.\n\n"
        "Constructed through ``FalProvider.embedding_model``.");
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<embedding_repr>)});
    s.properties = {property<embedding_model_id>("model_id", "Get the underlying embedding model id."),
                    property<embedding_dimensions>("dimensions",
                                                   "Get the dimensionality of the produced embedding vectors.")};
    s.methods = {
        noargs_method<embedding_http_client>("http_client",
                                             "http_client($self)\n--\n\n"
                                             "Return an opaque handle to the underlying HTTP client."),
        method<with_retry_config<FalEmbeddingModel>>("with_retry_config", kRetryDoc),
        method<embedding_embed>("embed",
                                "embed($self, texts)\n--\n\nEmbed one or more texts.\n\n"
                                "Args:\n    texts: A list of strings to embed.\n\n"
                                "Returns:\n    An EmbeddingResponse with embeddings, model, usage, and cost."),
    };
    using namespace stub;
    // Kept in step with the properties and methods above: two attributes and three methods.
    s.stub = {attr("model_id", str()), attr("dimensions", integer()),
              method("http_client", {}, own("HttpClientHandle")),
              method("with_retry_config", {{"config", own("RetryConfig")}}, own("FalEmbeddingModel")),
              method("embed", {{"texts", sequence(str())}}, awaitable(own("EmbeddingResponse")))};
    return s;
  }();
  return spec;
}

}  // namespace

// These two lie outside the unnamed namespace, so they have external linkage; the functions below
// use them to wrap and to check objects.
TypeSlot fal_provider_type(&fal_provider_spec);
TypeSlot fal_embedding_model_type(&fal_embedding_model_spec);

namespace {
Ref provider_embedding_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kEmbeddingSignature, args, nargs, kwnames);
  // The conversion runs only for a value that was given; otherwise the optional stays empty. The
  // context pair names the method and parameter at fault.
  auto model = extract_optional(bound[0], [](PyObject* value) { return extract_string(value, {"embedding_model", "model"}); });
  auto dimensions = extract_optional(bound[1], [](PyObject* value) { return extract_u64(value, {"embedding_model", "dimensions"}); });
  // A model with default settings is made from the provider first, then with() applies the
  // overrides. For embedding_model(dimensions=256) it receives an empty model and 256, so just the
  // dimensions are set by the caller.
  FalEmbeddingModel base(provider_of(self));
  return wrap(fal_embedding_model_type.get(), base.with(std::move(model), dimensions));
}
}  // namespace

// Returns the compute interface of a FalProvider, or null for an object of another type, so
// callers must test the result. The argument itself must not be null, because the type check reads
// its type.
std::shared_ptr<llm::ComputeProvider> fal_compute_of(PyObject* provider) {
  // Has to run before provider_ref, whose cast would otherwise read a foreign object's memory as
  // an engine pointer. Instances of subclasses pass as well.
  if (PyObject_TypeCheck(provider, fal_provider_type.get()) == 0) return nullptr;
  return llm::providers::fal_compute_provider(provider_ref(provider));
}

// Adds the provider class first and the embedding model class second, to the module given.
void add_fal_provider_entries(PyObject* module) {
  module_add_class(module, fal_provider_type);
  module_add_class(module, fal_embedding_model_type);
}

}  // namespace ploven::py
