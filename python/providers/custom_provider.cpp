// The Python `CustomProvider`: a provider whose work a Python subclass does (subclass mode: its
// `async def` methods serve the engine's capability calls through the host dispatch), or that speaks
// the OpenAI-compatible chat format itself (protocol mode). It derives from `LlmProviderDefaults`, whose
// inner `Model` is the engine provider, so it serves wherever a completion model is expected.
//
// Ownership: the instance holds the engine provider (and its inner `Model` holds it too); in subclass
// mode the engine provider's host holds the instance, so whatever holds the engine provider (a running
// call, a copy made by `with_retry_config`, a wrapper around the inner model) keeps the instance alive.
// That is a cycle through engine objects the collector cannot see, so the class shows it the one edge
// that closes it: while nothing but the instance itself holds the engine provider, its host and the
// inner model, the host's reference counts as the instance's own (`custom_traverse`), and clearing the
// instance makes the host let go of it.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "llm/providers/custom/custom.h"
#include "llm/providers/custom/custom_openai.h"
#include "platform/codec/text.h"
#include "python/bind/asyncio.h"
#include "python/class_methods.h"
#include "python/config/retry_config.h"
#include "python/method_forms.h"
#include "python/model/defaults.h"
#include "python/model/model.h"
#include "python/providers/custom_host.h"
#include "python/providers/custom_provider.h"
#include "python/providers/descriptions.h"
#include "python/providers/openai_compat.h"
#include "python/registry.h"
#include "python/types/compute.h"
#include "python/types/http_client.h"

namespace ploven::py {

namespace {

using llm::openai_protocol_provider;

/// The host of a provider whose `__init__` has not run: it knows its id and offers no capability.
class IdOnlyHost final : public llm::CustomProviderHost {
 public:
  // Takes the id that `custom_new` was given. A subclass's `__init__` may read `self.provider_id`
  // before it calls `super().__init__`, and the property then answers from this host.
  explicit IdOnlyHost(std::string id) : id_(std::move(id)) {}
  std::string provider_id() const override { return id_; }
  // Same value as the provider id, which is also what the Python adapter falls back to when an
  // object names no model.
  std::string model_id() const override { return id_; }

 private:
  std::string id_;
};

/// The own part of an instance; replaced whole by `__init__`.
struct CustomOwn {
  // The id passed by the caller. It can differ from what the engine reports: a subclass instance
  // may carry its own `provider_id` attribute, and the adapter prefers that one.
  std::string provider_id;
  // Set whenever an OpenAI configuration was passed, also for a subclass, where the engine is not
  // built from it. `with_retry_config` carries it over to the new object.
  std::optional<llm::OpenAiCompatConfig> protocol;
  // Not null once `build_instance` has run. At rest it has two owners, this field and the inner
  // `Model`, and `own_adapter` relies on that exact number.
  std::shared_ptr<llm::CustomProvider> engine;
};

// `base` has to stay the first member: the Python base class is `LlmProviderDefaults`, and CPython
// requires an instance of a derived type to begin with the layout of its base type.
struct CustomProviderObject {
  Instance<LlmDefaultsValue> base;
  // Points to const data, so a change means a new `CustomOwn`. A reader that copied the pointer
  // keeps a consistent set of fields even if `__init__` runs again meanwhile.
  std::shared_ptr<const CustomOwn> own;
};

// Declared ahead of its definition near the end, because the type checks below need the slot while
// the class specification needs the functions below.
extern TypeSlot custom_provider_type;

// The check is what makes the cast valid. Instances of Python subclasses pass it too, since their
// memory begins with the same struct.
CustomProviderObject& object_of(PyObject* self) {
  if (!PyObject_TypeCheck(self, custom_provider_type.get())) {
    throw_wrong_type({nullptr, "self"}, "CustomProvider", self);
  }
  return *reinterpret_cast<CustomProviderObject*>(self);
}

// Returns a copy of the pointer, which keeps the part alive for the caller. While such a copy
// exists the use count is above 1, so `own_adapter` finds nothing to report.
std::shared_ptr<const CustomOwn> own_of(PyObject* self) { return object_of(self).own; }

// The instance builder: the inner `Model` over the engine provider, then the object of `type`.
Ref build_instance(PyTypeObject* type, std::shared_ptr<const CustomOwn> own) {
  // Made before the object is allocated, so a failure here leaves no instance with members that
  // were never constructed, which `custom_dealloc` would then destroy.
  Ref model = model_into_py(own->engine);
  // `type` may be a Python subclass, so its own `tp_alloc` sizes the object. The memory comes back
  // zeroed, with no C++ constructor run.
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) throw_python_error();
  auto* instance = reinterpret_cast<CustomProviderObject*>(object);
  auto value = std::make_shared<LlmDefaultsValue>();
  value->inner = std::make_shared<const Ref>(std::move(model));
  // Placement new starts the lifetime of the three members. A member added to the struct has to be
  // constructed here and destroyed in `custom_dealloc`.
  new (&instance->base.value) std::shared_ptr<LlmDefaultsValue>(std::move(value));
  new (&instance->base.borrow) BorrowFlag();
  new (&instance->own) std::shared_ptr<const CustomOwn>(std::move(own));
  return Ref::steal(object);
}

// Untracking comes first, so the collector cannot traverse members that are half destroyed. The
// type is read before the memory is freed and released last, because an instance of a heap type
// owns a reference to its type.
void custom_dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  if (type->tp_flags & Py_TPFLAGS_HAVE_GC) PyObject_GC_UnTrack(object);
  auto* instance = reinterpret_cast<CustomProviderObject*>(object);
  instance->own.~shared_ptr<const CustomOwn>();
  instance->base.value.~shared_ptr<LlmDefaultsValue>();
  instance->base.borrow.~BorrowFlag();
  type->tp_free(object);
  Py_DECREF(type);
}

