// `LlamaCppProvider` and `OmniengineProvider`. Each object holds one shared reference to its engine
// provider (seen through its model faces) and never changes; every method clones that reference into a
// task on the shared runtime. Failures are raised as the provider's own exception: construction with
// the engine error's display text, the other operations with the model-layer text ("llamacpp error:
// ...", or "completion error: stream error: ..." from inside a stream).

#include "python/providers/local.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "local/llamacpp/model.h"
#include "local/tensorkit_llm/model.h"
#include "platform/codec/float_text.h"
#include "local/omniengine/provider.h"
#include "python/add_classes.h"
#include "python/bind/asyncio.h"
#include "python/class_methods.h"
#include "python/lifecycle_methods.h"
#include "python/model/completion_stream.h"
#include "python/model/model.h"
#include "python/model/options.h"
#include "python/providers/options.h"
#include "python/providers/tensorkit_embed.h"
#include "python/registry.h"
#include "python/types/classes.h"
#include "python/types/record.h"

namespace ploven::py {

// Binds the local chat engines to Python classes through templates over the engine's model type,
// so the classes differ mainly in their constructors, options handling and exception slot. A call
// first turns its Python arguments into engine values, then hands a coroutine to `into_future`,
// whose second argument converts the result back to Python. Engine errors caught on the way become
// a `LocalProviderError` carrying its exception slot, and the converter registered here turns that
// into the Python exception, so it has to be in place before such an error can reach Python. The
// spec functions describe the classes, and the type slots tie them to the module and to the
// lookups that unwrap an object into its engine model.
void register_local_provider_error_conversion() {
  register_error_converter([](const std::exception& error) {
    // The pointer form of `dynamic_cast` yields null for any other exception type, and returning
    // false reports it as not handled before the Python error state has been touched.
    const auto* local = dynamic_cast<const LocalProviderError*>(&error);
    if (local == nullptr) return false;
    set_error_text(local->slot().get(), error_message(*local));
    return true;
  });
}

// Awaits inside the `try`, so a failure that appears when the engine's task resumes is caught as
// well as one thrown by the call itself; handing back the engine's task unawaited would let it
// slip past the handler. The frame owns `model` and `texts`, but `error` is only a reference and
// must outlive the task.
rt::Task<llm::EmbeddingResponse> embed_raising_as(llm::EmbeddingModelPtr model, std::vector<std::string> texts,
                                                  ExceptionSlot& error) {
  try {
    co_return co_await model->embed(std::move(texts));
  } catch (const ServiceError& failure) {
    // The text is put in a string of its own because the caught exception ends with this handler.
    throw LocalProviderError(error, std::string(error_message(failure)));
  }
}

namespace {

using local::llamacpp::LlamaCppModel;
using local::omniengine::OmniengineProvider;
using local::tensorkit_llm::TensorkitLlmModel;

// ---- the shared method bodies ----

/// The exception class of a provider model.
template <class M>
ExceptionSlot& slot_of() {
  if constexpr (std::is_same_v<M, LlamaCppModel>) {
    return exc::LlamaCppError;
  } else if constexpr (std::is_same_v<M, TensorkitLlmModel>) {
    return exc::TensorkitLlmError;
  } else {
    // This branch takes every model type not named above, so a new provider model needs a branch
    // of its own or its failures are raised as `OmniengineError`.
    return exc::OmniengineError;
  }
}

// The cast is unchecked: `self` must be an instance whose stored value is a `std::shared_ptr<M>`.
// Returning a copy of the pointer lets a running task keep the model alive after the Python object
// is gone.
template <class M>
std::shared_ptr<M> model_ref(PyObject* self) {
  return reinterpret_cast<Instance<M>*>(self)->value;
}

// Being `[[noreturn]]` lets a coroutine's catch block end here without a `co_return`. The function
// is also passed by address to the streaming task, so its signature is part of that contract.
template <class M>
[[noreturn]] void raise_as_provider_error(const ServiceError& error) {
  throw LocalProviderError(slot_of<M>(), std::string(error_message(error)));
}

// The model and the request are taken by value so that they live in the coroutine frame across
// suspensions; a reference to the caller's locals would dangle once the method has returned its
// awaitable.
template <class M>
rt::Task<llm::ModelResponse> run_complete(std::shared_ptr<M> model, llm::ModelRequest request) {
  try {
    co_return co_await model->complete(std::move(request));
  } catch (const ServiceError& error) {
    raise_as_provider_error<M>(error);
  }
}

/// A failed load raises the provider's exception with the model-layer text; an unload's error goes on.
template <class M>
void lifecycle_failure(bool loading) {
  if (!loading) return;
  try {
    // A bare `throw` rethrows the exception being handled, so this function may be called only
    // from inside a catch block; with no active exception the program terminates. An exception
    // other than `ServiceError` passes through with its own type.
    throw;
  } catch (const ServiceError& error) {
    raise_as_provider_error<M>(error);
  }
}

// Both helpers are template arguments, so load, unload and is_loaded of one provider all reach the
// model through `model_ref` and report failures through `lifecycle_failure`.
template <class M>
using ProviderLifecycle = LifecycleMethods<&model_ref<M>, &lifecycle_failure<M>>;

// The order here fixes the indexes used after binding: `messages` is `bound[0]` and `options` is
// `bound[1]`. The `false` marks `options` as omissible, matching `options=None` in the method
// texts.
constexpr Param kCompleteParams[] = {{"messages"}, {"options", false}};
constexpr Signature kCompleteSignature("complete", kCompleteParams);

// The request is built completely before the task exists, so bad messages or options raise at the
// call itself, while engine failures surface when the awaitable is awaited.
template <class M>
Ref provider_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kCompleteSignature, args, nargs, kwnames);
  llm::ModelRequest request = build_model_request(bound[0], bound[1]);
  return into_future(run_complete<M>(model_ref<M>(self), std::move(request)),
                     [](llm::ModelResponse response) { return PyConv<llm::ModelResponse>::to_py(std::move(response)); });
}

