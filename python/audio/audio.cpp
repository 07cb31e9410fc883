// The Python faces of the local audio engines. Every object holds one shared reference to its engine
// object and never changes; every asynchronous method copies that reference into a task on the shared
// runtime and returns the awaitable at once.
//
// Errors: `WhisperCppProvider` raises WhisperError, `TtsProvider` TtsError, the whisper.cpp factories
// of `Transcription` RuntimeError, `SttBackendHandle` ProviderError (provider "stt"); each message is
// the engine error's text.

#include "python/audio/audio.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "audio/bridge/bridges.h"
#include "audio/stt/faster_whisper.h"
#include "audio/stt/whispercpp.h"
#include "audio/tts/multitts.h"
#include "llm/providers/fal/fal_provider.h"
#include "llm/providers/local/speech_recognition.h"
#include "platform/codec/text.h"
#include "python/abstract_base.h"
#include "python/bind/asyncio.h"
#include "python/convert.h"
#include "python/dict_items.h"
#include "python/providers/local.h"
#include "python/providers/options.h"
#include "python/registry.h"
#include "python/types/classes.h"
#include "python/types/compute.h"
#include "python/types/pricing.h"
#include "python/types/record.h"

namespace ploven::py {

namespace {

// ---- shared pieces ----

/// Reads the options argument on the calling thread (a TypeError naming `options` for a wrong type).
llm::WhisperOptions whisper_options_argument(PyObject* options) {
  if (options == nullptr || options == Py_None) return {};
  return PyConv<llm::WhisperOptions>::from_py(options, {nullptr, "options"});
}

std::shared_ptr<llm::WhisperCppProvider> whisper_from(llm::WhisperOptions options, int threads = 0) {
  std::shared_ptr<audio::WhisperCppBackend> backend =
      audio::WhisperCppBackend::create(std::move(options), {.threads = threads});
  return std::make_shared<llm::WhisperCppProvider>(std::make_shared<audio::AudioSttBackend>(std::move(backend)));
}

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
        if (PyList_Append(list.get(), item.get()) < 0) throw_python_error();
      }
      set_item(dict.get(), "segments", std::move(list));
    }
    if (transcript.language) set_item(dict.get(), "language", to_python(std::string_view(*transcript.language)));
    return dict;
  } catch (const PythonError& error) {
    set_error_text(PyExc_ValueError, ("failed to encode result: " + std::string(error.what())));
    throw_python_error();
  }
}

/// Loads (`load`) or unloads `backend`; an engine error becomes a ProviderError for `provider`, its text
/// passed through `describe`.
rt::Task<void> lifecycle_body(std::shared_ptr<audio::AudioBackend> backend, bool load, const char* provider,
                              std::string (*describe)(const char* text)) {
  try {
    if (load) {
      co_await backend->load();
    } else {
      co_await backend->unload();
    }
  } catch (const audio::AudioError& error) {
    throw ServiceError::provider(provider, describe(error.what()));
  }
}

Ref lifecycle_call(std::shared_ptr<audio::AudioBackend> backend, bool load, const char* provider,
                   std::string (*describe)(const char* text)) {
  return into_future(lifecycle_body(std::move(backend), load, provider, describe), [] { return none(); });
}

rt::Task<bool> is_loaded_body(std::shared_ptr<audio::AudioBackend> backend) { co_return co_await backend->is_loaded(); }

Ref is_loaded_call(std::shared_ptr<audio::AudioBackend> backend) {
  return into_future(is_loaded_body(std::move(backend)), [](bool loaded) { return to_python_bool(loaded); });
}

// ---- WhisperCppProvider ----

struct WhisperHandle {
  std::shared_ptr<llm::WhisperCppProvider> provider;
};

std::shared_ptr<llm::WhisperCppProvider> whisper_of(PyObject* self) {
  return reinterpret_cast<Instance<WhisperHandle>*>(self)->value->provider;
}

[[noreturn]] void raise_whisper(const std::exception& error) { throw LocalProviderError(exc::WhisperError, std::string(error_message(error))); }

constexpr Param kOptionsParams[] = {{"options", false, true}};
constexpr Signature kWhisperNewSignature("WhisperCppProvider", kOptionsParams);
constexpr Signature kWhisperOpenSignature("aopen", kOptionsParams);

/// A handle over a new whisper.cpp provider (`threads` 0: the default); an engine refusal raises WhisperError.
std::shared_ptr<WhisperHandle> whisper_handle(llm::WhisperOptions options, int threads = 0) {
  try {
    return std::make_shared<WhisperHandle>(WhisperHandle{whisper_from(std::move(options), threads)});
  } catch (const audio::SttError& error) {
    raise_whisper(error);
  }
}

