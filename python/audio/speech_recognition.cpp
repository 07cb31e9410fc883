// The Python faces of local speech recognition: `WhisperCppProvider`, the `Transcription` class with its
// factories, the type-erased `SttBackendHandle`, and the faster-whisper backend with its configuration.
// Every object holds one shared reference to its engine object and never changes; every asynchronous
// method copies that reference into a task on the shared runtime and returns the awaitable at once.
//
// Errors: `WhisperCppProvider` raises WhisperError, the whisper.cpp factories of `Transcription`
// RuntimeError, `SttBackendHandle` ProviderError (provider "stt"); each message is the engine error's text.

#include <memory>
#include <optional>
#include <string>

#include "audio/bridge/bridges.h"
#include "audio/stt/faster_whisper.h"
#include "audio/stt/whispercpp.h"
#include "llm/providers/fal/fal_provider.h"
#include "llm/providers/local/speech_recognition.h"
#include "platform/codec/text.h"
#include "python/abstract_base.h"
#include "python/audio/audio.h"
#include "python/bind/asyncio.h"
#include "python/class_methods.h"
#include "python/convert.h"
#include "python/dict_items.h"
#include "python/lifecycle_methods.h"
#include "python/providers/local.h"
#include "python/providers/options.h"
#include "python/registry.h"
#include "python/types/classes.h"
#include "python/types/compute.h"
#include "python/types/pricing.h"
#include "python/types/record.h"

namespace ploven::py {

namespace {

// The last flag makes `options` keyword-only, as the `*, options=None` text signatures below
// promise.
constexpr Param kOptionsParams[] = {{"options", false, true}};
constexpr Param kRequestParams[] = {{"request"}};

/// Reads the options argument on the calling thread (a TypeError naming `options` for a wrong type).
llm::WhisperOptions whisper_options_argument(PyObject* options) {
  // A null pointer means the argument was left out and `Py_None` that it was passed as None; both
  // give default options.
  if (options == nullptr || options == Py_None) return {};
  return PyConv<llm::WhisperOptions>::from_py(options, {nullptr, "options"});
}

// Builds three layers: the whisper.cpp backend, the `AudioSttBackend` around it, and the provider
// on top. An `AudioError` from the first step leaves here untranslated, because the callers map it
// differently: `whisper_handle` to WhisperError, the `Transcription` factories to RuntimeError.
std::shared_ptr<llm::WhisperCppProvider> whisper_from(llm::WhisperOptions options, int threads = 0) {
  std::shared_ptr<audio::WhisperCppBackend> backend =
      audio::WhisperCppBackend::create(std::move(options), {.threads = threads});
  return std::make_shared<llm::WhisperCppProvider>(std::make_shared<audio::AudioSttBackend>(std::move(backend)));
}

// Builds the dict that `SttBackendHandle.transcribe` resolves to. `segments` and `language` are
// left out when empty, not set to None, so Python code should read them with `get`. One segment
// from 0 to 500 ms in English gives `{"text": "hi", "segments": [{"start_ms": 0, "end_ms": 500,
// "text": "hi"}], "language": "en"}`. It creates Python objects, so the interpreter lock must be
// held.
Ref transcript_to_py(const audio::Transcript& transcript) {
  try {
    Ref dict = checked(PyDict_New());
    set_item(dict.get(), "text", to_python(std::string_view(transcript.text)));
    if (!transcript.segments.empty()) {
      Ref list = checked(PyList_New(0));
      for (const audio::TranscriptSegment& segment : transcript.segments) {
        Ref item = checked(PyDict_New());
        set_item(item.get(), "start_ms", to_python(segment.start_ms));
        set_item(item.get(), "end_ms", to_python(segment.end_ms));
        set_item(item.get(), "text", to_python(std::string_view(segment.text)));
        // `PyList_Append` takes its own reference, so `item` may release its one at the end of
        // each round.
        if (PyList_Append(list.get(), item.get()) < 0) throw_python_error();
      }
      set_item(dict.get(), "segments", std::move(list));
    }
    if (transcript.language) set_item(dict.get(), "language", to_python(std::string_view(*transcript.language)));
    return dict;
  } catch (const PythonError& error) {
    // Whatever Python error interrupted the building is replaced by a ValueError that keeps the
    // first error's text after the prefix.
    set_error_text(PyExc_ValueError, ("failed to encode result: " + std::string(error.what())));
    throw_python_error();
  }
}

// ---- WhisperCppProvider ----

struct WhisperHandle {
  std::shared_ptr<llm::WhisperCppProvider> provider;
};

// Returns a copy of the shared pointer, not a reference. A task that received it keeps the
// provider alive even if the Python object is collected while the task runs.
std::shared_ptr<llm::WhisperCppProvider> whisper_of(PyObject* self) {
  return reinterpret_cast<Instance<WhisperHandle>*>(self)->value->provider;
}

// Throws a C++ exception that carries the Python class and the text, and sets no Python error
// itself. That is why the coroutine bodies can use it as well as the synchronous constructor.
[[noreturn]] void raise_whisper(const std::exception& error) { throw LocalProviderError(exc::WhisperError, std::string(error_message(error))); }

constexpr Signature kWhisperNewSignature("WhisperCppProvider", kOptionsParams);
constexpr Signature kWhisperOpenSignature("aopen", kOptionsParams);

/// A handle over a new whisper.cpp provider (`threads` 0: the default); an engine refusal raises WhisperError.
std::shared_ptr<WhisperHandle> whisper_handle(llm::WhisperOptions options, int threads = 0) {
  try {
    return std::make_shared<WhisperHandle>(WhisperHandle{whisper_from(std::move(options), threads)});
  } catch (const audio::AudioError& error) {
    // Only speech-to-text errors become WhisperError; any other `AudioError` goes on unchanged.
    // The bare `throw` keeps the original exception object.
    if (!error.is_stt()) throw;
    raise_whisper(error);
  }
}

// Runs wholly on the calling thread, so bad options and an engine refusal are both raised by the
// constructor call itself.
Ref whisper_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<1> bound = bind_tuple<1>(kWhisperNewSignature, args, kwargs);
  return wrap(type, whisper_handle(whisper_options_argument(bound[0])));
}

// Takes the options by value so that they live in the coroutine's frame; `whisper_aopen` has
// usually returned by the time they are used.
rt::Task<std::shared_ptr<WhisperHandle>> whisper_open_body(llm::WhisperOptions options) {
  co_return whisper_handle(std::move(options));
}

// The asynchronous twin of the constructor. The options are converted before the task exists, so a
// wrong type raises from the call, while an engine refusal comes out of the awaitable. The
// provider is built in the task, and the Python object only in the final callback.
Ref whisper_aopen(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kWhisperOpenSignature, args, nargs, kwnames);
  llm::WhisperOptions options = whisper_options_argument(bound[0]);
  // The callback runs after this call has returned, when the borrowed `cls` might no longer be
  // valid, so a counted reference travels with it. Wrapping with `cls` makes the result an
  // instance of the class that `aopen` was called on.
  auto type = std::make_shared<Ref>(Ref::borrow(cls));
  return into_future(whisper_open_body(std::move(options)), [type](std::shared_ptr<WhisperHandle> handle) {
    return wrap(reinterpret_cast<PyTypeObject*>(type->get()), std::move(handle));
  });
}