// `on_chunk` sits between the other two, so `options` moves to index 2 here, unlike in `complete`.
constexpr Param kStreamParams[] = {{"messages"}, {"on_chunk"}, {"options", false}};
constexpr Signature kStreamSignature("stream", kStreamParams);

template <class M>
Ref provider_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<3> bound = bind<3>(kStreamSignature, args, nargs, kwnames);
  llm::ModelRequest request = build_model_request(bound[0], bound[2]);
  // The callback is held by a `Ref` in a shared pointer that moves into the task, because chunks
  // arrive after this call has returned and the argument array is no longer available.
  auto on_chunk = std::make_shared<Ref>(Ref::borrow(bound[1]));
  // The awaitable itself resolves to None: the generated text reaches Python only through the
  // callback, each chunk in the form `provider_chunk_dict` gives it. The last argument gives
  // stream failures the same exception class as those of `complete`.
  return into_future(run_with_callback(model_ref<M>(self), std::move(request), std::move(on_chunk), &provider_chunk_dict,
                                       &raise_as_provider_error<M>),
                     [] { return none(); });
}

template <class M>
Ref provider_model_id(PyObject* self) {
  // The temporary model reference lives until the end of the full expression, so the viewed text
  // stays valid during the conversion.
  return to_python(std::string_view(model_ref<M>(self)->model_id()));
}

/// The texts of the methods every local provider class has.
struct ProviderMethodDocs {
  // These pointers are passed on as they are into the method table, so they must point to text
  // that lives as long as the class does; the string literals used here do.
  const char* complete;
  const char* stream;
  const char* load;
  const char* unload;
  const char* is_loaded;
};

/// Complete, stream, load, unload and is_loaded of provider model `M`.
template <class M>
std::vector<PyMethodDef> provider_methods(const ProviderMethodDocs& docs) {
  // Each entry is a separate template instantiation for `M`. The names here, the parameter tables,
  // the signature lines in the docs and the stub records are written separately, so a changed
  // method has to be changed in all of them.
  return {method<provider_complete<M>>("complete", docs.complete), method<provider_stream<M>>("stream", docs.stream),
          noargs_method<&ProviderLifecycle<M>::load>("load", docs.load),
          noargs_method<&ProviderLifecycle<M>::unload>("unload", docs.unload),
          noargs_method<&ProviderLifecycle<M>::is_loaded>("is_loaded", docs.is_loaded)};
}

/// The stub records of those methods and of `__repr__`; `on_chunk` is the stream callback's type.
stub::Records provider_method_stubs(stub::Type on_chunk) {
  using namespace stub;
  return {complete_stub_record(),
          stream_stub_record(std::move(on_chunk), awaitable(none_type())),
          method("load", {}, awaitable(none_type())),
          method("unload", {}, awaitable(none_type())),
          method("is_loaded", {}, awaitable(boolean())),
          method("__repr__", {}, str())};
}