Ref whisper_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<1> bound = bind_tuple<1>(kWhisperNewSignature, args, kwargs);
  return wrap(type, whisper_handle(whisper_options_argument(bound[0])));
}

rt::Task<std::shared_ptr<WhisperHandle>> whisper_open_body(llm::WhisperOptions options) {
  co_return whisper_handle(std::move(options));
}

Ref whisper_aopen(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kWhisperOpenSignature, args, nargs, kwnames);
  llm::WhisperOptions options = whisper_options_argument(bound[0]);
  auto type = std::make_shared<Ref>(Ref::borrow(cls));
  return into_future(whisper_open_body(std::move(options)), [type](std::shared_ptr<WhisperHandle> handle) {
    return wrap(reinterpret_cast<PyTypeObject*>(type->get()), std::move(handle));
  });
}

rt::Task<llm::TranscriptionResult> whisper_transcribe_body(std::shared_ptr<llm::WhisperCppProvider> provider,
                                                           llm::TranscriptionRequest request) {
  try {
    co_return co_await provider->transcribe(std::move(request));
  } catch (const ServiceError& error) {
    raise_whisper(error);
  }
}

constexpr Param kRequestParams[] = {{"request"}};
constexpr Signature kWhisperTranscribeSignature("transcribe", kRequestParams);

Ref whisper_transcribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kWhisperTranscribeSignature, args, nargs, kwnames);
  llm::TranscriptionRequest request = PyConv<llm::TranscriptionRequest>::from_py(bound[0], {nullptr, "request"});
  return into_future(whisper_transcribe_body(whisper_of(self), std::move(request)), [](llm::TranscriptionResult result) {
    return PyConv<llm::TranscriptionResult>::to_py(std::move(result));
  });
}

rt::Task<void> whisper_load_body(std::shared_ptr<llm::WhisperCppProvider> provider, bool load) {
  try {
    if (load) {
      co_await provider->load();
    } else {
      co_await provider->unload();
    }
  } catch (const ServiceError& error) {
    raise_whisper(error);
  }
}

Ref whisper_load(PyObject* self) { return into_future(whisper_load_body(whisper_of(self), true), [] { return none(); }); }
Ref whisper_unload(PyObject* self) {
  return into_future(whisper_load_body(whisper_of(self), false), [] { return none(); });
}

rt::Task<bool> whisper_is_loaded_body(std::shared_ptr<llm::WhisperCppProvider> provider) {
  co_return co_await provider->is_loaded();
}
Ref whisper_is_loaded(PyObject* self) {
  return into_future(whisper_is_loaded_body(whisper_of(self)), [](bool loaded) { return to_python_bool(loaded); });
}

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

const ClassSpec& whisper_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<WhisperHandle>("WhisperCppProvider", kWhisperDoc);
    s.slots.push_back(constructor<whisper_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<whisper_repr>)});
    s.properties = {property<whisper_provider_id>("provider_id", "The provider identifier, \"ploven-audio-stt\"."),
                    property<whisper_provider_id>("model_id", "The provider identifier (alias of ``provider_id``).")};
    PyMethodDef aopen = method<whisper_aopen>(
        "aopen",
        "aopen($cls, *, options=None)\n--\n\nCreate a new whisper.cpp provider.\n\n"
        "Args:\n    options: Optional `WhisperOptions` for model size, device, language and cache directory.");
    aopen.ml_flags |= METH_CLASS;
    s.methods = {
        aopen,
        method<whisper_transcribe>(
            "transcribe",
            "transcribe($self, request)\n--\n\nTranscribe an audio clip to text.\n\n"
            "Args:\n    request: A `TranscriptionRequest`. Give local files with ``TranscriptionRequest.from_file``;\n"
            "        URL sources are not supported by whisper.cpp.\n\n"
            "Returns:\n    A `TranscriptionResult` with text, segments, language, timing, cost and metadata."),
        noargs_method<whisper_load>("load", "load($self)\n--\n\nLoad the model weights into memory. Idempotent."),
        noargs_method<whisper_unload>("unload", "unload($self)\n--\n\nDrop the loaded model and free its memory."),
        noargs_method<whisper_is_loaded>("is_loaded", "is_loaded($self)\n--\n\nWhether the model is currently loaded."),
    };
    using namespace stub;
    s.stub = {constructor({{"options", optional(own("WhisperOptions"))}}),
              method("aopen", {{"options", optional(own("WhisperOptions"))}}, awaitable(own("WhisperCppProvider"))),
              attr("provider_id", str()),
              attr("model_id", str()),
              method("transcribe", {{"request", own("TranscriptionRequest")}}, awaitable(own("TranscriptionResult"))),
              method("load", {}, awaitable(none_type())),
              method("unload", {}, awaitable(none_type())),
              method("is_loaded", {}, awaitable(boolean())),
              method("__repr__", {}, str())};
    return s;
  }();
  return spec;
}