// Both parameters are taken by value, so the frame owns the request and a share of the provider
// until the transcription ends.
rt::Task<llm::TranscriptionResult> whisper_transcribe_body(std::shared_ptr<llm::WhisperCppProvider> provider,
                                                           llm::TranscriptionRequest request) {
  try {
    co_return co_await provider->transcribe(std::move(request));
  } catch (const ServiceError& error) {
    // Errors from the provider's calls are caught as `ServiceError`, unlike those from building
    // it, which `whisper_handle` catches as `AudioError`. Other exception types pass through with
    // their own type.
    raise_whisper(error);
  }
}

constexpr Signature kWhisperTranscribeSignature("transcribe", kRequestParams);

// The request is turned into its C++ form before the task starts, so the task never touches the
// Python request, and changing that object afterwards has no effect on the running transcription.
Ref whisper_transcribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kWhisperTranscribeSignature, args, nargs, kwnames);
  llm::TranscriptionRequest request = PyConv<llm::TranscriptionRequest>::from_py(bound[0], {nullptr, "request"});
  return into_future(whisper_transcribe_body(whisper_of(self), std::move(request)), [](llm::TranscriptionResult result) {
    return PyConv<llm::TranscriptionResult>::to_py(std::move(result));
  });
}

/// A failed load or unload raises WhisperError with the engine's text.
void whisper_lifecycle_failure(bool) {
  try {
    // Rethrows the exception now being handled in order to sort it by type. This function must
    // therefore be called from inside a catch block; with no exception active, a bare `throw` ends
    // the process.
    throw;
  } catch (const ServiceError& error) {
    raise_whisper(error);
  }
}

using WhisperLifecycle = LifecycleMethods<&whisper_of, &whisper_lifecycle_failure>;

Ref whisper_provider_id(PyObject*) { return to_python(llm::WhisperCppProvider::kProviderId); }

Ref whisper_repr(PyObject*) {
  return to_python(std::string_view("WhisperCppProvider(provider_id='" + std::string(llm::WhisperCppProvider::kProviderId) + "')"));
}