// The adapter whose reference to `self` only `self` reaches: the instance alone holds its own part, the
// engine provider (with its inner model, whose `Model` object nothing else holds), and the engine
// provider alone holds the adapter (as its host and as the host of its chat model). Any other holder (a
// call in flight, a copy, a wrapper, a reference to the inner model) makes the reference an outside one.
const PyCustomProviderAdapter* own_adapter(PyObject* self) {
  auto* object = reinterpret_cast<CustomProviderObject*>(self);
  // Bound by reference on purpose, here and below: copying a shared pointer would raise the very
  // count that is being tested.
  const auto& own = object->own;
  const auto& base = object->base.value;
  // The two engine owners are this part and the inner `Model`. For a running call `CallHold` is a
  // third, so the count is 3 and the answer is null.
  if (!own || own.use_count() != 1 || !own->engine || own->engine.use_count() != 2) return nullptr;
  if (!base || base.use_count() != 1 || !base->inner || base->inner.use_count() != 1) return nullptr;
  // The inner `Model` is a Python object that a caller can hold on its own. A reference count
  // above 1 means that someone could still reach the engine through it after this instance is
  // gone.
  PyObject* model = base->inner->get();
  if (model == nullptr || Py_REFCNT(model) != 1 || !PyObject_TypeCheck(model, model_type.get())) return nullptr;
  const auto& model_value = reinterpret_cast<Instance<ModelValue>*>(model)->value;
  // Proves that the second engine owner counted above is this `Model`. Without the comparison, a
  // count of 2 could include a holder elsewhere.
  if (!model_value || model_value.use_count() != 1 || model_value->inner.get() != own->engine.get()) return nullptr;
  const llm::CustomProviderHostPtr& host = own->engine->host();
  // The two are the provider's own share and that of its chat model. A further provider built over
  // the same host raises the count, and the edge then belongs to the outside as well.
  if (host.use_count() != 2) return nullptr;
  // Gives null for a host of another kind, such as `IdOnlyHost`. Such a host holds no reference to
  // the instance, so there is no edge to show.
  return dynamic_cast<const PyCustomProviderAdapter*>(host.get());
}