// ---- TtsProvider ----

struct TtsHandle {
  std::string model;
  std::shared_ptr<audio::AudioTtsBackend> bridge;
};

audio::TtsModelKind audio_kind(llm::TtsModelKind kind) {
  switch (kind) {
    case llm::TtsModelKind::VibeVoice:
      return audio::TtsModelKind::VibeVoice;
    case llm::TtsModelKind::Qwen3Tts:
      return audio::TtsModelKind::Qwen3Tts;
    case llm::TtsModelKind::Kokoro82m:
      break;
  }
  return audio::TtsModelKind::Kokoro;
}

constexpr Signature kTtsNewSignature("TtsProvider", kOptionsParams);

Ref tts_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<1> bound = bind_tuple<1>(kTtsNewSignature, args, kwargs);
  llm::TtsOptions value;
  if (bound[0] != nullptr && bound[0] != Py_None) value = PyConv<llm::TtsOptions>::from_py(bound[0], {nullptr, "options"});
  audio::TtsOptions options;
  options.model = audio_kind(value.model.value_or(llm::TtsModelKind::Kokoro82m));
  options.voice = value.voice;
  options.language = value.language;
  options.sample_rate = value.sample_rate;
  options.cache_dir = value.cache_dir;
  try {
    std::shared_ptr<audio::MultiTtsBackend> backend = audio::MultiTtsBackend::create(options);
    auto handle = std::make_shared<TtsHandle>(TtsHandle{std::string(audio::tts_model_text(*options.model)),
                                                        std::make_shared<audio::AudioTtsBackend>(std::move(backend))});
    return wrap(type, std::move(handle));
  } catch (const audio::TtsError& error) {
    throw LocalProviderError(exc::TtsError, std::string(error_message(error)));
  }
}

TtsHandle& tts_of(PyObject* self) { return *reinterpret_cast<Instance<TtsHandle>*>(self)->value; }

rt::Task<llm::AudioResult> tts_body(std::shared_ptr<audio::AudioTtsBackend> bridge, llm::SpeechRequest request) {
  try {
    co_return co_await bridge->text_to_speech(std::move(request));
  } catch (const ServiceError& error) {
    throw LocalProviderError(exc::TtsError, std::string(error_message(error)));
  }
}

constexpr Signature kTtsSpeakSignature("text_to_speech", kRequestParams);

Ref tts_text_to_speech(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kTtsSpeakSignature, args, nargs, kwnames);
  llm::SpeechRequest request = PyConv<llm::SpeechRequest>::from_py(bound[0], {nullptr, "request"});
  return into_future(tts_body(tts_of(self).bridge, std::move(request)),
                     [](llm::AudioResult result) { return PyConv<llm::AudioResult>::to_py(std::move(result)); });
}

Ref tts_model(PyObject* self) { return to_python(std::string_view(tts_of(self).model)); }
Ref tts_engine_available(PyObject*) { return to_python_bool(true); }
Ref tts_repr(PyObject* self) {
  return to_python(std::string_view("TtsProvider(model=" + codec::debug_quoted(tts_of(self).model) + ")"));
}

constexpr const char* kTtsDoc =
    "TtsProvider(*, options=None)\n--\n\n"
    "A local, on-device text-to-speech provider (Kokoro-82M by default); no API key is needed.\n\n"
    "Construction checks the options and loads nothing: the model is loaded by the first synthesis.\n\n"
    "Example:\n```text\n"
    " >>> tts = TtsProvider(options=TtsOptions(model=\"kokoro82m\", voice=\"af_bella\"))\n"
    " >>> result = await tts.text_to_speech(SpeechRequest(text=\"Hello\"))\n```";

const ClassSpec& tts_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<TtsHandle>("TtsProvider", kTtsDoc);
    s.slots.push_back(constructor<tts_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<tts_repr>)});
    s.properties = {property<tts_model>("model", "The configured model kind, as a string."),
                    property<tts_engine_available>("engine_available", "Whether the speech engine is part of the module.")};
    s.methods = {method<tts_text_to_speech>(
        "text_to_speech",
        "text_to_speech($self, request)\n--\n\nSynthesize speech from text.\n\n"
        "Args:\n    request: A `SpeechRequest` with text, voice, language and other parameters.\n\n"
        "Returns:\n    An `AudioResult` with the synthesized audio.\n\n"
        "Raises:\n    TtsError: when the engine was left out of the build or synthesis fails.")};
    using namespace stub;
    s.stub = {constructor({{"options", optional(own("TtsOptions"))}}),
              attr("model", str()),
              attr("engine_available", boolean()),
              method("text_to_speech", {{"request", own("SpeechRequest")}}, awaitable(own("AudioResult"))),
              method("__repr__", {}, str())};
    return s;
  }();
  return spec;
}

