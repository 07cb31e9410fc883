// The Python faces of local speech synthesis: `TtsProvider` over the multi-model speech engine, and the
// type-erased `TtsBackendHandle` with its reading of speech options. Every object holds one shared
// reference to its engine object and never changes; every asynchronous method copies that reference
// into a task on the shared runtime and returns the awaitable at once.
//
// Errors: `TtsProvider` raises TtsError, `TtsBackendHandle` ProviderError (provider "tts") and
// ValueError for options it cannot read; each message is the engine error's text.

#include <algorithm>
#include <memory>
#include <string>

#include "audio/bridge/bridges.h"
#include "audio/tts/multitts.h"
#include "platform/codec/text.h"
#include "python/audio/audio.h"
#include "python/bind/asyncio.h"
#include "python/convert.h"
#include "python/lifecycle_methods.h"
#include "python/providers/local.h"
#include "python/providers/options.h"
#include "python/types/classes.h"
#include "python/types/compute.h"
#include "python/types/pricing.h"
#include "python/types/record.h"

namespace ploven::py {

namespace {

// The first flag marks the argument as optional and the second makes it keyword-only, matching the
// `*` in the class signature: `TtsProvider(options=o)` binds, while `TtsProvider(o)` does not.
constexpr Param kOptionsParams[] = {{"options", false, true}};
constexpr Param kRequestParams[] = {{"request"}};

// ---- TtsProvider ----

struct TtsHandle {
  // An owned copy of the model's text, fixed at construction, so `model` and `repr` answer without
  // asking the engine.
  std::string model;
  // Shared with every running synthesis, which keeps the engine object alive even if the Python
  // provider is collected before the awaitable finishes.
  std::shared_ptr<audio::AudioTtsBackend> bridge;
};

constexpr Signature kTtsNewSignature("TtsProvider", kOptionsParams);

// A provider of `type` built from `given` (None or nullptr: the defaults) over `package` (nullptr: this
// build's own).
Ref make_tts_provider(PyTypeObject* type, PyObject* given, std::shared_ptr<audio::TtsPackage> package) {
  llm::TtsOptions value;
  // The conversion sits outside the `try` below, so a bad `options` argument raises the
  // converter's own error and not TtsError.
  if (given != nullptr && given != Py_None) value = PyConv<llm::TtsOptions>::from_py(given, {nullptr, "options"});
  audio::TtsOptions options;
  // From here on `options.model` always holds a value. The dereference that names the model below
  // depends on it.
  options.model = value.model.value_or(llm::TtsModelKind::Kokoro82m);
  // Fields are copied one by one between two separate option types, so a field added to
  // `llm::TtsOptions` has no effect on a provider until it is copied here as well.
  options.voice = value.voice;
  options.language = value.language;
  options.sample_rate = value.sample_rate;
  options.cache_dir = value.cache_dir;
  try {
    std::shared_ptr<audio::MultiTtsBackend> backend = audio::MultiTtsBackend::create(options, std::move(package));
    // `options` was passed to `create` without a move because its model is still read here. The
    // backend's last local reference moves into the bridge, which the handle then owns.
    auto handle = std::make_shared<TtsHandle>(TtsHandle{std::string(audio::tts_model_text(*options.model)),
                                                        std::make_shared<audio::AudioTtsBackend>(std::move(backend))});
    return wrap(type, std::move(handle));
  } catch (const audio::AudioError& error) {
    // An audio error from outside speech synthesis passes through unchanged; relabelling it as
    // TtsError would misstate where it came from.
    if (!error.is_tts()) throw;
    throw LocalProviderError(exc::TtsError, std::string(error_message(error)));
  }
}

Ref tts_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<1> bound = bind_tuple<1>(kTtsNewSignature, args, kwargs);
  // An omitted `options` arrives as nullptr and an explicit None as `Py_None`; both lead to the
  // defaults. The nullptr package selects the build's own.
  return make_tts_provider(type, bound[0], nullptr);
}

// The cast is unchecked, so `self` must be an instance of the class described by `tts_spec`. The
// reference is good only while `self` lives, which is why work that outlasts the call takes a copy
// of the bridge instead.
TtsHandle& tts_of(PyObject* self) { return *reinterpret_cast<Instance<TtsHandle>*>(self)->value; }

// Both parameters are taken by value so that they live in the coroutine frame. The Python call
// returns before the body finishes, and a reference to one of its locals would then dangle.
rt::Task<llm::AudioResult> tts_body(std::shared_ptr<audio::AudioTtsBackend> bridge, llm::SpeechRequest request) {
  try {
    co_return co_await bridge->text_to_speech(std::move(request));
  } catch (const ServiceError& error) {
    // Only the message survives the translation: Python sees a TtsError with the service error's
    // text.
    throw LocalProviderError(exc::TtsError, std::string(error_message(error)));
  }
}

constexpr Signature kTtsSpeakSignature("text_to_speech", kRequestParams);

Ref tts_text_to_speech(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kTtsSpeakSignature, args, nargs, kwnames);
  // The request is converted before the task is made, so a malformed one raises at the call
  // itself, while a synthesis failure surfaces when the result is awaited.
  llm::SpeechRequest request = PyConv<llm::SpeechRequest>::from_py(bound[0], {nullptr, "request"});
  // The task body handles C++ values only; the result becomes a Python object in the separate
  // callback.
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
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. If building throws, the next call tries again.
  static const ClassSpec spec = [] {
    ClassSpec s = engine_instance_spec<TtsHandle>("TtsProvider", kTtsDoc);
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
    // The typing stub is written by hand beside the tables above. A change to a property, method
    // or constructor argument has to be repeated here or the two will disagree.
    s.stub = {constructor({{"options", optional(own("TtsOptions"))}}),
              attr("model", str()),
              attr("engine_available", boolean()),
              method("text_to_speech", {{"request", own("SpeechRequest")}}, awaitable(own("AudioResult"))),
              method("__repr__", {}, str())};
    return s;
  }();
  return spec;
}