// The collector subtracts each visited reference from the object's count and treats what reaches
// zero as garbage unless something live leads to it. An idle subclass instance held by its host
// alone has count 1, the visit takes it to 0, and it can be collected. With a call in flight
// nothing is visited, the count stays 1 and the instance survives. Reporting the edge in that case
// would let the collector clear an object still in use.
int custom_traverse(PyObject* self, visitproc visit, void* arg) {
  if (const PyCustomProviderAdapter* adapter = own_adapter(self)) {
    // A nonzero result from the visitor has to be returned at once, as `Py_VISIT` does for the
    // type below.
    if (const int stop = adapter->visit_instance(self, visit, arg)) return stop;
  }
  // Instances of a heap type own a reference to their type, so it must be visited too; otherwise a
  // Python subclass that is part of a cycle with its instances could not be collected.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Ownership is tested again rather than remembered from the traversal, so the host lets go only
// while nothing else shares it. Dropping the reference breaks the cycle; the remaining members are
// destroyed later by `custom_dealloc`.
int custom_clear(PyObject* self) {
  if (const PyCustomProviderAdapter* adapter = own_adapter(self)) adapter->release_instance();
  return 0;
}

// Tells three cases apart: no protocol, a protocol without an OpenAI configuration
// (`ApiProtocol.custom()`), and one with it. `openai` is empty in the first two, so `given` is
// needed for `custom_init` to choose its error text.
struct ProtocolArgument {
  bool given = false;
  std::optional<llm::OpenAiCompatConfig> openai;
};

// A null pointer stands for an omitted argument, and an explicit `None` is treated the same way.
ProtocolArgument protocol_argument(PyObject* value) {
  if (value == nullptr || value == Py_None) return {};
  ApiProtocol protocol = PyConv<ApiProtocol>::from_py(value, {nullptr, "protocol"});
  return {true, std::move(protocol.openai)};
}

// Shared by `__new__` and `__init__`, because calling the class passes the same arguments to both.
constexpr Param kNewParams[] = {{"provider_id"}, {"protocol", false}};

// Produces an instance that is complete before `__init__` runs, so methods never meet a null
// engine if a subclass forgets `super().__init__()`. The arguments given to a subclass must also
// bind here, unless it defines its own `__new__`: an extra constructor parameter is refused before
// its `__init__` is reached.
Ref custom_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Signature signature("CustomProvider", kNewParams);
  const auto bound = bind_tuple<2>(signature, args, kwargs);
  std::string provider_id = extract_string(bound[0], {nullptr, "provider_id"});
  ProtocolArgument protocol = protocol_argument(bound[1]);
  // The id is copied into the host here because `provider_id` is still needed; it is moved into
  // the own part just below.
  auto engine = std::make_shared<llm::CustomProvider>(
      llm::CustomProvider::from_host(std::make_shared<IdOnlyHost>(provider_id)));
  return build_instance(type, std::make_shared<const CustomOwn>(
                                  CustomOwn{std::move(provider_id), std::move(protocol.openai), std::move(engine)}));
}

// CPython expects a null pointer from `tp_new` on failure, hence the fallback value. `custom_init`
// passes -1 for the same reason.
PyObject* custom_new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return custom_new(type, args, kwargs).release(); }, static_cast<PyObject*>(nullptr));
}

// Checks the arguments and builds the new engine and `Model` first, then replaces the old ones, so
// a rejected call leaves the instance as it was. It can run more than once on one object.
int custom_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded(
      [&] {
        static constexpr Signature signature("__init__", kNewParams);
        const auto bound = bind_tuple<2>(signature, args, kwargs);
        // Called just for its type check, so a wrong `self` is refused before the arguments are
        // converted.
        object_of(self);
        std::string provider_id = extract_string(bound[0], {nullptr, "provider_id"});
        ProtocolArgument protocol = protocol_argument(bound[1]);
        std::shared_ptr<llm::CustomProvider> engine;
        // The exact type decides the mode. Even an empty `class P(CustomProvider): pass` takes the
        // host branch, needs no `protocol`, and has its engine built from the instance whatever
        // protocol was passed.
        if (Py_TYPE(self) == custom_provider_type.get()) {
          if (!protocol.given) {
            PyErr_SetString(PyExc_ValueError,
                            "CustomProvider(...) without subclassing requires a `protocol` argument (e.g. "
                            "ApiProtocol.openai(cfg)); subclass CustomProvider to install a typed Python "
                            "implementation instead");
            throw_python_error();
          }
          // Reached with `ApiProtocol.custom()`: a protocol was given, but it holds no
          // configuration to build an engine from.
          if (!protocol.openai) {
            PyErr_SetString(PyExc_ValueError,
                            "ApiProtocol.custom() requires subclassing CustomProvider — passing it to the "
                            "constructor directly is no longer supported");
            throw_python_error();
          }
          engine = std::make_shared<llm::CustomProvider>(openai_protocol_provider(provider_id, *protocol.openai));
        } else {
          // Looks up `provider_id` on the object, and the argument is just the default. With
          // `provider_id = "mine"` in the class body, `P("x")` gives an adapter called "mine"
          // while the own part keeps "x". Without such an attribute the lookup finds this class's
          // property, which reads the engine that `custom_new` installed, so the old own part must
          // still be in place here.
          auto adapter = PyCustomProviderAdapter::from_instance(self, provider_id);
          // From here on the engine leads back to `self` through its host. This is the cycle that
          // `custom_traverse` reports.
          engine = std::make_shared<llm::CustomProvider>(llm::CustomProvider::from_host(std::move(adapter)));
        }
        Ref model = model_into_py(engine);
        CustomProviderObject& object = object_of(self);
        // Calls already running keep the previous engine through their `CallHold`; later calls use
        // the new one.
        object.own = std::make_shared<const CustomOwn>(
            CustomOwn{std::move(provider_id), std::move(protocol.openai), std::move(engine)});
        // Just `inner` is exchanged, so anything else in the defaults value is kept. It must
        // change together with `own`: `own_adapter` requires the `Model` to wrap the same engine,
        // and with a stale one the instance would never count as collectable.
        object.base.value->inner = std::make_shared<const Ref>(std::move(model));
        return 0;
      },
      -1);
}