// Shared by the tensorkit and omniengine classes. Python splits such a text at the `--` line: what
// stands before it becomes the signature shown by introspection, the rest the docstring. `$self`
// marks the bound argument and is not shown as a parameter.
constexpr ProviderMethodDocs kEngineProviderDocs{
    .complete = "complete($self, messages, options=None)\n--\n\nPerform a chat completion.",
    .stream = "stream($self, messages, on_chunk, options=None)\n--\n\n"
              "Stream a chat completion, calling a callback for each chunk.",
    .load = "load($self)\n--\n\nLoad the model weights into memory / VRAM. Idempotent.",
    .unload = "unload($self)\n--\n\nDrop the loaded model and free its memory / VRAM.",
    .is_loaded = "is_loaded($self)\n--\n\nWhether the model is currently loaded.",
};

/// "Name(model_id='...')".
template <class M, ClassName Name>
Ref provider_repr(PyObject* self) {
  // With the model id `m.gguf`, the llama.cpp class gives `LlamaCppProvider(model_id='m.gguf')`.
  // The name is the template argument, not the type of `self`, so an instance of a subclass would
  // show the base name.
  return to_python(std::string_view(std::string(Name.value) + "(model_id='" + model_ref<M>(self)->model_id() + "')"));
}

/// What the class of every local provider `Name` over provider model `M` has: the constructor `New`
/// (typed by `constructor_record`), the repr, a read-only `model_id` and the provider methods, with the
/// stub records of all of them.
template <class M, NewBody New, ClassName Name>
ClassSpec provider_spec(const char* doc, stub::Record constructor_record, const char* model_id_doc,
                        const ProviderMethodDocs& docs, stub::Type on_chunk) {
  ClassSpec s = engine_instance_spec<M>(Name.value, doc);
  // Slots are appended, which keeps those the base spec already has, whereas properties, methods
  // and stub records are assigned as whole lists.
  s.slots.push_back(constructor<New>());
  s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<provider_repr<M, Name>>)});
  s.properties = {property<provider_model_id<M>>("model_id", model_id_doc)};
  s.methods = provider_methods<M>(docs);
  s.stub = {std::move(constructor_record), stub::attr("model_id", stub::str())};
  // The shared records go after the constructor and `model_id`, so the constructor stays at index
  // 0. `llama_spec` counts on this when it inserts a record at index 1.
  std::ranges::move(provider_method_stubs(std::move(on_chunk)), std::back_inserter(s.stub));
  return s;
}

// ---- LlamaCppProvider ----

/// The options argument's value (None or absent: the defaults), its initial adapters included; a wrong
/// type raises at once.
llm::LlamaCppOptions llama_options(PyObject* options) {
  llm::LlamaCppOptions value;
  if (options != nullptr && options != Py_None) value = PyConv<llm::LlamaCppOptions>::from_py(options, {nullptr, "options"});
  return value;
}

/// The engine provider for the options. Throws LlamaCppError with the engine error's display text.
std::shared_ptr<LlamaCppModel> build_llama(llm::LlamaCppOptions value, unsigned threads = 0) {
  try {
    // Two objects are built here: the engine provider made from the options, and the model around
    // it that the Python object shares. A `threads` of 0 is passed on unchanged and stands for the
    // default.
    return std::make_shared<LlamaCppModel>(local::llamacpp::LlamaCppProvider::from_options(std::move(value), threads));
  } catch (const local::llamacpp::LlamaCppError& error) {
    // The two `LlamaCppError` names differ in kind: the one caught is the engine's C++ exception,
    // the one in `exc` is the slot of the Python class raised for it.
    throw LocalProviderError(exc::LlamaCppError, std::string(error_message(error)));
  }
}

// The second flag says whether the argument is required and the third makes it keyword-only, as
// `*, options=None` says in the docs. The constructor and `aopen` share this table, so a change
// affects both.
constexpr Param kLlamaNewParams[] = {{"options", false, true}};
constexpr Signature kLlamaNewSignature("LlamaCppProvider", kLlamaNewParams);
constexpr Signature kLlamaOpenSignature("aopen", kLlamaNewParams);

// The provider is built before the constructor returns, so engine errors raise from the call.
// Wrapping with `type` instead of the fixed class lets a subclass create its own instances.
Ref llama_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<1> bound = bind_tuple<1>(kLlamaNewSignature, args, kwargs);
  return wrap(type, build_llama(llama_options(bound[0])));
}