// ---- Transcription ----

using TranscriptionConfig = ProviderInitValues;

struct TranscriptionState {
  std::optional<TranscriptionConfig> config;
  /// The model layer's transcription interface: whisper.cpp on the device, or fal's jobs.
  std::shared_ptr<llm::Transcription> backend;
};

TranscriptionState& transcription_of(PyObject* self) {
  return *reinterpret_cast<Instance<TranscriptionState>*>(self)->value;
}

PyObject* transcription_new_slot(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded(
      [&] {
        auto state = std::make_shared<TranscriptionState>();
        state->config = TranscriptionConfig{};
        return wrap(type, std::move(state)).release();
      },
      static_cast<PyObject*>(nullptr));
}

int transcription_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded(
      [&] {
        TranscriptionConfig config = provider_init_values(args, kwargs);
        TranscriptionState& state = transcription_of(self);
        if (!state.backend) state.config = std::move(config);
        return 0;
      },
      -1);
}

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

Ref transcription_transcribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kTranscriptionTranscribeSignature, args, nargs, kwnames);
  llm::TranscriptionRequest request = PyConv<llm::TranscriptionRequest>::from_py(bound[0], {nullptr, "request"});
  std::shared_ptr<llm::Transcription> backend = transcription_of(self).backend;
  if (!backend) throw_not_overridden("subclass must override transcribe()");
  auto body = [](std::shared_ptr<llm::Transcription> t, llm::TranscriptionRequest r) -> rt::Task<llm::TranscriptionResult> {
    co_return co_await t->transcribe(std::move(r));
  };
  return into_future(body(std::move(backend), std::move(request)), [](llm::TranscriptionResult result) {
    return PyConv<llm::TranscriptionResult>::to_py(std::move(result));
  });
}

Ref transcription_with(std::shared_ptr<llm::Transcription> backend) {
  auto state = std::make_shared<TranscriptionState>();
  state->backend = std::move(backend);
  return wrap(transcription_type.get(), std::move(state));
}

constexpr Signature kFalSignature("fal", kOptionsParams);
constexpr Signature kWhisperCppSignature("whispercpp", kOptionsParams);
constexpr Signature kAWhisperCppSignature("awhispercpp", kOptionsParams);

Ref transcription_fal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kFalSignature, args, nargs, kwnames);
  llm::FalOptions options;
  if (bound[0] != nullptr && bound[0] != Py_None) options = PyConv<llm::FalOptions>::from_py(bound[0], {nullptr, "options"});
  return transcription_with(llm::providers::fal_transcription_provider(llm::providers::FalProvider::create(std::move(options))));
}

[[noreturn]] void raise_runtime(const audio::SttError& error) {
  set_error_text(PyExc_RuntimeError, error_message(error));
  throw_python_error();
}

Ref transcription_whispercpp(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kWhisperCppSignature, args, nargs, kwnames);
  llm::WhisperOptions options = whisper_options_argument(bound[0]);
  try {
    return transcription_with(whisper_from(std::move(options)));
  } catch (const audio::SttError& error) {
    raise_runtime(error);
  }
}

rt::Task<std::shared_ptr<llm::Transcription>> awhispercpp_body(llm::WhisperOptions options) {
  try {
    co_return whisper_from(std::move(options));
  } catch (const audio::SttError& error) {
    // A plain engine error becomes RuntimeError with its text.
    throw std::runtime_error(error.what());
  }
}

Ref transcription_awhispercpp(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kAWhisperCppSignature, args, nargs, kwnames);
  llm::WhisperOptions options = whisper_options_argument(bound[0]);
  return into_future(awhispercpp_body(std::move(options)),
                     [](std::shared_ptr<llm::Transcription> backend) { return transcription_with(std::move(backend)); });
}

constexpr const char* kWhisperFactoryDoc =
    "Create a local whisper.cpp transcription provider.\n\n"
    "Transcription runs on the device. The first call downloads the GGML model (tens to hundreds of\n"
    "MB depending on the variant) and caches it; no API key is needed. whisper.cpp expects 16-bit PCM\n"
    "mono WAV at 16 kHz; URL sources are not supported (give local paths with\n"
    "``TranscriptionRequest.from_file``).";