// Shows the id the engine reports, not the stored argument, so it agrees with the `provider_id`
// property.
Ref custom_repr(PyObject* self) {
  std::string out = "CustomProvider(provider_id=";
  codec::append_debug_quoted(out, own_of(self)->engine->provider_id());
  out += ")";
  return to_python(std::string_view(out));
}

Ref custom_provider_id(PyObject* self) { return to_python(std::string_view(own_of(self)->engine->provider_id())); }

// An engine without an HTTP client gives `None`.
Ref custom_http_client(PyObject* self) {
  std::shared_ptr<http::HttpClient> client = own_of(self)->engine->http_client();
  return client ? wrap_http_client(std::move(client)) : none();
}

// ---- capability methods ----

// What a call holds for its whole run: the engine provider (and through its host the instance).
struct CallHold {
  // Sharing the engine raises its count from 2 to 3, so the collector sees no edge of the
  // instance's own. A call therefore finishes even when the Python caller has dropped the
  // provider.
  std::shared_ptr<llm::CustomProvider> engine;
};

CallHold call_hold(PyObject* self) { return {own_of(self)->engine}; }

template <class T>
Ref result_to_py(T value) {
  return PyConv<T>::to_py(value);
}

// One body for the methods that take one request and return a value. The operation is a template
// argument, so the compiler checks that the request and result types fit it. The request is
// converted before the coroutine is made, so a wrong argument raises at the call and not at the
// `await`.
template <class Request, class Result, rt::Task<Result> (llm::CustomProvider::*Operation)(Request) const>
Ref capability(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* name,
               const char* param) {
  // Not static, unlike in the hand-written methods: the names arrive as function arguments, and
  // each instantiation may serve several methods.
  const Param params[] = {{param}};
  const Signature signature(name, params);
  const auto bound = bind<1>(signature, args, nargs, kwnames);
  CallHold hold = call_hold(self);
  Request request = PyConv<Request>::from_py(bound[0], {nullptr, param});
  // The lambda captures nothing and takes what it needs by value, since parameters are kept in the
  // coroutine frame. Captures would live in `body`, which is destroyed when this function returns,
  // possibly while the coroutine is still suspended.
  auto body = [](CallHold h, Request r) -> rt::Task<Result> { co_return co_await ((*h.engine).*Operation)(std::move(r)); };
  return into_future(body(std::move(hold), std::move(request)), &result_to_py<Result>);
}

// Each use defines a function with a fixed signature, which `request_method` needs as a template
// argument. The one name becomes the function's suffix, the engine member and the Python name:
// `text_to_speech` gives `custom_text_to_speech`, calling `&llm::CustomProvider::text_to_speech`.
#define PLOVEN_CAPABILITY(name, Request, Result, param)                                              \
  Ref custom_##name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {     \
    return capability<llm::Request, llm::Result, &llm::CustomProvider::name>(self, args, nargs, kwnames, \
                                                                             #name, param);          \
  }