constexpr const char* kWhisperDoc =
    "WhisperCppProvider(*, options=None)\n--\n\n"
    "A local whisper.cpp transcription provider.\n\n"
    "Runs speech-to-text fully on the device with the whisper.cpp engine: no API key is needed.\n"
    "It expects 16-bit PCM mono WAV audio at 16 kHz and does not support URL audio sources;\n"
    "give local files with ``TranscriptionRequest.from_file``. The model (a GGML Whisper file) is\n"
    "fetched and loaded by the first ``load()`` or ``transcribe()``.";

// The spec is built on the first call and shared from then on. The method table, the property list
// and the stub describe the same members separately, so keep the three in step.
const ClassSpec& whisper_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = engine_instance_spec<WhisperHandle>("WhisperCppProvider", kWhisperDoc);
    s.slots.push_back(constructor<whisper_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<whisper_repr>)});
    // `model_id` uses the getter of `provider_id`, so the two properties cannot differ; neither
    // one reports which Whisper model the options chose.
    s.properties = {property<whisper_provider_id>("provider_id", "The provider identifier, \"ploven-audio-stt\"."),
                    property<whisper_provider_id>("model_id", "The provider identifier (alias of ``provider_id``).")};
    PyMethodDef aopen = class_method<whisper_aopen>(
        "aopen",
        "aopen($cls, *, options=None)\n--\n\nCreate a new whisper.cpp provider.\n\n"
        "Args:\n    options: Optional `WhisperOptions` for model size, device, language and cache directory.");
    s.methods = {
        aopen,
        method<whisper_transcribe>(
            "transcribe",
            "transcribe($self, request)\n--\n\nTranscribe an audio clip to text.\n\n"
            "Args:\n    request: A `TranscriptionRequest`. Give local files with ``TranscriptionRequest.from_file``;\n"
            "        URL sources are not supported by whisper.cpp.\n\n"
            "Returns:\n    A `TranscriptionResult` with text, segments, language, timing, cost and metadata."),
    };
    using namespace stub;
    s.stub = {constructor({{"options", optional(own("WhisperOptions"))}}),
              method("aopen", {{"options", optional(own("WhisperOptions"))}}, awaitable(own("WhisperCppProvider"))),
              attr("provider_id", str()),
              attr("model_id", str()),
              method("transcribe", {{"request", own("TranscriptionRequest")}}, awaitable(own("TranscriptionResult")))};
    // Must come after the assignments to `s.methods` and `s.stub`, which replace the whole list
    // and would drop the lifecycle entries if they were added earlier.
    WhisperLifecycle::add_to(s, {.load = "load($self)\n--\n\nLoad the model weights into memory. Idempotent.",
                                 .unload = "unload($self)\n--\n\nDrop the loaded model and free its memory.",
                                 .is_loaded = "is_loaded($self)\n--\n\nWhether the model is currently loaded."});
    s.stub.push_back(method("__repr__", {}, str()));
    return s;
  }();
  return spec;
}

// ---- Transcription ----

using TranscriptionConfig = ProviderInitValues;

// Holds one of two things. An object made by a factory has a `backend` and no `config`; one made
// by calling the class or a subclass has a `config` and no `backend`. `transcription_init` keeps
// it that way, and the methods below test `backend` to tell the two kinds apart.
struct TranscriptionState {
  std::optional<TranscriptionConfig> config;
  /// The model layer's transcription interface: whisper.cpp on the device, or fal's jobs.
  std::shared_ptr<llm::Transcription> backend;
};

TranscriptionState& transcription_of(PyObject* self) {
  return *reinterpret_cast<Instance<TranscriptionState>*>(self)->value;
}

// Ignores the arguments, so a subclass may give its `__init__` any parameters it likes. The empty
// config is set here, not in `__init__`, so a subclass that never calls `super().__init__` still
// has a usable state, with an empty `provider_id`.
PyObject* transcription_new_slot(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded(
      [&] {
        auto state = std::make_shared<TranscriptionState>();
        state->config = TranscriptionConfig{};
        // `release` hands the new reference to the interpreter, as a `tp_new` slot must; on an
        // exception `guarded` returns the null pointer given below instead.
        return wrap(type, std::move(state)).release();
      },
      static_cast<PyObject*>(nullptr));
}

// Records the keyword values of `super().__init__`. The slot's protocol is 0 for success and -1
// with a Python error set, which is what the two arguments of `guarded` supply.
int transcription_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded(
      [&] {
        // Parsed before the state is touched, so a bad argument raises and leaves the earlier
        // config as it was.
        TranscriptionConfig config = provider_init_values(args, kwargs);
        TranscriptionState& state = transcription_of(self);
        // An `__init__` call on a factory-made object has its arguments checked and then dropped,
        // so the backend stays the only source of the id. On other objects the whole config is
        // replaced, not merged: a second call with only `base_url` loses a `provider_id` recorded
        // by the first.
        if (!state.backend) state.config = std::move(config);
        return 0;
      },
      -1);
}