const ClassSpec& transcription_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<TranscriptionState>(
        "Transcription",
        "Transcription(*_args, **_kwargs)\n--\n\n"
        "An audio transcription provider.\n\n"
        "The static constructor methods create a transcriber for a specific provider; `transcribe`\n"
        "then converts audio to text. Subclass it and override ``transcribe()`` to write a custom\n"
        "provider; ``super().__init__`` records provider_id, base_url, pricing and memory_estimate_bytes.");
    s.flags |= Py_TPFLAGS_BASETYPE;
    s.slots.push_back({Py_tp_new, reinterpret_cast<void*>(&transcription_new_slot)});
    s.slots.push_back({Py_tp_init, reinterpret_cast<void*>(&transcription_init)});
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<transcription_repr>)});
    s.properties = {property<transcription_get_provider_id>("provider_id", "The provider identifier.")};
    static const std::string whisper_doc = std::string("whispercpp(*, options=None)\n--\n\n") + kWhisperFactoryDoc;
    static const std::string awhisper_doc = std::string("awhispercpp(*, options=None)\n--\n\n") + kWhisperFactoryDoc;
    PyMethodDef fal = method<transcription_fal>(
        "fal",
        "fal(*, options=None)\n--\n\nCreate a transcription provider for the fal service.\n\n"
        "A fal API key is needed, from ``options.api_key`` or the environment variable ``FAL_KEY``.\n"
        "Remote audio URLs are supported.");
    PyMethodDef whisper = method<transcription_whispercpp>("whispercpp", whisper_doc.c_str());
    PyMethodDef awhisper = method<transcription_awhispercpp>("awhispercpp", awhisper_doc.c_str());
    for (PyMethodDef* d : {&fal, &whisper, &awhisper}) d->ml_flags |= METH_STATIC;
    s.methods = {fal, whisper, awhisper,
                 method<transcription_transcribe>(
                     "transcribe", "transcribe($self, request)\n--\n\nTranscribe an audio clip to text.\n\n"
                                   "Returns a `TranscriptionResult` with text, segments, language, timing, cost and "
                                   "metadata.")};
    using namespace stub;
    const auto option = [](const char* name, Type type) { return Parameter{name, optional(std::move(type)), false, true, "None"}; };
    s.stub = {constructor({{"_args", any()}, {"_kwargs", any()}},
                          "Create a transcription provider to subclass: override ``transcribe()``, and call\n"
                          "``super().__init__`` with any of the keyword-only ``provider_id``, ``base_url``, ``pricing``\n"
                          "and ``memory_estimate_bytes`` to record them. Any constructor arguments are accepted, so a\n"
                          "subclass's ``__init__`` may take its own."),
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

std::shared_ptr<audio::SttBackend> stt_of(PyObject* self) {
  return reinterpret_cast<Instance<SttHandle>*>(self)->value->backend;
}

Ref stt_id(PyObject* self) { return to_python(stt_of(self)->id()); }
Ref stt_kind(PyObject* self) { return to_python(stt_of(self)->provider_kind()); }

std::string stt_load_failure(const char* text) { return audio::SttError::model_load_failed(text).what(); }
std::string engine_text(const char* text) { return text; }

Ref stt_load(PyObject* self) { return lifecycle_call(stt_of(self), true, "stt", stt_load_failure); }
Ref stt_unload(PyObject* self) { return lifecycle_call(stt_of(self), false, "stt", stt_load_failure); }
Ref stt_is_loaded(PyObject* self) { return is_loaded_call(stt_of(self)); }

rt::Task<audio::Transcript> stt_transcribe_body(std::shared_ptr<audio::SttBackend> backend, std::string path,
                                                std::optional<std::string> language) {
  try {
    co_return co_await backend->transcribe(path, std::move(language));
  } catch (const audio::SttError& error) {
    throw ServiceError::provider("stt", error.what());
  }
}

constexpr Param kSttTranscribeParams[] = {{"audio_path"}, {"language", false}};
constexpr Signature kSttTranscribeSignature("transcribe", kSttTranscribeParams);

Ref stt_transcribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kSttTranscribeSignature, args, nargs, kwnames);
  std::string path = extract_string(bound[0], {nullptr, "audio_path"});
  std::optional<std::string> language = PyConv<std::optional<std::string>>::from_py(bound[1], {nullptr, "language"});
  return into_future(stt_transcribe_body(stt_of(self), std::move(path), std::move(language)),
                     [](audio::Transcript transcript) { return transcript_to_py(transcript); });
}