// The options are converted at the call; the provider is built by the awaitable, whose failure is the
// engine's LlamaCppError.
Ref llama_aopen(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kLlamaOpenSignature, args, nargs, kwnames);
  // The lambda captures nothing and takes the options by value, so the coroutine frame owns all it
  // needs after `llama_aopen` returns; captures would live in the lambda object, which is
  // destroyed at that point.
  auto body = [](llm::LlamaCppOptions options) -> rt::Task<std::shared_ptr<LlamaCppModel>> {
    co_return build_llama(std::move(options));
  };
  // Wrapping happens once the provider is built, after this call has ended, so the converter
  // carries the class along. Using `cls` gives a subclass's `aopen` an instance of that subclass.
  auto type = std::make_shared<Ref>(Ref::borrow(cls));
  return into_future(body(llama_options(bound[0])), [type](std::shared_ptr<LlamaCppModel> built) {
    return wrap(reinterpret_cast<PyTypeObject*>(type->get()), std::move(built));
  });
}

constexpr const char* kLlamaDoc =
    "LlamaCppProvider(*, options=None)\n--\n\n"
    "A local llama.cpp completion provider.\n\n"
    "Runs GGUF models fully on-device: no API key is required. The first inference\n"
    "call loads the model lazily; await ``load()`` to pre-warm it.\n\n"
    "Example:\n```text\n"
    " >>> provider = LlamaCppProvider(options=LlamaCppOptions(model_path=\"/models/model.gguf\"))\n"
    " >>> response = await provider.complete([ChatMessage.user(\"Hello\")])\n```";

// The spec is a function-local static: it is built on the first call, and later calls return the
// same object, so the reference stays valid for the life of the program.
const ClassSpec& llama_spec() {
  static const ClassSpec spec = [] {
    using namespace stub;
    // Unlike the other two classes, this one supplies its own method texts and types the stream
    // callback as `object()` instead of `any()` in the stub.
    ClassSpec s = provider_spec<LlamaCppModel, llama_new, "LlamaCppProvider">(
        kLlamaDoc, constructor({{"options", optional(own("LlamaCppOptions"))}}),
        "Get the model identifier (typically the GGUF path or HF model id).",
        {
            .complete = "complete($self, messages, options=None)\n--\n\nPerform a chat completion.\n\n"
                        "The options' temperature, top_p and max_tokens are honoured; a token budget\n"
                        "that runs out ends the answer with finish reason \"length\".",
            .stream = "stream($self, messages, on_chunk, options=None)\n--\n\n"
                      "Stream a chat completion, calling a callback for each chunk.\n\n"
                      "Args:\n"
                      "    messages: A list of ChatMessage objects.\n"
                      "    on_chunk: Callback function receiving each chunk as a dict.\n"
                      "    options: Optional [`ModelOptions`].",
            .load = "load($self)\n--\n\nLoad the model weights into memory / VRAM.\n\n"
                    "Idempotent; calling on an already-loaded provider is a no-op.",
            .unload = "unload($self)\n--\n\nDrop the loaded model and free its memory / VRAM.",
            .is_loaded = "is_loaded($self)\n--\n\nWhether the model is currently loaded.",
        },
        object());
    const PyMethodDef aopen =
        class_method<llama_aopen>("aopen", "aopen($cls, *, options=None)\n--\n\nCreate a new llama.cpp provider.");
    s.methods.insert(s.methods.begin(), aopen);
    // Index 1 places the record right behind the constructor, giving the order constructor,
    // `aopen`, `model_id`, then the shared methods.
    s.stub.insert(s.stub.begin() + 1, method("aopen", {{"options", optional(own("LlamaCppOptions"))}}, any()));
    return s;
  }();
  return spec;
}

// ---- TensorkitLlmProvider ----

/// One engine provider behind every method: complete and stream load into the same slot that load,
/// unload and is_loaded manage, so the weights are held once. Throws LocalProviderError.
std::shared_ptr<TensorkitLlmModel> build_tensorkit(PyObject* options) {
  llm::TensorkitLlmOptions value;
  if (options != nullptr && options != Py_None) {
    value = PyConv<llm::TensorkitLlmOptions>::from_py(options, {nullptr, "options"});
  }
  // Initial adapters given in the options are dropped here and do not reach the engine, whereas
  // `build_llama` passes them on.
  value.base.initial_adapters.clear();
  // The id has to be read before `value` is moved into the engine provider. Options without a
  // model id report `tensorkit-local`.
  std::string model_id = value.base.model_id.value_or("tensorkit-local");
  try {
    return std::make_shared<TensorkitLlmModel>(
        local::tensorkit_llm::TensorkitLlmProvider::from_options(std::move(value), local::tensorkit_llm::WeightFormat::Gguf), std::move(model_id));
  } catch (const local::tensorkit_llm::TensorkitLlmError& error) {
    throw LocalProviderError(exc::TensorkitLlmError, std::string(error_message(error)));
  }
}