// Some rows share their types, such as the two video methods or `generate_music` and
// `generate_sfx`. The member pointer alone separates them, so a swapped name would still compile.
PLOVEN_CAPABILITY(text_to_speech, SpeechRequest, AudioResult, "request")
PLOVEN_CAPABILITY(generate_music, MusicRequest, AudioResult, "request")
PLOVEN_CAPABILITY(generate_sfx, MusicRequest, AudioResult, "request")
PLOVEN_CAPABILITY(clone_voice, VoiceCloneRequest, VoiceHandle, "request")
PLOVEN_CAPABILITY(generate_image, ImageRequest, ImageResult, "request")
PLOVEN_CAPABILITY(upscale_image, UpscaleRequest, ImageResult, "request")
PLOVEN_CAPABILITY(text_to_video, VideoRequest, VideoResult, "request")
PLOVEN_CAPABILITY(image_to_video, VideoRequest, VideoResult, "request")
PLOVEN_CAPABILITY(transcribe, TranscriptionRequest, TranscriptionResult, "request")
PLOVEN_CAPABILITY(generate_3d, ThreeDRequest, ThreeDResult, "request")
PLOVEN_CAPABILITY(remove_background, BackgroundRemovalRequest, ImageResult, "request")
#undef PLOVEN_CAPABILITY

Ref custom_delete_voice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Written out by hand because the engine operation yields no value, while `capability` passes a
  // result to its converter.
  static constexpr Param params[] = {{"voice"}};
  static constexpr Signature signature("delete_voice", params);
  const auto bound = bind<1>(signature, args, nargs, kwnames);
  CallHold hold = call_hold(self);
  llm::VoiceHandle voice = PyConv<llm::VoiceHandle>::from_py(bound[0], {nullptr, "voice"});
  auto body = [](CallHold h, llm::VoiceHandle v) -> rt::Task<void> { co_await h.engine->delete_voice(std::move(v)); };
  return into_future(body(std::move(hold), std::move(voice)), [] { return checked(PyTuple_New(0)); });
}

// Also outside `capability`, as there is no argument to bind and the list has a converter of its
// own.
Ref custom_list_voices(PyObject* self) {
  CallHold hold = call_hold(self);
  auto body = [](CallHold h) -> rt::Task<std::vector<llm::VoiceHandle>> { co_return co_await h.engine->list_voices(); };
  return into_future(body(std::move(hold)), &voice_handles_to_pylist);
}

// ---- factories ----

Ref wrap_engine_provider(std::string provider_id, std::optional<llm::OpenAiCompatConfig> protocol,
                         llm::CustomProvider engine) {
  // Builds the base class itself, whatever class the call came through, and runs no `__init__`.
  // `P.ollama("m")` thus gives a plain `CustomProvider`, and so does `with_retry_config` on an
  // instance of `P`, whose engine still comes from that instance's engine.
  return build_instance(custom_provider_type.get(),
                        std::make_shared<const CustomOwn>(CustomOwn{std::move(provider_id), std::move(protocol),
                                                                    std::make_shared<llm::CustomProvider>(std::move(engine))}));
}

/// The configuration of a local OpenAI-format server (Ollama, LM Studio): no key, the host as given.
llm::OpenAiCompatConfig local_server_config(const char* name, const std::string& host, std::uint16_t port,
                                           std::string model) {
  // Fields not set here keep their defaults.
  llm::OpenAiCompatConfig config;
  config.provider_name = name;
  config.base_url = "http://" + host + ":" + std::to_string(port) + "/v1";
  config.default_model = std::move(model);
  config.supports_model_listing = true;
  return config;
}

// `Name` serves as the Python method name in argument errors, the provider id and the configured
// provider name. The class argument is ignored.
template <const char* Name, std::uint16_t Port>
Ref local_factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"model"}, {"host", false}, {"port", false}};
  static constexpr Signature signature(Name, params);
  const auto bound = bind<3>(signature, args, nargs, kwnames);
  std::string model = extract_string(bound[0], {nullptr, "model"});
  // Omitted and `None` both give the default, but an empty string counts as a given host.
  std::string host = bound[1] && bound[1] != Py_None ? extract_string(bound[1], {nullptr, "host"}) : "localhost";
  // The limit 65535 is the largest 16-bit value, so the cast loses nothing.
  const std::uint16_t port = bound[2] && bound[2] != Py_None
                                 ? static_cast<std::uint16_t>(index_argument(bound[2], {nullptr, "port"}, 65535))
                                 : Port;
  llm::OpenAiCompatConfig config = local_server_config(Name, host, port, std::move(model));
  llm::CustomProvider engine = openai_protocol_provider(Name, config);
  return wrap_engine_provider(Name, std::move(config), std::move(engine));
}

// Named arrays, because a string literal cannot be a template argument for `const char* Name`.
// `custom_model_provider` compares its factory names with the same constants.
constexpr char kOllama[] = "ollama";
constexpr char kLmStudio[] = "lm_studio";