const ClassSpec& stt_handle_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<SttHandle>(
        "SttBackendHandle",
        "Type-erased speech-to-text backend handle.\n\n"
        "Wraps any concrete STT backend (for example a `FasterWhisperBackend`), forwards the lifecycle\n"
        "(``load``, ``unload``, ``is_loaded``) and ``transcribe``. Made with a concrete backend's\n"
        "``to_handle`` method.");
    s.properties = {property<stt_id>("id", "Stable identifier of the wrapped backend."),
                    property<stt_kind>("provider_kind", "Capability tag of the wrapped backend.")};
    s.methods = {noargs_method<stt_load>("load", "load($self)\n--\n\nLoad the wrapped backend's weights."),
                 noargs_method<stt_unload>("unload", "unload($self)\n--\n\nUnload the wrapped backend, freeing its weights."),
                 noargs_method<stt_is_loaded>("is_loaded",
                                              "is_loaded($self)\n--\n\nWhether the wrapped backend is loaded and ready."),
                 method<stt_transcribe>("transcribe",
                                        "transcribe($self, audio_path, language=None)\n--\n\n"
                                        "Transcribe the audio file at `audio_path`.\n\n"
                                        "Returns a dict with `text`, `segments` and `language`.")};
    using namespace stub;
    const Type segment = dict(str(), union_of({integer(), str()}));
    const Type result = dict(str(), union_of({str(), list(segment)}));
    s.stub = {attr("id", str()),
              attr("provider_kind", str()),
              method("load", {}, awaitable(none_type())),
              method("unload", {}, awaitable(none_type())),
              method("is_loaded", {}, awaitable(boolean())),
              method("transcribe", {{"audio_path", str()}, {"language", optional(str())}}, awaitable(result))};
    return s;
  }();
  return spec;
}

// ---- TtsBackendHandle ----

struct TtsBackendRef {
  std::shared_ptr<audio::TtsBackend> backend;
};

std::shared_ptr<audio::TtsBackend> tts_backend_of(PyObject* self) {
  return reinterpret_cast<Instance<TtsBackendRef>*>(self)->value->backend;
}

Ref tts_handle_id(PyObject* self) { return to_python(tts_backend_of(self)->id()); }
Ref tts_handle_kind(PyObject* self) { return to_python(tts_backend_of(self)->provider_kind()); }

Ref tts_handle_load(PyObject* self) { return lifecycle_call(tts_backend_of(self), true, "tts", engine_text); }
Ref tts_handle_unload(PyObject* self) { return lifecycle_call(tts_backend_of(self), false, "tts", engine_text); }
Ref tts_handle_is_loaded(PyObject* self) { return is_loaded_call(tts_backend_of(self)); }

rt::Task<audio::AudioOutput> tts_handle_synthesize_body(std::shared_ptr<audio::TtsBackend> backend, std::string text,
                                                        audio::TtsOptions options) {
  try {
    co_return co_await backend->synthesize(std::move(text), options);
  } catch (const audio::TtsError& error) {
    throw ServiceError::provider("tts", error.what());
  }
}

[[noreturn]] void invalid_tts_options(const std::string& reason) {
  set_error_text(PyExc_ValueError, ("invalid TtsOptions: " + reason));
  throw_python_error();
}

/// The keys (a list) and the values (looked up by key) of the `options` of `synthesize`.
struct OptionsSource {
  Ref keys;
  Ref values;
};

PyObject* mapping_abc() {
  static PyObject* mapping = [] {
    Ref module = Ref::steal(PyImport_ImportModule("collections.abc"));
    if (!module) throw_python_error();
    Ref type = Ref::steal(PyObject_GetAttrString(module.get(), "Mapping"));
    if (!type) throw_python_error();
    return type.release();
  }();
  return mapping;
}

/// A dataclass instance gives its declared fields, read from `__dict__`; a Mapping gives its own keys.
OptionsSource tts_options_source(PyObject* value) {
  OptionsSource source;
  Ref fields = Ref::steal(PyObject_GetAttrString(value, "__dataclass_fields__"));
  if (fields) {
    source.values = Ref::steal(PyObject_GetAttrString(value, "__dict__"));
    if (!source.values) throw_python_error();
    if (!PyDict_Check(fields.get()) || !PyDict_Check(source.values.get())) {
      invalid_tts_options("a dataclass instance needs dicts in __dataclass_fields__ and __dict__");
    }
    source.keys = Ref::steal(PyDict_Keys(fields.get()));
  } else {
    clear_error_for_fallback();
    const int is_mapping = PyObject_IsInstance(value, mapping_abc());
    if (is_mapping < 0) throw_python_error();
    if (is_mapping == 0) invalid_tts_options(std::string("expected a mapping or a dataclass instance, got ") + Py_TYPE(value)->tp_name);
    source.values = Ref::borrow(value);
    source.keys = Ref::steal(PyMapping_Keys(value));
  }
  if (!source.keys) throw_python_error();
  return source;
}