constexpr Param kTensorkitNewParams[] = {{"options", false, true}};
constexpr Signature kTensorkitNewSignature("TensorkitLlmProvider", kTensorkitNewParams);

Ref tensorkit_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<1> bound = bind_tuple<1>(kTensorkitNewSignature, args, kwargs);
  return wrap(type, build_tensorkit(bound[0]));
}

constexpr const char* kTensorkitDoc =
    "TensorkitLlmProvider(*, options=None)\n--\n\n"
    "Create a new tensorkit LLM provider.\n\n"
    "Runs a llama, qwen2 or mistral chat model on this machine with the tensor engine, from a\n"
    "Hugging Face repository or a local directory (``config.json``, ``tokenizer.json`` and\n"
    "safetensors weights, or a GGUF file). Nothing is loaded before the first ``load``,\n"
    "``complete`` or ``stream``.\n\n"
    "Args:\n"
    "    options: ``TensorkitLlmOptions``: the model id (a hub repository or a local path),\n"
    "        device, quantization (a GGUF tag, or bf16/f16/f32 for safetensors weights),\n"
    "        revision, context length and cache directory.";

const ClassSpec& tensorkit_spec() {
  using namespace stub;
  // The constructor function is a template argument, so it must be defined above this point.
  // Construction goes through `build_tensorkit`, which treats null and None as default options,
  // hence the `optional` in the stub.
  static const ClassSpec spec = provider_spec<TensorkitLlmModel, tensorkit_new, "TensorkitLlmProvider">(
      kTensorkitDoc, constructor({{"options", optional(own("TensorkitLlmOptions"))}}), "Get the model identifier.",
      kEngineProviderDocs, any());
  return spec;
}

// ---- TensorkitInferenceResult ----

using TensorkitResult = local::tensorkit_llm::TensorkitInferenceResult;

// Shows the counts and the time but leaves out `content`, so a long answer does not flood the
// output. With 12 prompt and 34 completion tokens the text starts
// `TensorkitInferenceResult(prompt_tokens=12, completion_tokens=34`.
std::string tensorkit_result_repr(const TensorkitResult& r) {
  return "TensorkitInferenceResult(prompt_tokens=" + std::to_string(r.prompt_tokens) +
         ", completion_tokens=" + std::to_string(r.completion_tokens) +
         ", total_time_secs=" + codec::format_float(r.total_time_secs, codec::FloatLayout::Plain) + ")";
}

const RecordClass<TensorkitResult>& tensorkit_result_class() {
  using R = TensorkitResult;
  // The class is described by data: each field is bound to a struct member by its member pointer,
  // and the constructor takes these fields by keyword only.
  static const RecordClass<R> c{
      .name = "TensorkitInferenceResult",
      .value_name = "value",
      .doc = "Construct a tensorkit inference result.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&R::content>("content", "The generated text content."),
                 attr<&R::prompt_tokens>("prompt_tokens", "Number of prompt tokens consumed."),
                 attr<&R::completion_tokens>("completion_tokens", "Number of completion tokens generated."),
                 attr<&R::total_time_secs>("total_time_secs", "Wall-clock time for the inference in seconds.")},
      .repr_text = &tensorkit_result_repr,
  };
  return c;
}

// ---- OmniengineProvider ----

std::shared_ptr<OmniengineProvider> build_omniengine(PyObject* options) {
  // There is no None check, as the options are required for this provider. The engine's
  // `OmniengineError` is left to the callers, which translate it differently: the constructor
  // raises the provider's own class, `local_model_provider` a `RuntimeError`.
  llm::OmniengineOptions value = PyConv<llm::OmniengineOptions>::from_py(options, {nullptr, "options"});
  value.base.initial_adapters.clear();
  // The engine provider is itself the model that is shared with Python; the other two engines put
  // a separate model object around theirs.
  return OmniengineProvider::from_options(std::move(value));
}

// The first `true` makes the argument required, the second keyword-only, so calling the class
// without options fails while binding.
constexpr Param kOmniNewParams[] = {{"options", true, true}};
constexpr Signature kOmniNewSignature("OmniengineProvider", kOmniNewParams);