// The backend's own id comes first, then the one recorded by `__init__`, then the empty string. A
// subclass that called `super().__init__(provider_id="mine")` reports "mine"; one that recorded
// nothing reports "".
std::string transcription_provider_id(const TranscriptionState& state) {
  if (state.backend) return state.backend->provider_id();
  if (!state.config) return {};
  return state.config->provider_id.value_or("");
}

Ref transcription_get_provider_id(PyObject* self) {
  return to_python(std::string_view(transcription_provider_id(transcription_of(self))));
}

Ref transcription_repr(PyObject* self) {
  return to_python(std::string_view("Transcription(provider_id='" + transcription_provider_id(transcription_of(self)) + "')"));
}

constexpr Signature kTranscriptionTranscribeSignature("transcribe", kRequestParams);

// The base version of the method, reached by factory-made objects and by subclasses that do not
// override it. The request is converted first, so a wrong argument type is reported even where
// there is no backend to use it.
Ref transcription_transcribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kTranscriptionTranscribeSignature, args, nargs, kwnames);
  llm::TranscriptionRequest request = PyConv<llm::TranscriptionRequest>::from_py(bound[0], {nullptr, "request"});
  std::shared_ptr<llm::Transcription> backend = transcription_of(self).backend;
  // No backend means the object was built through the class itself. The error is raised by the
  // call and not by an awaitable, since no task has been started yet.
  if (!backend) throw_not_overridden("subclass must override transcribe()");
  // The lambda captures nothing and takes all it needs as parameters, which are moved into the
  // coroutine's frame. Captures would live in the lambda object, which is destroyed when this
  // function returns, possibly before the task has finished.
  auto body = [](std::shared_ptr<llm::Transcription> t, llm::TranscriptionRequest r) -> rt::Task<llm::TranscriptionResult> {
    co_return co_await t->transcribe(std::move(r));
  };
  return into_future(body(std::move(backend), std::move(request)), [](llm::TranscriptionResult result) {
    return PyConv<llm::TranscriptionResult>::to_py(std::move(result));
  });
}

// Wraps a backend without going through `__new__` or `__init__`, so `config` stays empty. The
// class is fixed to `Transcription`: a factory called through a subclass still returns a plain
// `Transcription`, whose `transcribe` is the base one.
Ref transcription_with(std::shared_ptr<llm::Transcription> backend) {
  auto state = std::make_shared<TranscriptionState>();
  state->backend = std::move(backend);
  return wrap(transcription_type.get(), std::move(state));
}

constexpr Signature kFalSignature("fal", kOptionsParams);
constexpr Signature kWhisperCppSignature("whispercpp", kOptionsParams);
constexpr Signature kAWhisperCppSignature("awhispercpp", kOptionsParams);

// Missing options and None both mean default options. Nothing is caught here, so an error from
// creating the fal provider keeps its own type, unlike in the whisper.cpp factories.
Ref transcription_fal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kFalSignature, args, nargs, kwnames);
  llm::FalOptions options;
  if (bound[0] != nullptr && bound[0] != Py_None) options = PyConv<llm::FalOptions>::from_py(bound[0], {nullptr, "options"});
  return transcription_with(llm::providers::fal_transcription_provider(llm::providers::FalProvider::create(std::move(options))));
}

// Sets the Python error at once and then throws to unwind, so the interpreter lock must be held.
// It suits the synchronous factory; the coroutine below throws a plain C++ exception instead.
[[noreturn]] void raise_runtime(const audio::AudioError& error) {
  set_error_text(PyExc_RuntimeError, error_message(error));
  throw_python_error();
}

// Same construction as `WhisperCppProvider`, but a speech-to-text error surfaces as RuntimeError
// and not as WhisperError. Code that catches WhisperError around the class will not catch failures
// of this factory.
Ref transcription_whispercpp(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kWhisperCppSignature, args, nargs, kwnames);
  llm::WhisperOptions options = whisper_options_argument(bound[0]);
  try {
    return transcription_with(whisper_from(std::move(options)));
  } catch (const audio::AudioError& error) {
    if (!error.is_stt()) throw;
    raise_runtime(error);
  }
}

// Builds only the C++ provider, returned through the model layer's interface. The Python object is
// made later by the callback in `transcription_awhispercpp`, so this body needs no interpreter
// calls.
rt::Task<std::shared_ptr<llm::Transcription>> awhispercpp_body(llm::WhisperOptions options) {
  try {
    co_return whisper_from(std::move(options));
  } catch (const audio::AudioError& error) {
    if (!error.is_stt()) throw;
    // A plain engine error becomes RuntimeError with its text.
    throw std::runtime_error(error.what());
  }
}