/// The value of the option `name` in the options' serialised form: a one-entry mapping for "model" names
/// the model by its key (the value is not looked at); "speed" becomes a float.
Ref tts_option_value(std::string_view name, Ref item) {
  if (name == "model" && PyDict_Check(item.get()) && PyDict_Size(item.get()) == 1) {
    Py_ssize_t position = 0;
    PyObject* only = nullptr;
    PyObject* ignored = nullptr;
    PyDict_Next(item.get(), &position, &only, &ignored);
    return Ref::borrow(only);
  }
  if (name == "speed" && item.get() != Py_None && !PyFloat_Check(item.get())) {
    Ref speed = Ref::steal(PyNumber_Float(item.get()));
    if (!speed) {
      clear_error_for_fallback();
      invalid_tts_options("speed: expected a float");
    }
    return speed;
  }
  return item;
}

/// `options` of `synthesize`: a dataclass instance (its declared fields, values from `__dict__`) or any
/// `collections.abc.Mapping` with str keys. Keys naming no field are skipped unread; the rest are read as
/// the options' serialised form. Raises ValueError "invalid TtsOptions: ...".
audio::TtsOptions tts_options_argument(PyObject* value) {
  static constexpr std::string_view kFields[] = {"model",    "model_id",      "voice",     "language", "sample_rate",
                                                 "speed",    "response_format", "cache_dir", "speaker_id"};
  const OptionsSource source = tts_options_source(value);
  Ref picked = Ref::steal(PyDict_New());
  const Py_ssize_t count = PyList_Size(source.keys.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* key = PyList_GetItem(source.keys.get(), i);
    if (!PyUnicode_Check(key)) invalid_tts_options(std::string("keys must be strings, got ") + Py_TYPE(key)->tp_name);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (text == nullptr) throw_python_error();
    const std::string_view name(text, static_cast<std::size_t>(size));
    if (std::find(std::begin(kFields), std::end(kFields), name) == std::end(kFields)) continue;
    Ref item = Ref::steal(PyObject_GetItem(source.values.get(), key));
    if (!item) throw_python_error();
    item = tts_option_value(name, std::move(item));
    if (PyDict_SetItem(picked.get(), key, item.get()) < 0) throw_python_error();
  }
  try {
    return audio::tts_options_from_json(py_to_json(picked.get()));
  } catch (const std::exception& error) {
    invalid_tts_options(error.what());
  }
}

constexpr Param kSynthesizeParams[] = {{"text"}, {"options", false}};
constexpr Signature kSynthesizeSignature("synthesize", kSynthesizeParams);

Ref tts_handle_synthesize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kSynthesizeSignature, args, nargs, kwnames);
  std::string text = extract_string(bound[0], {nullptr, "text"});
  audio::TtsOptions options;
  if (bound[1] != nullptr && bound[1] != Py_None) options = tts_options_argument(bound[1]);
  return into_future(tts_handle_synthesize_body(tts_backend_of(self), std::move(text), std::move(options)),
                     [](audio::AudioOutput output) { return audio_output_to_py(output); });
}

const ClassSpec& tts_handle_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<TtsBackendRef>(
        "TtsBackendHandle",
        "Type-erased text-to-speech backend handle.\n\n"
        "Wraps any concrete TTS backend, forwards the lifecycle (``load``, ``unload``, ``is_loaded``) and\n"
        "``synthesize``. Made with a concrete backend's ``to_handle`` method.");
    s.properties = {property<tts_handle_id>("id", "Stable identifier of the wrapped backend."),
                    property<tts_handle_kind>("provider_kind", "Capability tag of the wrapped backend.")};
    s.methods = {noargs_method<tts_handle_load>("load", "load($self)\n--\n\nLoad the wrapped backend's weights."),
                 noargs_method<tts_handle_unload>("unload",
                                                  "unload($self)\n--\n\nUnload the wrapped backend, freeing its weights."),
                 noargs_method<tts_handle_is_loaded>(
                     "is_loaded", "is_loaded($self)\n--\n\nWhether the wrapped backend is loaded and ready."),
                 method<tts_handle_synthesize>(
                     "synthesize", "synthesize($self, text, options=None)\n--\n\n"
                                   "Synthesize `text`; `options` is a dict of speech options (model, model_id, voice,\n"
                                   "language, sample_rate, speed, response_format, cache_dir, speaker_id).\n\n"
                                   "Returns a dict with `bytes`, `format`, `sample_rate`, `channels` and, when known,\n"
                                   "`duration_seconds`.")};
    using namespace stub;
    s.stub = {attr("id", str()),
              attr("provider_kind", str()),
              method("load", {}, awaitable(none_type())),
              method("unload", {}, awaitable(none_type())),
              method("is_loaded", {}, awaitable(boolean())),
              method("synthesize", {{"text", str()}, {"options", optional(dict(str(), any()))}},
                     awaitable(dict(str(), union_of({bytes(), str(), integer(), floating()}))))};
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