Ref custom_openai_compat(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"provider_id"}, {"config"}};
  static constexpr Signature signature("openai_compat", params);
  const auto bound = bind<2>(signature, args, nargs, kwnames);
  std::string provider_id = extract_string(bound[0], {nullptr, "provider_id"});
  llm::OpenAiCompatConfig config = PyConv<llm::OpenAiCompatConfig>::from_py(bound[1], {nullptr, "config"});
  // Has to run before the next line, which moves the id and the configuration away. The
  // configuration is used twice: to build the engine and to be stored in the object.
  llm::CustomProvider engine = openai_protocol_provider(provider_id, config);
  return wrap_engine_provider(std::move(provider_id), std::move(config), std::move(engine));
}

Ref custom_with_retry_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"config"}};
  static constexpr Signature signature("with_retry_config", params);
  const auto bound = bind<1>(signature, args, nargs, kwnames);
  // The copied pointer keeps the source part alive until the new object is built, even if
  // `__init__` replaces it. Its id and protocol are copied below, since the original provider goes
  // on using them.
  std::shared_ptr<const CustomOwn> own = own_of(self);
  engine::RetryConfig config = extract_retry_config(bound[0], {nullptr, "config"});
  return wrap_engine_provider(own->provider_id, own->protocol, own->engine->with_retry_config(std::move(config)));
}

PyMethodDef list_voices_definition() {
  return noargs_method<custom_list_voices>("list_voices", "list_voices($self)\n--\n\nList all voices known to the provider.");
}

// A capability method of one argument, `request`; `text` follows its text signature in the docstring.
template <FastBody Body>
PyMethodDef request_method(const char* name, const char* text) {
  // `PyMethodDef` stores bare pointers to the name and docstring, so both texts must live as long
  // as the class does.
  return method<Body>(name, method_doc(name, "request", text));
}

// The capability methods, each dispatching to an override or to the underlying handle.
std::vector<PyMethodDef> capability_methods() {
  PyMethodDef list_voices = list_voices_definition();
  // A subclass without its own `list_voices` inherits this one. The host would find it by name and
  // call it, it would ask the engine, and the engine would ask the host again. Recording the C
  // function lets the host recognise it and count the method as absent. This runs while the class
  // specification is being built, hence before an instance of the class can exist.
  builtin_list_voices_function = list_voices.ml_meth;
  return {
      request_method<custom_text_to_speech>("text_to_speech",
                                            "Synthesize speech from text.\n\n"
                                            "Dispatches to ``self.text_to_speech(request)`` on subclasses, or\n"
                                            "to the underlying handle's typed method otherwise. Raises\n"
                                            "``UnsupportedError`` if the underlying provider doesn't expose\nthe "
                                            "capability."),
      request_method<custom_generate_music>("generate_music", "Generate music."),
      request_method<custom_generate_sfx>("generate_sfx", "Generate sound effects."),
      request_method<custom_clone_voice>("clone_voice",
                                         "Clone a voice from reference audio clips. Returns a persistent\n"
                                         "[`VoiceHandle`] that can be passed as ``SpeechRequest.voice`` on\n"
                                         "subsequent TTS calls."),
      list_voices,
      method<custom_delete_voice>("delete_voice", "delete_voice($self, voice)\n--\n\nDelete a previously-cloned voice."),
      request_method<custom_generate_image>("generate_image", "Generate an image."),
      request_method<custom_upscale_image>("upscale_image", "Upscale an image."),
      request_method<custom_text_to_video>("text_to_video", "Generate a video from text."),
      request_method<custom_image_to_video>("image_to_video", "Generate a video from a source image."),
      request_method<custom_transcribe>("transcribe", "Transcribe audio."),
      request_method<custom_generate_3d>("generate_3d", "Generate a 3D model."),
      request_method<custom_remove_background>("remove_background", "Remove the background from an image."),
  };
}