// Reads the options on the calling thread, so a wrong type raises immediately, while a failure to
// build the provider is raised when the result is awaited.
Ref transcription_awhispercpp(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kAWhisperCppSignature, args, nargs, kwnames);
  llm::WhisperOptions options = whisper_options_argument(bound[0]);
  return into_future(awhispercpp_body(std::move(options)),
                     [](std::shared_ptr<llm::Transcription> backend) { return transcription_with(std::move(backend)); });
}

// The common text of both whisper.cpp factories; `transcription_spec` puts a different signature
// line in front of it for each.
constexpr const char* kWhisperFactoryDoc =
    "Create a local whisper.cpp transcription provider.\n\n"
    "Transcription runs on the device. The first call downloads the GGML model (tens to hundreds of\n"
    "MB depending on the variant) and caches it; no API key is needed. whisper.cpp expects 16-bit PCM\n"
    "mono WAV at 16 kHz; URL sources are not supported (give local paths with\n"
    "``TranscriptionRequest.from_file``).";

constexpr const char* kTranscriptionNewDoc =
    "Create a transcription provider to subclass: override ``transcribe()``, and call\n"
    "``super().__init__`` with any of the keyword-only ``provider_id``, ``base_url``, ``pricing``\n"
    "and ``memory_estimate_bytes`` to record them. Any constructor arguments are accepted, so a\n"
    "subclass's ``__init__`` may take its own.";

// `Transcription.__new__` as Python sees it: the interpreter's own wrapper of the new slot (kept as the
// function's `self`, which does its checks of the class asked for), under a definition that carries
// the documentation above.
PyObject* transcription_new_documented(PyObject* wrapper, PyObject* args, PyObject* kwargs) {
  // `wrapper` is the function object's bound `self`, not a class. The class asked for is still the
  // first item of `args`, and everything is passed on unchanged.
  return PyObject_Call(wrapper, args, kwargs);
}

// Runs on the finished type, once its dict holds the `__new__` entry that the interpreter adds for
// a class with its own new slot. It replaces that entry with a documented function which calls the
// old one.
void transcription_class_attributes(PyObject* type) {
  // Both this string and the definition after it are static because the function object stores a
  // pointer to the definition, and the definition a pointer to the text; neither is copied. The
  // string must be built first, since the definition takes its `c_str()`.
  static const std::string doc = std::string("__new__($type, *args, **kwargs)\n--\n\n") + kTranscriptionNewDoc;
  static PyMethodDef definition{"__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                               &transcription_new_documented)),
                                METH_VARARGS | METH_KEYWORDS, doc.c_str()};
  PyObject* dict = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
  // `PyDict_GetItemString` returns a borrowed reference. A counted one is taken here because the
  // dict drops its own when the entry is overwritten below.
  Ref wrapper = Ref::borrow(PyDict_GetItemString(dict, "__new__"));
  if (!wrapper) {
    PyErr_SetString(PyExc_RuntimeError, "Transcription has no __new__ to document");
    throw_python_error();
  }
  // The old wrapper becomes the new function's `self`, and the function object holds a reference
  // to it. That keeps it alive after it has left the dict.
  Ref documented = checked(PyCFunction_New(&definition, wrapper.get()));
  // Written into the dict itself: setting the attribute would route every construction through Python.
  if (PyDict_SetItemString(dict, "__new__", documented.get()) < 0) throw_python_error();
  // The interpreter caches attribute lookups per type. After a direct write to the dict this call
  // is needed, or a cached lookup could still return the old `__new__`.
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
}