// ---- TtsBackendHandle ----

struct TtsBackendRef {
  std::shared_ptr<audio::TtsBackend> backend;
};

// Returns a counted copy, not a reference, so a task can hold the backend independently of `self`.
// As in `tts_of`, the cast is unchecked and needs an instance of the matching class.
std::shared_ptr<audio::TtsBackend> tts_backend_of(PyObject* self) {
  return reinterpret_cast<Instance<TtsBackendRef>*>(self)->value->backend;
}

Ref tts_handle_id(PyObject* self) { return to_python(tts_backend_of(self)->id()); }
Ref tts_handle_kind(PyObject* self) { return to_python(tts_backend_of(self)->provider_kind()); }

/// A failed load or unload raises ProviderError (provider "tts") with the engine's text.
void tts_lifecycle_failure(bool) {
  try {
    // Rethrows the exception now being handled so that the handler below can inspect its type.
    // This works only when called from inside a catch block; with no exception in flight, a bare
    // `throw` ends the process.
    throw;
  } catch (const audio::AudioError& error) {
    if (error.is_tts()) throw;
    throw ServiceError::provider("tts", error.what());
  }
}

using TtsLifecycle = LifecycleMethods<&tts_backend_of, &tts_lifecycle_failure>;

rt::Task<audio::AudioOutput> tts_handle_synthesize_body(std::shared_ptr<audio::TtsBackend> backend, std::string text,
                                                        audio::TtsOptions options) {
  try {
    // `options` is passed from the coroutine frame, where it stays alive until the awaited
    // synthesis is done.
    co_return co_await backend->synthesize(std::move(text), options);
  } catch (const audio::AudioError& error) {
    if (!error.is_tts()) throw;
    throw ServiceError::provider("tts", error.what());
  }
}

// Callers pass only the reason, since the common prefix is added here. Because it never returns,
// it can end a branch or a whole function that would otherwise need a return value.
[[noreturn]] void invalid_tts_options(const std::string& reason) {
  set_error_text(PyExc_ValueError, ("invalid TtsOptions: " + reason));
  throw_python_error();
}

/// The keys (a list) and the values (looked up by key) of the `options` of `synthesize`.
struct OptionsSource {
  // Kept apart from the values because a dataclass takes the two from different places: an
  // attribute set on the instance but not declared as a field is in `__dict__` yet never appears
  // among the keys.
  Ref keys;
  Ref values;
};