// The class methods that make a provider for an OpenAI-compatible server, and the builders.
std::vector<PyMethodDef> factory_methods() {
  // The second template argument is the port used when the caller gives none; the docstring
  // repeats it, so the two must change together.
  PyMethodDef ollama = class_method<local_factory<kOllama, 11434>>(
      "ollama",
      "ollama($cls, model, host=None, port=None)\n--\n\n"
      "Build a [`CustomProvider`] for a local Ollama server.\n\n"
      "Equivalent to constructing an OpenAI-compatible provider whose base URL is\n"
      "``f\"http://{host}:{port}/v1\"``, with no API key.\n\n"
      "Args:\n"
      "    model: Model identifier loaded on the server (e.g. ``llama3.1``).\n"
      "    host: Host name or IP; defaults to ``localhost``.\n"
      "    port: TCP port; defaults to the standard Ollama port 11434.");
  PyMethodDef lm_studio = class_method<local_factory<kLmStudio, 1234>>(
      "lm_studio",
      "lm_studio($cls, model, host=None, port=None)\n--\n\n"
      "Build a [`CustomProvider`] for an LM Studio server.\n\n"
      "Equivalent to constructing an OpenAI-compatible provider whose base URL is\n"
      "``f\"http://{host}:{port}/v1\"``, with no API key. The LM Studio default port is 1234.\n\n"
      "Args:\n"
      "    model: Model identifier loaded on the server.\n"
      "    host: Host name or IP; defaults to ``localhost``.\n"
      "    port: TCP port; defaults to the standard LM Studio port 1234.");
  PyMethodDef openai_compat = class_method<custom_openai_compat>(
      "openai_compat",
      "openai_compat($cls, provider_id, config)\n--\n\n"
      "Build a [`CustomProvider`] from an arbitrary OpenAI-compatible config.\n\n"
      "Use this for OpenAI-compatible servers that the ``ollama`` and ``lm_studio`` factories do not\n"
      "pre-configure (vLLM, the llama.cpp server, TGI or hosted OpenAI-compatible services).\n\n"
      "Args:\n"
      "    provider_id: Short identifier used for logging.\n"
      "    config: A fully-specified [`OpenAiCompatConfig`].");
  return {
      ollama,
      lm_studio,
      openai_compat,
      method<custom_with_retry_config>(
          "with_retry_config",
          "with_retry_config($self, config)\n--\n\nSet the provider-level default retry config.\n\n"
          "Returns a new provider sharing the same underlying handle, with\n"
          "the given retry config recorded as its provider-level default.\n"
          "No call of ploven reads it: a provider call is one request; for\n"
          "retries, call through a `Model` with `with_retry`."),
      noargs_method<custom_http_client>(
          "http_client", "http_client($self)\n--\n\nReturn an opaque handle to the underlying HTTP client, if any."),
  };
}

// Typing records written by hand next to the `Param` lists. Nothing here compares the two, so a
// changed parameter or result type has to be edited in both places.
stub::Records custom_stubs() {
  using namespace stub;
  const Type self_type = own("CustomProvider");
  const auto request = [](const char* name) { return Parameter{"request", own(name)}; };
  return {constructor({{"provider_id", str()}, {"protocol", optional(own("ApiProtocol"))}}),
          method("__init__", {{"provider_id", str()}, {"protocol", optional(own("ApiProtocol")), false, false, "None"}},
                 none_type()),
          method("text_to_speech", {request("SpeechRequest")}, awaitable(own("AudioResult"))),
          method("generate_music", {request("MusicRequest")}, awaitable(own("AudioResult"))),
          method("generate_sfx", {request("MusicRequest")}, awaitable(own("AudioResult"))),
          method("clone_voice", {request("VoiceCloneRequest")}, awaitable(own("VoiceHandle"))),
          method("list_voices", {}, awaitable(list(own("VoiceHandle")))),
          method("delete_voice", {{"voice", own("VoiceHandle")}}, awaitable(none_type())),
          method("generate_image", {request("ImageRequest")}, awaitable(own("ImageResult"))),
          method("upscale_image", {request("UpscaleRequest")}, awaitable(own("ImageResult"))),
          method("text_to_video", {request("VideoRequest")}, awaitable(own("VideoResult"))),
          method("image_to_video", {request("VideoRequest")}, awaitable(own("VideoResult"))),
          method("transcribe", {request("TranscriptionRequest")}, awaitable(own("TranscriptionResult"))),
          method("generate_3d", {request("ThreeDRequest")}, awaitable(own("ThreeDResult"))),
          method("remove_background", {request("BackgroundRemovalRequest")}, awaitable(own("ImageResult"))),
          method("ollama", {{"model", str()}, {"host", optional(str())}, {"port", optional(integer())}}, self_type),
          method("lm_studio", {{"model", str()}, {"host", optional(str())}, {"port", optional(integer())}},
                 self_type),
          method("openai_compat", {{"provider_id", str()}, {"config", own("OpenAiCompatConfig")}}, self_type),
          method("with_retry_config", {{"config", own("RetryConfig")}}, self_type),
          method("http_client", {}, optional(own("HttpClientHandle"))),
          attr("provider_id", str())};
}