const ClassSpec& transcription_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = engine_instance_spec<TranscriptionState>(
        "Transcription",
        "Transcription(*_args, **_kwargs)\n--\n\n"
        "An audio transcription provider.\n\n"
        "The static constructor methods create a transcriber for a specific provider; `transcribe`\n"
        "then converts audio to text. Subclass it and override ``transcribe()`` to write a custom\n"
        "provider; ``super().__init__`` records provider_id, base_url, pricing and memory_estimate_bytes.");
    // Without this flag Python refuses to derive from the class, and custom providers are written
    // as subclasses.
    s.flags |= Py_TPFLAGS_BASETYPE;
    s.class_attributes = &transcription_class_attributes;
    // The new and init slots are set as raw functions because construction happens in two steps
    // here: `__new__` makes a valid empty state and `__init__` fills it. The other classes in this
    // file do both in a single `constructor` entry.
    s.slots.push_back({Py_tp_new, reinterpret_cast<void*>(&transcription_new_slot)});
    s.slots.push_back({Py_tp_init, reinterpret_cast<void*>(&transcription_init)});
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<transcription_repr>)});
    s.properties = {property<transcription_get_provider_id>("provider_id", "The provider identifier.")};
    // Static because a `PyMethodDef` keeps only the character pointer; a local string would be
    // gone once this lambda returns, leaving the method's documentation dangling.
    static const std::string whisper_doc = std::string("whispercpp(*, options=None)\n--\n\n") + kWhisperFactoryDoc;
    static const std::string awhisper_doc = std::string("awhispercpp(*, options=None)\n--\n\n") + kWhisperFactoryDoc;
    PyMethodDef fal = method<transcription_fal>(
        "fal",
        "fal(*, options=None)\n--\n\nCreate a transcription provider for the fal service.\n\n"
        "A fal API key is needed, from ``options.api_key`` or the environment variable ``FAL_KEY``.\n"
        "Remote audio URLs are supported.");
    PyMethodDef whisper = method<transcription_whispercpp>("whispercpp", whisper_doc.c_str());
    PyMethodDef awhisper = method<transcription_awhispercpp>("awhispercpp", awhisper_doc.c_str());
    // The flag makes these static methods: they receive no class or instance, which is why the
    // factory functions leave their first parameter unnamed. It has to be set before the next line
    // copies the definitions into `s.methods`.
    for (PyMethodDef* d : {&fal, &whisper, &awhisper}) d->ml_flags |= METH_STATIC;
    s.methods = {fal, whisper, awhisper,
                 method<transcription_transcribe>(
                     "transcribe", "transcribe($self, request)\n--\n\nTranscribe an audio clip to text.\n\n"
                                   "Returns a `TranscriptionResult` with text, segments, language, timing, cost and "
                                   "metadata.")};
    using namespace stub;
    // Describes one keyword-only parameter that defaults to None: `option("base_url", str())`
    // stands for `base_url: str | None = None`.
    const auto option = [](const char* name, Type type) { return Parameter{name, optional(std::move(type)), false, true, "None"}; };
    // The stub shows `__new__` accepting anything and `__init__` only the four recorded values,
    // which mirrors the two slots: the first ignores its arguments and the second parses them.
    s.stub = {constructor({{"_args", any()}, {"_kwargs", any()}}, kTranscriptionNewDoc),
              method("__init__",
                     {option("provider_id", str()), option("base_url", str()), option("pricing", own("ModelPricing")),
                      option("memory_estimate_bytes", integer())},
                     none_type()),
              attr("provider_id", str()),
              method("fal", {{"options", optional(own("FalOptions"))}}, own("Transcription")),
              method("whispercpp", {{"options", optional(own("WhisperOptions"))}}, own("Transcription")),
              method("awhispercpp", {{"options", optional(own("WhisperOptions"))}}, awaitable(own("Transcription"))),
              method("transcribe", {{"request", own("TranscriptionRequest")}}, awaitable(own("TranscriptionResult"))),
              method("__repr__", {}, str())};
    return s;
  }();
  return spec;
}

// ---- SttBackendHandle ----

struct SttHandle {
  std::shared_ptr<audio::SttBackend> backend;
};

// Hands out a counted copy, so a running load or transcription keeps the backend alive without the
// Python handle.
std::shared_ptr<audio::SttBackend> stt_of(PyObject* self) {
  return reinterpret_cast<Instance<SttHandle>*>(self)->value->backend;
}

Ref stt_id(PyObject* self) { return to_python(stt_of(self)->id()); }
Ref stt_kind(PyObject* self) { return to_python(stt_of(self)->provider_kind()); }

/// A failed load or unload raises ProviderError (provider "stt") with the model-load text.
void stt_lifecycle_failure(bool) {
  try {
    throw;
  } catch (const audio::AudioError& error) {
    if (error.is_stt()) throw;
    throw ServiceError::provider("stt", audio::AudioError::stt_model_load_failed(error.what()).what());
  }
}

using SttLifecycle = LifecycleMethods<&stt_of, &stt_lifecycle_failure>;

// `path` and `language` are owned by the coroutine's frame. `path` is passed on without a move,
// and stays valid through the whole wait because the frame outlives the awaited call.
rt::Task<audio::Transcript> stt_transcribe_body(std::shared_ptr<audio::SttBackend> backend, std::string path,
                                                std::optional<std::string> language) {
  try {
    co_return co_await backend->transcribe(path, std::move(language));
  } catch (const audio::AudioError& error) {
    // Speech-to-text errors are rethrown as a provider error tagged "stt" with the same text;
    // other kinds of `AudioError` keep their type.
    if (!error.is_stt()) throw;
    throw ServiceError::provider("stt", error.what());
  }
}

// `audio_path` is required. `language` may be left out and may also be given by position, unlike
// the keyword-only `options` of the whisper.cpp entries.
constexpr Param kSttTranscribeParams[] = {{"audio_path"}, {"language", false}};
constexpr Signature kSttTranscribeSignature("transcribe", kSttTranscribeParams);