PyObject* mapping_abc() {
  // Imported once; `release` gives up ownership on purpose, so the type stays referenced for the
  // rest of the process. A failed import throws out of the initialiser and is tried again on the
  // next call.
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
  // Dataclasses are tested first, so an object that is also a Mapping is read by its declared
  // fields.
  Ref fields = Ref::steal(PyObject_GetAttrString(value, "__dataclass_fields__"));
  if (fields) {
    source.values = Ref::steal(PyObject_GetAttrString(value, "__dict__"));
    if (!source.values) throw_python_error();
    // This also turns away a dataclass type passed in place of an instance: it has
    // `__dataclass_fields__`, but its `__dict__` is a mapping proxy and not a dict.
    if (!PyDict_Check(fields.get()) || !PyDict_Check(source.values.get())) {
      invalid_tts_options("a dataclass instance needs dicts in __dataclass_fields__ and __dict__");
    }
    source.keys = Ref::steal(PyDict_Keys(fields.get()));
  } else {
    // The failed attribute lookup left a Python error set, which has to be dealt with before
    // further calls into the interpreter.
    clear_error_for_fallback();
    const int is_mapping = PyObject_IsInstance(value, mapping_abc());
    // A negative result means the instance check itself raised, and that error is passed on as it
    // is.
    if (is_mapping < 0) throw_python_error();
    if (is_mapping == 0) invalid_tts_options(std::string("expected a mapping or a dataclass instance, got ") + Py_TYPE(value)->tp_name);
    source.values = Ref::borrow(value);
    source.keys = Ref::steal(PyMapping_Keys(value));
  }
  // Covers both branches, since listing the keys of an arbitrary Mapping can run Python code that
  // fails.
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
    // `PyDict_Next` hands out borrowed pointers, and `item` is released on return, so the key
    // needs a reference of its own. For example, `{"custom": 5}` becomes `"custom"`.
    return Ref::borrow(only);
  }
  // None passes through untouched. Other non-floats go through Python's own float conversion: 1
  // becomes 1.0 and the string "1.5" becomes 1.5, while "fast" is refused with ValueError.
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
  // This list decides which keys count. An option missing from it is dropped silently, even if the
  // JSON reader would understand it.
  static constexpr std::string_view kFields[] = {"model",    "model_id",      "voice",     "language", "sample_rate",
                                                 "speed",    "response_format", "cache_dir", "speaker_id"};
  const OptionsSource source = tts_options_source(value);
  Ref picked = Ref::steal(PyDict_New());
  const Py_ssize_t count = PyList_Size(source.keys.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* key = PyList_GetItem(source.keys.get(), i);
    // Checked before the name filter, so one non-string key rejects the whole mapping, even though
    // unknown string keys are ignored.
    if (!PyUnicode_Check(key)) invalid_tts_options(std::string("keys must be strings, got ") + Py_TYPE(key)->tp_name);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (text == nullptr) throw_python_error();
    const std::string_view name(text, static_cast<std::size_t>(size));
    if (std::find(std::begin(kFields), std::end(kFields), name) == std::end(kFields)) continue;
    // The lookup goes through the general item protocol because the values may be any Mapping. Its
    // error, such as KeyError for a declared field deleted from the instance, reaches the caller
    // unchanged.
    Ref item = Ref::steal(PyObject_GetItem(source.values.get(), key));
    if (!item) throw_python_error();
    item = tts_option_value(name, std::move(item));
    if (PyDict_SetItem(picked.get(), key, item.get()) < 0) throw_python_error();
  }
  try {
    return audio::tts_options_from_json(py_to_json(picked.get()));
  } catch (const std::exception& error) {
    // Failures in both steps, turning the dict into JSON and reading the options from it, end up
    // as the same ValueError with the original text.
    invalid_tts_options(error.what());
  }
}

// Unlike the constructor's argument, `options` may be given by position here: `synthesize("Hi",
// {"speed": 1})` is accepted.
constexpr Param kSynthesizeParams[] = {{"text"}, {"options", false}};
constexpr Signature kSynthesizeSignature("synthesize", kSynthesizeParams);

Ref tts_handle_synthesize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kSynthesizeSignature, args, nargs, kwnames);
  std::string text = extract_string(bound[0], {nullptr, "text"});
  audio::TtsOptions options;
  // Omitted or None leaves a default-constructed `TtsOptions`. Bad options raise at the call,
  // before any task exists.
  if (bound[1] != nullptr && bound[1] != Py_None) options = tts_options_argument(bound[1]);
  return into_future(tts_handle_synthesize_body(tts_backend_of(self), std::move(text), std::move(options)),
                     [](audio::AudioOutput output) { return audio_output_to_py(output); });
}

const ClassSpec& tts_handle_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = engine_instance_spec<TtsBackendRef>(
        "TtsBackendHandle",
        "Type-erased text-to-speech backend handle.\n\n"
        "Wraps any concrete TTS backend, forwards the lifecycle (``load``, ``unload``, ``is_loaded``) and\n"
        "``synthesize``. Made with a concrete backend's ``to_handle`` method.");
    s.properties = {property<tts_handle_id>("id", "Stable identifier of the wrapped backend."),
                    property<tts_handle_kind>("provider_kind", "Capability tag of the wrapped backend.")};
    TtsLifecycle::add_to(s, backend_handle_lifecycle_docs);
    // Appended, not assigned as in `tts_spec`: replacing the list would drop the methods added by
    // `TtsLifecycle::add_to` just above.
    s.methods.push_back(method<tts_handle_synthesize>(
        "synthesize", "synthesize($self, text, options=None)\n--\n\n"
                      "Synthesize `text`; `options` is a dict of speech options (model, model_id, voice,\n"
                      "language, sample_rate, speed, response_format, cache_dir, speaker_id).\n\n"
                      "Returns a dict with `bytes`, `format`, `sample_rate`, `channels` and, when known,\n"
                      "`duration_seconds`."));
    using namespace stub;
    s.stub.insert(s.stub.begin(), {attr("id", str()), attr("provider_kind", str())});
    s.stub.push_back(method("synthesize", {{"text", str()}, {"options", optional(dict(str(), any()))}},
                            awaitable(dict(str(), union_of({bytes(), str(), integer(), floating()})))));
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot tts_provider_type(&tts_spec);
TypeSlot tts_backend_handle_type(&tts_handle_spec);

Ref tts_backend_handle_over(std::shared_ptr<audio::TtsBackend> backend) {
  return wrap(tts_backend_handle_type.get(), std::make_shared<TtsBackendRef>(TtsBackendRef{std::move(backend)}));
}

// Gives C++ callers the same construction path as the Python constructor, with a choice of
// package. `options` may be nullptr or None for the defaults, and errors are the constructor's.
Ref tts_provider_over(PyObject* options, std::shared_ptr<audio::TtsPackage> package) {
  return make_tts_provider(tts_provider_type.get(), options, std::move(package));
}

}  // namespace ploven::py