const ClassSpec& custom_provider_spec() {
  // Built once, on the first call, and then shared. Building it also sets
  // `builtin_list_voices_function` through `capability_methods`.
  static const ClassSpec spec = [] {
    ClassSpec s = object_spec<CustomProviderObject>(
        "CustomProvider",
        "CustomProvider(provider_id, protocol=None)\n--\n\n"
        "A provider you write yourself.\n\n"
        "Subclass it and define any of the capability methods (``complete``, ``embed``, ``text_to_speech``,\n"
        "``generate_image``, ...) as ``async def`` methods: the engine calls them with each request as a\n"
        "dict and reads the returned dict back into the result type. Or construct it directly with\n"
        "``protocol=ApiProtocol.openai(cfg)`` to talk to an OpenAI-compatible server.",
        Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
    // A function rather than a value, so the base type is not fetched while this specification is
    // being filled in.
    s.base = [] { return reinterpret_cast<PyObject*>(llm_provider_defaults_type().get()); };
    // The class carries the garbage collector flag, which obliges it to supply a traverse
    // function; clear is needed as well, because the cycle through the host can be broken nowhere
    // else.
    s.slots = {{Py_tp_new, reinterpret_cast<void*>(&custom_new_entry)},
               {Py_tp_init, reinterpret_cast<void*>(&custom_init)},
               {Py_tp_dealloc, reinterpret_cast<void*>(&custom_dealloc)},
               {Py_tp_traverse, reinterpret_cast<void*>(&custom_traverse)},
               {Py_tp_clear, reinterpret_cast<void*>(&custom_clear)},
               {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<custom_repr>)}};
    s.methods = capability_methods();
    for (const PyMethodDef& definition : factory_methods()) s.methods.push_back(definition);
    s.properties = {property<custom_provider_id>("provider_id", "The provider identifier.")};
    s.stub = custom_stubs();
    return s;
  }();
  return spec;
}

TypeSlot custom_provider_type(&custom_provider_spec);

}  // namespace

// Makes an engine provider without a Python `CustomProvider` around it. The positions in
// `arguments` depend on the factory: host, port, model for the two local servers (not the order of
// the Python class methods), id and config for `openai_compat`, object and id for `custom`. The
// length is not checked here, so the caller has to supply every position that is read.
llm::CompletionModelPtr custom_model_provider(std::string_view factory, std::span<PyObject* const> arguments) {
  if (factory == kOllama || factory == kLmStudio) {
    // Switches to the constant because `local_server_config` takes a C string and a `string_view`
    // need not end in a null character.
    const char* name = factory == kOllama ? kOllama : kLmStudio;
    // Host and port are read without a fallback here, unlike in `local_factory`, so the caller
    // fills in the defaults beforehand.
    std::string host = extract_string(arguments[0], {nullptr, "host"});
    const auto port = static_cast<std::uint16_t>(index_argument(arguments[1], {nullptr, "port"}, 65535));
    std::string model = extract_string(arguments[2], {nullptr, "model"});
    return std::make_shared<llm::CustomProvider>(
        openai_protocol_provider(name, local_server_config(name, host, port, std::move(model))));
  }
  if (factory == "openai_compat") {
    std::string provider_id = extract_string(arguments[0], {nullptr, "provider_id"});
    const llm::OpenAiCompatConfig config = PyConv<llm::OpenAiCompatConfig>::from_py(arguments[1], {nullptr, "config"});
    return std::make_shared<llm::CustomProvider>(openai_protocol_provider(provider_id, config));
  }
  if (factory == "custom") {
    // The id may be null or `None`. "custom" is then just the default handed to the adapter: a
    // string `provider_id` on the object still wins.
    std::string provider_id = arguments[1] != nullptr && arguments[1] != Py_None
                                  ? extract_string(arguments[1], {nullptr, "provider_id"})
                                  : std::string("custom");
    // The object need not derive from `CustomProvider`, as the host finds its methods by name.
    return std::make_shared<llm::CustomProvider>(
        llm::CustomProvider::from_host(PyCustomProviderAdapter::from_instance(arguments[0], std::move(provider_id))));
  }
  // A factory name outside the four above is a mistake in the calling C++ code, hence a
  // `logic_error` and not a Python exception.
  throw std::logic_error("no custom provider for the factory " + std::string(factory));
}

void add_custom_provider_entry(PyObject* module) { module_add_class(module, custom_provider_type); }

}  // namespace ploven::py