// Both arguments become C++ strings before the task starts, so the task holds no Python objects.
// The transcript is turned into a dict only in the callback, through `transcript_to_py`.
Ref stt_transcribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kSttTranscribeSignature, args, nargs, kwnames);
  std::string path = extract_string(bound[0], {nullptr, "audio_path"});
  std::optional<std::string> language = PyConv<std::optional<std::string>>::from_py(bound[1], {nullptr, "language"});
  return into_future(stt_transcribe_body(stt_of(self), std::move(path), std::move(language)),
                     [](audio::Transcript transcript) { return transcript_to_py(transcript); });
}

const ClassSpec& stt_handle_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = engine_instance_spec<SttHandle>(
        "SttBackendHandle",
        "Type-erased speech-to-text backend handle.\n\n"
        "Wraps any concrete STT backend (for example a `FasterWhisperBackend`), forwards the lifecycle\n"
        "(``load``, ``unload``, ``is_loaded``) and ``transcribe``. Made with a concrete backend's\n"
        "``to_handle`` method.");
    s.properties = {property<stt_id>("id", "Stable identifier of the wrapped backend."),
                    property<stt_kind>("provider_kind", "Capability tag of the wrapped backend.")};
    // The lifecycle entries go in first here, so the code below must extend `s.methods` and
    // `s.stub` with `push_back` and `insert`; assigning a new list would lose them.
    SttLifecycle::add_to(s, backend_handle_lifecycle_docs);
    s.methods.push_back(method<stt_transcribe>("transcribe",
                                               "transcribe($self, audio_path, language=None)\n--\n\n"
                                               "Transcribe the audio file at `audio_path`.\n\n"
                                               "Returns a dict with `text`, `segments` and `language`."));
    using namespace stub;
    // These two types mirror what `transcript_to_py` builds: integer times and a string text
    // within a segment, a string or a list of segments at the top level. A new kind of value there
    // needs a change here too.
    const Type segment = dict(str(), union_of({integer(), str()}));
    const Type result = dict(str(), union_of({str(), list(segment)}));
    // Inserted at the front so that the attributes are listed before the lifecycle methods already
    // in the stub.
    s.stub.insert(s.stub.begin(), {attr("id", str()), attr("provider_kind", str())});
    s.stub.push_back(method("transcribe", {{"audio_path", str()}, {"language", optional(str())}}, awaitable(result)));
    return s;
  }();
  return spec;
}

// ---- FasterWhisperConfig, FasterWhisperBackend ----

audio::FasterWhisperConfig& config_of(PyObject* self) {
  return *reinterpret_cast<Instance<audio::FasterWhisperConfig>*>(self)->value;
}

constexpr Param kConfigParams[] = {{"model_id", false}, {"model_dir", false}, {"revision", false}};
constexpr Signature kConfigSignature("FasterWhisperConfig", kConfigParams);

// `model_id` and `model_dir` are assigned only when given. For `model_id` this preserves the
// default repository; for `model_dir` the string has to be converted to a path, so it is unwrapped
// first. `revision` takes the optional as it is.
Ref config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<3> bound = bind_tuple<3>(kConfigSignature, args, kwargs);
  auto config = std::make_shared<audio::FasterWhisperConfig>();
  if (auto id = PyConv<std::optional<std::string>>::from_py(bound[0], {nullptr, "model_id"})) config->model_id = *id;
  if (auto dir = PyConv<std::optional<std::string>>::from_py(bound[1], {nullptr, "model_dir"})) config->model_dir = *dir;
  config->revision = PyConv<std::optional<std::string>>::from_py(bound[2], {nullptr, "revision"});
  return wrap(type, std::move(config));
}

Ref config_model_id(PyObject* self) { return to_python(std::string_view(config_of(self).model_id)); }
Ref config_model_dir(PyObject* self) {
  const auto& dir = config_of(self).model_dir;
  // Gives back the path's stored text without normalising it, so a directory passed as
  // "models/tiny/" is returned with its trailing slash. None means that no directory was set.
  return dir ? to_python(std::string_view(dir->native())) : none();
}
Ref config_revision(PyObject* self) { return PyConv<std::optional<std::string>>::to_py(config_of(self).revision); }
Ref config_repr(PyObject* self) {
  return to_python(std::string_view("FasterWhisperConfig(model_id=" + codec::debug_quoted(config_of(self).model_id) + ")"));
}

const ClassSpec& config_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<audio::FasterWhisperConfig>(
        "FasterWhisperConfig",
        "FasterWhisperConfig(model_id=None, model_dir=None, revision=None)\n--\n\n"
        "Configuration for :class:`FasterWhisperBackend`.\n\n"
        "The defaults target \"Systran/faster-whisper-tiny\"; `model_dir` skips the hub download and loads\n"
        "a bundle directory fetched ahead of time.");
    s.slots.push_back(constructor<config_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<config_repr>)});
    s.properties = {property<config_model_id>("model_id", "Repository id of the model bundle on the hub."),
                    property<config_model_dir>("model_dir", "Local bundle directory, if set."),
                    property<config_revision>("revision", "Repository revision, if set.")};
    s.stub = bundle_config_stub();
    return s;
  }();
  return spec;
}