std::shared_ptr<audio::FasterWhisperBackend> fw_of(PyObject* self) {
  return reinterpret_cast<Instance<audio::FasterWhisperBackend>*>(self)->value;
}

constexpr Param kBackendParams[] = {{"config", false}};
constexpr Signature kBackendSignature("FasterWhisperBackend", kBackendParams);

Ref backend_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<1> bound = bind_tuple<1>(kBackendSignature, args, kwargs);
  audio::FasterWhisperConfig config;
  if (bound[0] != nullptr && bound[0] != Py_None) {
    config = *expect_instance<audio::FasterWhisperConfig>(bound[0], faster_whisper_config_type.get(), {nullptr, "config"}).value;
  }
  return wrap(type, audio::FasterWhisperBackend::create(std::move(config)));
}

Ref backend_id(PyObject* self) { return to_python(std::string_view(fw_of(self)->config().model_id)); }
Ref backend_repr(PyObject* self) {
  return to_python(std::string_view("FasterWhisperBackend(id=" + codec::debug_quoted(fw_of(self)->config().model_id) + ")"));
}
Ref backend_to_handle(PyObject* self) {
  // The handle shares this backend, and with it the one engine cell.
  return wrap(stt_backend_handle_type.get(), std::make_shared<SttHandle>(SttHandle{fw_of(self)}));
}

const ClassSpec& backend_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<audio::FasterWhisperBackend>(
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

stub::Records bundle_config_stub() {
  using namespace stub;
  return {constructor({{"model_id", optional(str())}, {"model_dir", optional(str())}, {"revision", optional(str())}}),
          attr("model_id", str()),
          attr("model_dir", optional(str())),
          attr("revision", optional(str())),
          method("__repr__", {}, str())};
}

Ref audio_output_to_py(const audio::AudioOutput& output) {
  try {
    Ref dict = checked(PyDict_New());
    set_item(dict.get(), "bytes",
             checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(output.bytes.data()),
                                               static_cast<Py_ssize_t>(output.bytes.size()))));
    set_item(dict.get(), "format", to_python(audio::audio_format_text(output.format)));
    set_item(dict.get(), "sample_rate", to_python(std::uint64_t{output.sample_rate}));
    set_item(dict.get(), "channels", to_python(std::uint64_t{output.channels}));
    if (output.duration_seconds) {
      set_item(dict.get(), "duration_seconds", to_python(static_cast<double>(*output.duration_seconds)));
    }
    return dict;
  } catch (const PythonError& error) {
    set_error_text(PyExc_ValueError, ("failed to encode result: " + std::string(error.what())));
    throw_python_error();
  }
}

TypeSlot whisper_cpp_provider_type(&whisper_spec);
TypeSlot tts_provider_type(&tts_spec);
TypeSlot transcription_type(&transcription_spec);
TypeSlot stt_backend_handle_type(&stt_handle_spec);
TypeSlot tts_backend_handle_type(&tts_handle_spec);
TypeSlot faster_whisper_config_type(&config_spec);
TypeSlot faster_whisper_backend_type(&backend_spec);

Ref whisper_cpp_provider_with_threads(PyObject* options, int threads) {
  return wrap(whisper_cpp_provider_type.get(), whisper_handle(whisper_options_argument(options), threads));
}

void add_transcription_entry(PyObject* module) { module_add_class(module, transcription_type); }

void add_audio_provider_entries(PyObject* module) {
  module_add_class(module, whisper_cpp_provider_type);
  module_add_class(module, tts_provider_type);
}

void add_audio_backend_entries(PyObject* module) {
  module_add_class(module, stt_backend_handle_type);
  module_add_class(module, faster_whisper_backend_type);
  module_add_class(module, faster_whisper_config_type);
  module_add_class(module, tts_backend_handle_type);
}

Ref tts_backend_handle_over(std::shared_ptr<audio::TtsBackend> backend) {
  return wrap(tts_backend_handle_type.get(), std::make_shared<TtsBackendRef>(TtsBackendRef{std::move(backend)}));
}

Ref stt_backend_handle_over(std::shared_ptr<audio::SttBackend> backend) {
  return wrap(stt_backend_handle_type.get(), std::make_shared<SttHandle>(SttHandle{std::move(backend)}));
}

}  // namespace ploven::py