Ref omni_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<1> bound = bind_tuple<1>(kOmniNewSignature, args, kwargs);
  try {
    return wrap(type, build_omniengine(bound[0]));
  } catch (const local::omniengine::OmniengineError& error) {
    throw LocalProviderError(exc::OmniengineError, std::string(error_message(error)));
  }
}

constexpr const char* kOmniDoc =
    "OmniengineProvider(*, options)\n--\n\n"
    "A local omniengine LLM completion provider.\n\n"
    "Inference runs fully on-device, vision-capable models are supported when the engine is\n"
    "configured for them, and no API key is required. This build carries no omniengine\n"
    "engine: construction checks the options, and every operation that needs the engine fails\n"
    "with ``OmniengineError``.\n\n"
    "Example:\n```text\n"
    " >>> provider = OmniengineProvider(options=OmniengineOptions(\"mistralai/Mistral-7B-Instruct-v0.3\"))\n"
    " >>> response = await provider.complete([ChatMessage.user(\"Hello\")])\n```";

const ClassSpec& omni_spec() {
  using namespace stub;
  static const ClassSpec spec = provider_spec<OmniengineProvider, omni_new, "OmniengineProvider">(
      kOmniDoc, constructor({{"options", own("OmniengineOptions")}}), "Get the model identifier.", kEngineProviderDocs,
      any());
  return spec;
}

}  // namespace

// Each slot receives the address of a spec function, not a finished spec. The same slots serve
// registration, wrapping and the type tests below, so that all of them agree on one class object.
TypeSlot llama_cpp_provider_type(&llama_spec);
TypeSlot omniengine_provider_type(&omni_spec);
TypeSlot tensorkit_llm_provider_type(&tensorkit_spec);
TypeSlot tensorkit_inference_result_type(&record_class_spec<TensorkitResult, tensorkit_result_class>);

// Tries the three provider classes in turn, tensorkit included. Both pointers of the pair share
// ownership of one object, so loading through the local-model face affects the very model that the
// completion face uses.
std::optional<std::pair<llm::CompletionModelPtr, llm::LocalModelPtr>> local_provider_faces(PyObject* object) {
  if (auto* llama = instance_of<LlamaCppModel>(object, llama_cpp_provider_type.get())) {
    return std::pair<llm::CompletionModelPtr, llm::LocalModelPtr>{llama->value, llama->value};
  }
  if (auto* tensorkit = instance_of<TensorkitLlmModel>(object, tensorkit_llm_provider_type.get())) {
    return std::pair<llm::CompletionModelPtr, llm::LocalModelPtr>{tensorkit->value, tensorkit->value};
  }
  if (auto* omni = instance_of<OmniengineProvider>(object, omniengine_provider_type.get())) {
    return std::pair<llm::CompletionModelPtr, llm::LocalModelPtr>{omni->value, omni->value};
  }
  return std::nullopt;
}

// The name `llamacpp` selects llama.cpp, and any other name takes the omniengine path, so callers
// must have checked the name. Failures differ as well: llama.cpp raises its provider exception,
// omniengine a plain `RuntimeError`.
std::pair<llm::CompletionModelPtr, llm::LocalModelPtr> local_model_provider(std::string_view factory, PyObject* options) {
  if (factory == "llamacpp") {
    std::shared_ptr<LlamaCppModel> model = build_llama(llama_options(options));
    return {model, model};
  }
  std::shared_ptr<OmniengineProvider> provider;
  try {
    provider = build_omniengine(options);
  } catch (const local::omniengine::OmniengineError& error) {
    // The Python error must be set before `throw_python_error`, which then carries it out through
    // the C++ frames.
    set_error_text(PyExc_RuntimeError, error_message(error));
    throw_python_error();
  }
  return {provider, provider};
}

// Wraps with the registered class, since there is no `type` argument to honour here. The thread
// count bypasses the Python options and goes straight to `build_llama`.
Ref llama_cpp_provider_with_threads(PyObject* options, unsigned threads) {
  return wrap(llama_cpp_provider_type.get(), build_llama(llama_options(options), threads));
}

void add_local_provider_entries(PyObject* module) {
  // Types named in the stubs, such as the inference result, are added along with the providers, so
  // Python code can import them from the module.
  module_add_classes(module, {&llama_cpp_provider_type, &tensorkit_llm_provider_type, &tensorkit_inference_result_type,
                              &tensorkit_embed_model_type, &omniengine_provider_type});
}

}  // namespace ploven::py