// Here the instance's value is the backend itself, with no struct around it, so the returned
// pointer shares ownership of the very object behind the Python one.
std::shared_ptr<audio::FasterWhisperBackend> fw_of(PyObject* self) {
  return reinterpret_cast<Instance<audio::FasterWhisperBackend>*>(self)->value;
}

constexpr Param kBackendParams[] = {{"config", false}};
constexpr Signature kBackendSignature("FasterWhisperBackend", kBackendParams);

// The config is copied, then moved into the new backend, so one `FasterWhisperConfig` can serve
// several backends. Anything other than a `FasterWhisperConfig` or None is refused with an error
// that names `config`.
Ref backend_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<1> bound = bind_tuple<1>(kBackendSignature, args, kwargs);
  audio::FasterWhisperConfig config;
  if (bound[0] != nullptr && bound[0] != Py_None) {
    config = *expect_instance<audio::FasterWhisperConfig>(bound[0], faster_whisper_config_type.get(), {nullptr, "config"}).value;
  }
  return wrap(type, audio::FasterWhisperBackend::create(std::move(config)));
}

// The id is the configured model id, even when `model_dir` makes the backend read a local bundle.
// Two backends over different directories can therefore report the same id.
Ref backend_id(PyObject* self) { return to_python(std::string_view(fw_of(self)->config().model_id)); }
Ref backend_repr(PyObject* self) {
  return to_python(std::string_view("FasterWhisperBackend(id=" + codec::debug_quoted(fw_of(self)->config().model_id) + ")"));
}
// Every call makes a new handle around the same backend object, so loading through one handle is
// seen by the others. The handle owns a share of the backend and stays usable after this Python
// object is gone.
Ref backend_to_handle(PyObject* self) {
  // The handle shares this backend, and with it the one engine cell.
  return wrap(stt_backend_handle_type.get(), std::make_shared<SttHandle>(SttHandle{fw_of(self)}));
}

const ClassSpec& backend_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = engine_instance_spec<audio::FasterWhisperBackend>(
        "FasterWhisperBackend",
        "FasterWhisperBackend(config=None)\n--\n\n"
        "faster-whisper speech-to-text backend (``CTranslate2``).\n\n"
        "Built from the given config (the default config when `config` is omitted); no weights are\n"
        "loaded until the first ``transcribe``. This build does not include CTranslate2: a\n"
        "transcription fails with \"STT engine not available\"; use `WhisperCppProvider` instead.");
    s.slots.push_back(constructor<backend_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<backend_repr>)});
    s.properties = {property<backend_id>("id", "The backend's stable id (the configured model id).")};
    s.methods = {noargs_method<backend_to_handle>(
        "to_handle", "to_handle($self)\n--\n\nWrap this backend in a type-erased :class:`SttBackendHandle`.")};
    using namespace stub;
    s.stub = {constructor({{"config", optional(own("FasterWhisperConfig"))}}),
              attr("id", str()),
              method("to_handle", {}, own("SttBackendHandle")),
              method("__repr__", {}, str())};
    return s;
  }();
  return spec;
}

}  // namespace

// These slots sit outside the unnamed namespace so that other code can name the types. The
// functions above already use several of them, relying on declarations from the included headers.
TypeSlot whisper_cpp_provider_type(&whisper_spec);
TypeSlot transcription_type(&transcription_spec);
TypeSlot stt_backend_handle_type(&stt_handle_spec);
TypeSlot faster_whisper_config_type(&config_spec);
TypeSlot faster_whisper_backend_type(&backend_spec);

// Builds a provider with an explicit thread count, which the Python constructor does not offer; 0
// selects the default. Options and errors are treated as in the constructor, so None is accepted
// and an engine refusal raises WhisperError.
Ref whisper_cpp_provider_with_threads(PyObject* options, int threads) {
  return wrap(whisper_cpp_provider_type.get(), whisper_handle(whisper_options_argument(options), threads));
}

// Adds only `Transcription`; the other classes defined here are not registered by this function.
void add_transcription_entry(PyObject* module) { module_add_class(module, transcription_type); }

// The C++ way to make a handle, for any `SttBackend` and not only faster-whisper. The caller's
// share of the backend moves into the handle. It creates a Python object, so the interpreter lock
// must be held.
Ref stt_backend_handle_over(std::shared_ptr<audio::SttBackend> backend) {
  return wrap(stt_backend_handle_type.get(), std::make_shared<SttHandle>(SttHandle{std::move(backend)}));
}

}  // namespace ploven::py
