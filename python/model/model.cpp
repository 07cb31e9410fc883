/*
 * Implements the Python `Model` class over the engine's `llm::CompletionModel`, in both
 * directions. An object either wraps an engine model in `inner` or, with `inner` empty, is a
 * subclass instance whose Python `complete` does the work; `complete`, `stream` and the model id
 * branch on that one field. Factories build an engine model and hand it to `model_into_py`;
 * decorators first turn the models they are given into engine models with
 * `model_as_completion_model`, so wrappers stack over either kind. A completion first asks for an
 * answer that needs no waiting, and only on a miss starts a task, whose engine errors pass through
 * `completion_error`. The life-cycle methods use a second handle, `local_model`, which retry and
 * cache wrappers carry along and a fallback drops.
 */
#include "python/model/model.h"

#include "llm/cache/cached_model.h"
#include "llm/retry/fallback_model.h"
#include "llm/retry/retry_model.h"
#include "platform/core/forced_unwind.h"
#include "python/argument_checks.h"
#include "python/config/retry_config.h"
#include "python/error.h"
#include "python/model/bridge.h"
#include "python/model/completion_stream.h"
#include "python/model/options.h"
#include "python/config/cache_config.h"
#include "python/registry.h"
#include "python/types/classes.h"
#include "python/types/pricing.h"
#include "python/workflow/step_handler.h"

namespace ploven::py {

namespace {

// The cast is unchecked: `self` must already be known to be a `Model` or a subclass of it. Code
// holding an arbitrary object goes through `expect_model` or a type check first. The reference
// points into the Python object and is good only while that object lives.
ModelValue& model_of(PyObject* self) { return *reinterpret_cast<Instance<ModelValue>*>(self)->value; }

// ---- the subclass adapter ----

/// `obj.complete(messages[, options])` on the caller's loop.
class SubclassCompleteCall final : public ResponseCall {
 public:
  SubclassCompleteCall(std::shared_ptr<const Ref> object, llm::ModelRequest request)
      : ResponseCall({"subclass", "subclass complete()"}), object_(std::move(object)), request_(std::move(request)) {}

  // Builds Python objects and calls into Python, so it must run with the interpreter lock held. It
  // returns what the method returned without awaiting it; for an `async def` override that is the
  // coroutine.
  Ref make_call() override {
    Ref messages = chat_messages_to_pylist(request_.messages);
    Ref options = model_options_from_request(request_);
    // Interned on the first call and kept for the life of the process, so later calls look the
    // method up with the same string object.
    static PyObject* const name = PyUnicode_InternFromString("complete");
    if (name == nullptr) throw_python_error();
    // The method is called without a bound method object made for it.
    PyObject* args[] = {object_->get(), messages.get(), options.get()};
    // The count includes the receiver in `args[0]`. Without options it is 2 (object, messages), so
    // an override declared as `complete(self, messages)` still works; with options it is 3 and the
    // override must accept them.
    const std::size_t count = options.get() == Py_None ? 2 : 3;
    Ref result = Ref::steal(PyObject_VectorcallMethod(name, args, count, nullptr));
    if (!result) throw_python_error();
    return result;
  }

 private:
  // Shared with the model that made the call, so the Python object outlives a call still in flight
  // even if the model is dropped. Copying the `shared_ptr` changes only its own count, not
  // Python's reference count.
  std::shared_ptr<const Ref> object_;
  llm::ModelRequest request_;
};

/// The engine face of a `Model` in subclass mode: completions call the Python object's `complete`
/// coroutine; engine-side streaming is not supported. Thread-safe.
class PySubclassModel final : public llm::CompletionModel {
 public:
  // The id is fixed here: a later `__init__` on the Python object changes its config but not the
  // name this adapter reports.
  PySubclassModel(std::string model_id, Ref object)
      : model_id_(std::move(model_id)), object_(std::make_shared<const Ref>(std::move(object))) {}

  std::string model_id() const override { return model_id_; }
  // Each completion gets its own call object, which owns the request and shares the Python object,
  // so concurrent completions have no request state in common.
  rt::Task<llm::ModelResponse> complete(llm::ModelRequest request) override {
    return call_for_response({"subclass", "subclass complete()"},
                             std::make_unique<SubclassCompleteCall>(object_, std::move(request)));
  }
  // This is a plain function, not a coroutine: the error leaves the call itself, before there is a
  // task to await.
  rt::Task<llm::ChunkStreamPtr> stream(llm::ModelRequest) override {
    throw ServiceError::unsupported(
        "stream() on a subclassed Model is not yet supported for engine-side callers; call stream() directly on "
        "the Python subclass instance");
  }

 private:
  std::string model_id_;
  std::shared_ptr<const Ref> object_;
};

// ---- construction ----

Ref model_new(PyTypeObject* type, PyObject*, PyObject*) {
  // Constructor arguments are ignored here and read by `__init__`, so a subclass may give its own
  // `__init__` any signature. The empty config is there from the start: a subclass that never
  // calls `super().__init__()` is still a valid object, with "" as its model id. `inner` stays
  // empty, which is what marks the object as a subclass instance.
  auto value = std::make_shared<ModelValue>();
  value->config.emplace();
  return wrap(type, std::move(value));
}

// The order fixes the indices `init_model` reads: `bound[0]` is `model_id`, `bound[5]` is
// `max_output_tokens`. The two flags say whether a parameter is required and whether it is
// keyword-only, as the `*` in the text signature shows.
constexpr Param kInitParams[] = {{"model_id", false, true},
                                 {"context_length", false, true},
                                 {"base_url", false, true},
                                 {"pricing", false, true},
                                 {"memory_estimate_bytes", false, true},
                                 {"max_output_tokens", false, true}};
constexpr Signature kInitSignature("Model.__init__", kInitParams);

// Every argument is converted into a local config before the object is touched, so a bad value
// raises and leaves the earlier config whole. A second `__init__` replaces the config entirely: a
// field omitted then is cleared, not kept.
void init_model(PyObject* self, const Bound<6>& bound) {
  SubclassModelConfig config;
  config.model_id = PyConv<std::optional<std::string>>::from_py(bound[0], {nullptr, "model_id"});
  config.context_length = PyConv<std::optional<std::uint64_t>>::from_py(bound[1], {nullptr, "context_length"});
  config.base_url = PyConv<std::optional<std::string>>::from_py(bound[2], {nullptr, "base_url"});
  // An omitted argument arrives as a null pointer and an explicit `None` as `Py_None`; both leave
  // the pricing unset.
  if (bound[3] != nullptr && bound[3] != Py_None) {
    const ModelPricingValue pricing = PyConv<ModelPricingValue>::from_py(bound[3], {nullptr, "pricing"});
    // The prices lose their names here and are told apart by position alone: input, output, per
    // image, per second. Anything reading the array depends on this order.
    config.pricing = std::array<std::optional<double>, 4>{pricing.input_per_million, pricing.output_per_million,
                                                          pricing.per_image, pricing.per_second};
  }
  config.memory_estimate_bytes = PyConv<std::optional<std::uint64_t>>::from_py(bound[4], {nullptr, "memory_estimate_bytes"});
  config.max_output_tokens = PyConv<std::optional<std::uint64_t>>::from_py(bound[5], {nullptr, "max_output_tokens"});
  ModelValue& value = model_of(self);
  if (!value.inner) value.config = std::move(config);  // a wrapped provider ignores it
}

// The slot, for `Model(...)` itself; the method of the same name, for `super().__init__(...)` and for
// the signature Python reports.
int model_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  // A `tp_init` slot reports failure by returning -1 with a Python error set, so the exceptions
  // thrown while binding and converting are stopped here and must not reach the interpreter.
  return guarded(
      [&] {
        init_model(self, bind_tuple<6>(kInitSignature, args, kwargs));
        return 0;
      },
      -1);
}

Ref model_init_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  init_model(self, bind<6>(kInitSignature, args, nargs, kwnames));
  return none();
}

// A wrapped model answers for itself; otherwise the configured id is used, and "" when there is
// none. So `Model(model_id="m")` gives "m" and `Model()` gives "", while the engine sees that
// second object under the name "subclass" (see `model_as_completion_model`).
std::string resolved_model_id(const ModelValue& value) {
  if (value.inner) return value.inner->model_id();
  if (!value.config) return {};
  return value.config->model_id.value_or("");
}

Ref model_id_getter(PyObject* self) { return to_python(std::string_view(resolved_model_id(model_of(self)))); }

Ref model_repr(PyObject* self) {
  return to_python(std::string_view("Model(model_id='" + resolved_model_id(model_of(self)) + "')"));
}

// ---- complete ----

rt::Task<llm::ModelResponse> run_complete(llm::CompletionModelPtr model, llm::ModelRequest request) {
  // The model and the request are taken by value, so the coroutine frame owns them across the
  // suspension. Only `ServiceError` is translated; any other exception passes through unchanged.
  try {
    co_return co_await model->complete(std::move(request));
  } catch (const ServiceError& error) {
    throw completion_error(error);
  }
}

constexpr Param kCompleteParams[] = {{"messages"}, {"options", false}};
constexpr Signature kCompleteSignature("complete", kCompleteParams);

// The checks for a model without `inner` raise from the call itself, not from an awaitable.
Ref model_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kCompleteSignature, args, nargs, kwnames);
  // A copy of the pointer, so the engine model stays alive for this call on its own account.
  llm::CompletionModelPtr inner = model_of(self).inner;
  // Reached when a subclass does not override `complete` or calls `super().complete()`. The
  // arguments are checked first, so a malformed call reports its own mistake before the missing
  // override.
  if (!inner) {
    check_model_arguments(bound[0], bound[1]);
    PyErr_SetString(PyExc_NotImplementedError, "subclass must override complete()");
    throw_python_error();
  }
  // `start_hint` is passed by reference and lives in the Python object, so it persists from one
  // call to the next on the same model.
  ModelValue& value = model_of(self);
  return complete_from_arguments(std::move(inner), bound[0], bound[1], value.begins_in_python, value.start_hint);
}

// ---- stream ----

constexpr Param kStreamParams[] = {{"messages"}, {"on_chunk", false}, {"options", false}};
constexpr Signature kStreamSignature("stream", kStreamParams);

// Unlike `complete`, this makes no lookup for an immediate answer: the request is built in full
// and goes straight to the stream.
Ref model_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<3> bound = bind<3>(kStreamSignature, args, nargs, kwnames);
  llm::CompletionModelPtr inner = model_of(self).inner;
  // The options are at index 2 here, not 1 as in `complete`, because `on_chunk` comes between them
  // and the messages.
  if (!inner) {
    check_model_arguments(bound[0], bound[2]);
    PyErr_SetString(PyExc_NotImplementedError, "subclass must override stream()");
    throw_python_error();
  }
  // The request is built before the stream object exists, so an error in the arguments raises from
  // `stream()` and not from the first iteration.
  llm::ModelRequest request = build_model_request(bound[0], bound[2]);
  // `bound[1]` is null when `on_chunk` was omitted; it is handed on as it is, and the callee
  // chooses between an iterator and an awaitable.
  return start_completion_stream(std::move(inner), std::move(request), bound[1]);
}

// ---- decorators ----

constexpr Param kConfigParams[] = {{"config", false}};
constexpr Signature kWithRetrySignature("with_retry", kConfigParams);
constexpr Signature kWithCacheSignature("with_cache", kConfigParams);

// Works on both kinds of model, since `model_as_completion_model` supplies an adapter for a
// subclass instance. The local handle is copied to the wrapper, so `load()` on the result still
// reaches the same local model. The flag for starting in Python is copied too: the wrapped call
// still ends in the same Python code.
Ref model_with_retry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kWithRetrySignature, args, nargs, kwnames);
  const engine::RetryConfig config =
      bound[0] && bound[0] != Py_None ? extract_retry_config(bound[0], {nullptr, "config"}) : engine::RetryConfig{};
  return model_into_py(std::make_shared<llm::RetryModel>(model_as_completion_model(self), config),
                       model_of(self).local_model, model_begins_in_python(self));
}

// Built like `with_retry`, with the same two values carried over. The order of decoration is the
// order of nesting: `m.with_retry().with_cache()` has the cache outermost,
// `m.with_cache().with_retry()` has it beneath the retry.
Ref model_with_cache(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kWithCacheSignature, args, nargs, kwnames);
  const llm::CacheConfig config = bound[0] && bound[0] != Py_None
                                      ? PyConv<llm::CacheConfig>::from_py(bound[0], {nullptr, "config"})
                                      : llm::CacheConfig{};
  return model_into_py(std::make_shared<llm::CachedModel>(model_as_completion_model(self), config),
                       model_of(self).local_model, model_begins_in_python(self));
}

constexpr Param kFallbackParams[] = {{"models"}};
constexpr Signature kFallbackSignature("with_fallback", kFallbackParams);

// Static, so it has no receiver: the models tried are those in the list alone, in list order.
Ref model_with_fallback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kFallbackSignature, args, nargs, kwnames);
  std::vector<Ref> items = extract_sequence(bound[0], {nullptr, "models"});
  std::vector<llm::CompletionModelPtr> models;
  // The first model decides, since a fallback begins with it. The type check must come before
  // `model_begins_in_python`, which casts without checking; a first item of another type gives
  // false here and is then refused by `expect_model` in the loop.
  const bool begins_in_python = !items.empty() && PyObject_TypeCheck(items.front().get(), model_type.get()) &&
                                model_begins_in_python(items.front().get());
  for (const Ref& item : items) {
    // Must precede the conversion, which casts the item unchecked.
    expect_model(item.get(), {nullptr, "models"});
    models.push_back(model_as_completion_model(item.get()));
  }
  if (models.empty()) {
    PyErr_SetString(PyExc_ValueError, "with_fallback requires at least one model");
    throw_python_error();
  }
  // No local handle is passed, even when some of the models are local: on the result `load()` and
  // `unload()` refuse, `is_loaded()` gives False and `memory_bytes()` gives None.
  return model_into_py(std::make_shared<llm::FallbackModel>(std::move(models)), nullptr, begins_in_python);
}

// ---- the local-model life cycle ----
// A model that runs in this process (one with a local-model handle) loads, unloads and reports its
// state and memory; any other answers as a remote model does.

/// The NotImplementedError a remote model's `load` or `unload` raises when awaited. Lock held.
PythonError remote_refusal(const char* text) {
  PyErr_SetString(PyExc_NotImplementedError, text);
  return PythonError::fetch();
}

// Exactly one of the two arguments is set. The refusal is tested first because `local` is null
// whenever there is one. Throwing inside the task is what makes `load()` return an awaitable in
// both cases and fail only when awaited.
rt::Task<void> run_load(llm::LocalModelPtr local, std::optional<PythonError> refusal) {
  if (refusal) throw *refusal;
  co_await local->load();
}

rt::Task<void> run_unload(llm::LocalModelPtr local, std::optional<PythonError> refusal) {
  if (refusal) throw *refusal;
  co_await local->unload();
}

// A null handle means a remote model, for which the answer is False and not an error.
rt::Task<bool> run_is_loaded(llm::LocalModelPtr local) {
  if (!local) co_return false;
  co_return co_await local->is_loaded();
}

rt::Task<std::optional<std::uint64_t>> run_memory_bytes(llm::LocalModelPtr local) {
  if (!local) co_return std::nullopt;
  co_return co_await local->memory_bytes();
}

// The refusal is made here and not in the task, because building a Python exception needs the
// interpreter lock, which this call holds.
Ref model_load(PyObject* self) {
  llm::LocalModelPtr local = model_of(self).local_model;
  std::optional<PythonError> refusal;
  if (!local) {
    refusal = remote_refusal("load() is only supported for local in-process providers (omniengine, llama.cpp, tensorkit)");
  }
  return into_future(run_load(std::move(local), std::move(refusal)), [] { return none(); });
}

Ref model_unload(PyObject* self) {
  llm::LocalModelPtr local = model_of(self).local_model;
  std::optional<PythonError> refusal;
  if (!local) refusal = remote_refusal("unload() is only supported for local in-process providers");
  return into_future(run_unload(std::move(local), std::move(refusal)), [] { return none(); });
}

Ref model_is_loaded(PyObject* self) {
  return into_future(run_is_loaded(model_of(self).local_model), [](bool loaded) { return to_python_bool(loaded); });
}

Ref model_memory_bytes(PyObject* self) {
  // The test is for presence, not for a non-zero count: a local model reporting 0 bytes gives 0,
  // and only a missing count gives None.
  return into_future(run_memory_bytes(model_of(self).local_model),
                     [](std::optional<std::uint64_t> bytes) { return bytes ? to_python(*bytes) : none(); });
}

// ---- Model.omniengine ----

constexpr Param kOmniengineParams[] = {{"options", true, true}};
constexpr Signature kOmniengineSignature("omniengine", kOmniengineParams);

Ref model_omniengine(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kOmniengineSignature, args, nargs, kwnames);
  // The first handle serves completions and the second the life cycle. Both must be passed on:
  // without the second, `load()` and `unload()` would refuse as they do for a remote model.
  auto [chat, local] = local_model_provider("omniengine", bound[0]);
  return model_into_py(std::move(chat), std::move(local));
}

constexpr Param kLlamaCppParams[] = {{"options", false, true}};
constexpr Signature kLlamaCppSignature("llamacpp", kLlamaCppParams);

Ref model_llamacpp(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kLlamaCppSignature, args, nargs, kwnames);
  auto [chat, local] = local_model_provider("llamacpp", bound[0]);
  return model_into_py(std::move(chat), std::move(local));
}

// Takes the definition by value and returns a changed copy. Functions registered this way get no
// instance, which is why the factories leave their first parameter unnamed.
PyMethodDef static_method(PyMethodDef definition) {
  definition.ml_flags |= METH_STATIC;
  return definition;
}

// ---- the hosted-provider factories ----

struct HostedFactory {
  const char* name;
  const char* doc;  // text signature, then the text
  // Used only for the type stub; the run-time binding does not look at it.
  const char* options_class;
  // Drives both the binding and the stub. The signature text in `doc` is written by hand and has
  // to agree: `*, options` when true, `*, options=None` when false.
  bool options_required;
};

// A row added here gets its method and its stub from `add_factories` with no further registration.
constexpr HostedFactory kHostedFactories[] = {
    {"openai", "openai(*, options=None)\n--\n\nA `Model` over OpenAI (key: ``OPENAI_API_KEY``; model: gpt-4.1).",
     "ProviderOptions", false},
    {"anthropic",
     "anthropic(*, options=None)\n--\n\nA `Model` over Anthropic's Messages API (key: ``ANTHROPIC_API_KEY``; model:\n"
     "claude-sonnet-4-5-20250929).",
     "ProviderOptions", false},
    {"gemini",
     "gemini(*, options=None)\n--\n\nA `Model` over Google Gemini (key: ``GEMINI_API_KEY``; model: gemini-2.5-flash).",
     "ProviderOptions", false},
    {"azure",
     "azure(*, options)\n--\n\nA `Model` over an Azure OpenAI deployment (key: ``AZURE_OPENAI_API_KEY``; model: "
     "the deployment).",
     "AzureOptions", true},
    {"bedrock",
     "bedrock(*, options)\n--\n\nA `Model` over AWS Bedrock (key: ``AWS_ACCESS_KEY_ID``; model:\n"
     "anthropic.claude-sonnet-4-5-20250929-v1:0).",
     "BedrockOptions", true},
    {"perplexity",
     "perplexity(*, options=None)\n--\n\nA `Model` over Perplexity (key: ``PERPLEXITY_API_KEY``; model: sonar-pro).",
     "ProviderOptions", false},
    {"cohere",
     "cohere(*, options=None)\n--\n\nA `Model` over Cohere (key: ``COHERE_API_KEY``; model: command-a-08-2025).",
     "ProviderOptions", false},
    {"xai", "xai(*, options=None)\n--\n\nA `Model` over xAI (key: ``XAI_API_KEY``; model: grok-3).", "ProviderOptions",
     false},
    {"together",
     "together(*, options=None)\n--\n\nA `Model` over Together AI (key: ``TOGETHER_API_KEY``; model:\n"
     "meta-llama/Llama-3.3-70B-Instruct-Turbo).",
     "ProviderOptions", false},
    {"mistral",
     "mistral(*, options=None)\n--\n\nA `Model` over Mistral AI (key: ``MISTRAL_API_KEY``; model: "
     "mistral-large-latest).",
     "ProviderOptions", false},
    {"groq",
     "groq(*, options=None)\n--\n\nA `Model` over Groq (key: ``GROQ_API_KEY``; model: llama-3.3-70b-versatile).",
     "ProviderOptions", false},
    {"openrouter",
     "openrouter(*, options=None)\n--\n\nA `Model` over OpenRouter (key: ``OPENROUTER_API_KEY``; model: "
     "openai/gpt-4.1).",
     "ProviderOptions", false},
    {"deepseek",
     "deepseek(*, options=None)\n--\n\nA `Model` over DeepSeek (key: ``DEEPSEEK_API_KEY``; model: deepseek-chat).",
     "ProviderOptions", false},
    {"fireworks",
     "fireworks(*, options=None)\n--\n\nA `Model` over Fireworks AI (key: ``FIREWORKS_API_KEY``; model:\n"
     "accounts/fireworks/models/llama-v3p3-70b-instruct).",
     "ProviderOptions", false},
    {"fal",
     "fal(*, options=None)\n--\n\nA `Model` over fal's language-model endpoints (key: ``FAL_KEY``; model:\n"
     "anthropic/claude-sonnet-4.5).",
     "FalOptions", false},
};

// ---- the factories over an engine CustomProvider (OpenAI-format servers, a Python host object) ----

constexpr Param kLocalServerParams[] = {{"host"}, {"port"}, {"model"}};
constexpr Param kOpenAiCompatParams[] = {{"provider_id"}, {"config"}};
constexpr Param kCustomParams[] = {{"host_object"}, {"provider_id", false}};

// `params` does not own what it points to; it must refer to an array of static storage, as the
// three above are.
struct CustomFactory {
  const char* name;
  const char* doc;  // text signature, then the text
  std::span<const Param> params;
};

constexpr CustomFactory kCustomFactories[] = {
    {"ollama",
     "ollama(host, port, model)\n--\n\nA `Model` over an Ollama server at ``http://{host}:{port}/v1`` (usually port "
     "11434), no key.",
     kLocalServerParams},
    {"lm_studio",
     "lm_studio(host, port, model)\n--\n\nA `Model` over an LM Studio server at ``http://{host}:{port}/v1`` (usually "
     "port 1234), no key.",
     kLocalServerParams},
    {"openai_compat",
     "openai_compat(provider_id, config)\n--\n\nA `Model` over any server speaking the OpenAI chat format, as "
     "``config``\ndescribes it (its ``api_key`` used as given).",
     kOpenAiCompatParams},
    {"custom",
     "custom(host_object, provider_id=None)\n--\n\nA `Model` whose completions ``host_object`` serves: its\n"
     "``async def complete(self, request)`` is awaited with the request as a dict. Its ``provider_id`` and\n"
     "``model_id`` attributes, when they are strings, name the provider (else ``provider_id`` or \"custom\") and\n"
     "the model (else the provider id).",
     kCustomParams},
};

// One instantiation per table row: a `PyMethodDef` holds a plain function pointer, with nowhere to
// keep a row index, so the index is part of the function's type.
template <std::size_t I>
Ref custom_model_factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr CustomFactory f = kCustomFactories[I];
  const Signature signature(f.name, f.params);
  // Three is the longest parameter list in the table, so one `Bound` size fits every row.
  const Bound<3> bound = bind<3>(signature, args, nargs, kwnames);
  // Cuts the bound values to the row's own length: `ollama` passes all 3, `openai_compat` only the
  // first 2, leaving out a slot that belongs to no parameter.
  return model_into_py(custom_model_provider(f.name, std::span(bound.values).first(f.params.size())));
}

// The methods come from the table, but the stubs are written out below because the parameter lists
// carry no Python types. A new row therefore needs its stub record added here by hand.
template <std::size_t... I>
void add_custom_factories(std::vector<PyMethodDef>& methods, stub::Records& stubs, std::index_sequence<I...>) {
  (methods.push_back(
       static_method(method<custom_model_factory<I>>(kCustomFactories[I].name, kCustomFactories[I].doc))),
   ...);
  using namespace stub;
  const std::vector<Parameter> local = {{"host", str()}, {"port", integer()}, {"model", str()}};
  stubs.push_back(method("ollama", local, own("Model")));
  stubs.push_back(method("lm_studio", local, own("Model")));
  stubs.push_back(
      method("openai_compat", {{"provider_id", str()}, {"config", own("OpenAiCompatConfig")}}, own("Model")));
  stubs.push_back(method("custom", {{"host_object", object()}, {"provider_id", optional(str())}}, own("Model")));
}

// Instantiated once per row for the same reason as `custom_model_factory`.
template <std::size_t I>
Ref model_factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr HostedFactory f = kHostedFactories[I];
  // Static, because the signature is given a span over one of these arrays rather than a copy made
  // here.
  static constexpr Param optional_params[] = {{"options", false, true}};
  static constexpr Param required_params[] = {{"options", true, true}};
  const Signature signature(f.name, f.options_required ? std::span<const Param>(required_params)
                                                       : std::span<const Param>(optional_params));
  const Bound<1> bound = bind<1>(signature, args, nargs, kwnames);
  // `bound[0]` is null when optional options were omitted, and is passed on in that state.
  return model_into_py(hosted_model_provider(f.name, bound[0]));
}

// Both the methods and the stubs are generated from the table, in row order, so the two cannot
// drift apart in names or in whether `options` is optional.
template <std::size_t... I>
void add_factories(std::vector<PyMethodDef>& methods, stub::Records& stubs, std::index_sequence<I...>) {
  (methods.push_back(static_method(method<model_factory<I>>(kHostedFactories[I].name, kHostedFactories[I].doc))), ...);
  for (const HostedFactory& f : kHostedFactories) {
    const stub::Type options = stub::own(f.options_class);
    stubs.push_back(stub::method(f.name, {{"options", f.options_required ? options : stub::optional(options)}},
                                 stub::own("Model")));
  }
}

// The spec is built on the first call and kept in a function-local static, so later calls return
// the same object.
const ClassSpec& model_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<ModelValue>(
        "Model",
        "Model(*, model_id=None, context_length=None, base_url=None, pricing=None, memory_estimate_bytes=None, "
        "max_output_tokens=None)\n--\n\n"
        "A chat-completion model.\n\n"
        "Obtained from a provider factory or decorator, or subclassed in Python: a subclass overrides\n"
        "``async def complete(self, messages, options=None)`` returning a ``ModelResponse`` (or a dict of\n"
        "its fields), and every wrapper of the module (retry, cache, fallback, middleware) accepts it.");
    // Without this flag CPython refuses the class as a base, and subclass mode could not exist.
    s.flags = Py_TPFLAGS_BASETYPE;
    s.slots.push_back(constructor<model_new>());
    s.slots.push_back({Py_tp_init, reinterpret_cast<void*>(&model_init)});
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<model_repr>)});
    s.properties = {property<model_id_getter>("model_id", "The model id of the wrapped provider, or the one given.")};
    // `__init__` is defined as a method beside the `tp_init` slot. CPython makes its own
    // `__init__` entry for a filled slot and prefers it over a method of that name unless the
    // method is marked to coexist.
    s.methods = {
        coexisting(method<model_init_method>(
            "__init__",
            "__init__($self, /, *, model_id=None, context_length=None, base_url=None, pricing=None, "
            "memory_estimate_bytes=None, max_output_tokens=None)\n--\n\n"
            "Store the configuration of a subclass: only ``model_id`` is read.")),
        method<model_complete>("complete",
                               "complete($self, messages, options=None)\n--\n\n"
                               "Perform a chat completion; returns an awaitable resolving to a ``ModelResponse``."),
        method<model_stream>(
            "stream",
            "stream($self, messages, on_chunk=None, options=None)\n--\n\n"
            "Stream a chat completion.\n\n"
            "Without ``on_chunk``, returns a ``CompletionStream`` to iterate with ``async for``: the request\n"
            "is sent on the first ``__anext__`` and each item is a chunk dict. With ``on_chunk``, returns an\n"
            "awaitable that runs the whole stream, calls ``on_chunk(chunk)`` once per chunk in order (an\n"
            "``async def`` callback is awaited before the next chunk) and resolves to None."),
        method<model_with_retry>("with_retry",
                                 "with_retry($self, config=None)\n--\n\n"
                                 "Wrap this model with automatic retry on transient failures."),
        method<model_with_cache>("with_cache",
                                 "with_cache($self, config=None)\n--\n\n"
                                 "Wrap this model with response caching. Streaming is never cached."),
        static_method(method<model_with_fallback>("with_fallback",
                                                  "with_fallback(models)\n--\n\n"
                                                  "Create a fallback model that tries multiple providers in order.")),
        noargs_method<model_load>(
            "load", "load($self)\n--\n\nLoad the weights of a local in-process model into memory.\n\n"
                    "Idempotent: on a loaded model it returns at once; it takes the start-up cost off the next\n"
                    "inference call. Remote models raise ``NotImplementedError``."),
        noargs_method<model_unload>(
            "unload", "unload($self)\n--\n\nFree the weights of a local in-process model.\n\n"
                      "Idempotent; frees the memory so that the process can load a different model. Remote\n"
                      "models raise ``NotImplementedError``."),
        noargs_method<model_is_loaded>(
            "is_loaded", "is_loaded($self)\n--\n\nWhether the weights are loaded: the real state for local models, "
                         "False for remote ones."),
        noargs_method<model_memory_bytes>(
            "memory_bytes", "memory_bytes($self)\n--\n\nThe bytes the loaded weights take, or None for remote models "
                            "and for\nlocal models that do not report their memory use."),
        static_method(method<model_omniengine>(
            "omniengine", "omniengine(*, options)\n--\n\nA `Model` over the in-process omniengine provider (no key; "
                          "model: the options'\n``model_id``). Loads nothing.")),
        static_method(method<model_llamacpp>(
            "llamacpp", "llamacpp(*, options=None)\n--\n\nA `Model` over a local GGUF model run by llama.cpp (no key; "
                        "model: the\noptions' ``model_path``). Loads nothing: ``load()`` or the first request does.")),
    };
    using namespace stub;
    const Type opt_int = optional(integer());
    // Names and order follow `kInitParams`, and the same list is repeated in the constructor
    // record below; a changed parameter has to be changed in all three.
    const std::vector<Parameter> init_params = {{"model_id", optional(str())},
                                                {"context_length", opt_int},
                                                {"base_url", optional(str())},
                                                {"pricing", optional(own("ModelPricing"))},
                                                {"memory_estimate_bytes", opt_int},
                                                {"max_output_tokens", opt_int}};
    s.stub = {method("__init__", init_params, none_type()),
              constructor({{"model_id", optional(str())},
                           {"context_length", opt_int},
                           {"base_url", optional(str())},
                           {"pricing", optional(own("ModelPricing"))},
                           {"memory_estimate_bytes", opt_int},
                           {"max_output_tokens", opt_int}}),
              attr("model_id", str()),
              complete_stub_record(),
              stream_stub_record(optional(object()), any()),
              method("with_retry", {{"config", optional(own("RetryConfig"))}}, own("Model")),
              method("with_cache", {{"config", optional(own("CacheConfig"))}}, own("Model")),
              method("with_fallback", {{"models", sequence(own("Model"))}}, own("Model")),
              method("load", {}, awaitable(none_type())),
              method("unload", {}, awaitable(none_type())),
              method("is_loaded", {}, awaitable(boolean())),
              method("memory_bytes", {}, awaitable(optional(integer()))),
              method("omniengine", {{"options", own("OmniengineOptions")}}, own("Model")),
              method("llamacpp", {{"options", optional(own("LlamaCppOptions"))}}, own("Model"))};
    // These two append, so they must come after the assignments to `s.methods` and `s.stub`, which
    // would replace anything added earlier.
    add_factories(s.methods, s.stub, std::make_index_sequence<std::size(kHostedFactories)>());
    add_custom_factories(s.methods, s.stub, std::make_index_sequence<std::size(kCustomFactories)>());
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot model_type(&model_spec);

// `inner` must not be null: an object without it is taken for a subclass instance. The result is a
// plain `Model` whatever the class of the object it was made from, so `sub.with_retry()` does not
// have the attributes of `sub`'s class.
Ref model_into_py(llm::CompletionModelPtr inner, llm::LocalModelPtr local_model, bool begins_in_python) {
  auto value = std::make_shared<ModelValue>();
  value->inner = std::move(inner);
  value->local_model = std::move(local_model);
  value->begins_in_python = begins_in_python;
  return wrap(model_type.get(), std::move(value));
}

// True for every subclass instance, since its completion is a Python call, and for wrappers that
// were given the flag when built. The argument must already be known to be a `Model`.
bool model_begins_in_python(PyObject* model) {
  const ModelValue& value = model_of(model);
  return !value.inner || value.begins_in_python;
}

// The checked counterpart of `model_of`. The reference belongs to the Python object, which the
// caller must keep alive while using it.
ModelValue& expect_model(PyObject* value, ArgName where) {
  return *expect_instance<ModelValue>(value, model_type.get(), where).value;
}

// A wrapped model is returned as it is, shared and without a detour through Python. A subclass
// instance gets a new adapter on each call, which holds a strong reference and so keeps the
// instance alive as long as any wrapper uses it.
llm::CompletionModelPtr model_as_completion_model(PyObject* model) {
  const ModelValue& value = model_of(model);
  if (value.inner) return value.inner;
  // The fallback name applies only when no id was given; an explicit "" is kept as "".
  std::string id = value.config && value.config->model_id ? *value.config->model_id : "subclass";
  return std::make_shared<PySubclassModel>(std::move(id), Ref::borrow(model));
}

BindingError completion_error(const ServiceError& error) {
  BindingError binding = model_error_to_binding(error);
  // A failure of the user's own Python code (a request hook) keeps that exception as the cause.
  if (const auto* caller = error.get_if<service_error::Caller>(); caller != nullptr && caller->source) {
    // Rethrowing is how the type inside an `exception_ptr` is found out. A `PythonError` is copied
    // into the result as its cause, with kind and message unchanged; any other exception ends in
    // the second handler, and the plain translation is returned.
    try {
      std::rethrow_exception(caller->source);
    } catch (const PythonError& python) {
      return BindingError(binding.kind(), binding.held_message(), std::make_shared<const PythonError>(python));
    } PLOVEN_CATCH_ALL {
    }
  }
  return binding;
}

namespace {

// Used for the immediate answer and for the task alike, so a hit and a miss give Python the same
// kind of object.
Ref response_to_py(llm::ModelResponse response) { return PyConv<llm::ModelResponse>::to_py(std::move(response)); }

/// A new future on the loop the call answers for (see `capture_locals`), for an answer known at once: it
/// captures no locals. Raises as `capture_locals` does.
Ref new_answer_future() {
  // A future has to belong to the loop that will await it: asyncio refuses one from another loop.
  // The locals recorded for this thread name that loop when there are any; otherwise it is the
  // running one.
  if (const Locals& locals = call_locals_of_this_thread()) return create_future(*locals);
  return new_future(running_asyncio_loop().get());
}

/// The future of a completion: done at once with what `model` answers without waiting (a response
/// cache's hit, wherever the cache sits in a stack of wrappers), else completed by the call on the runtime
/// (started on the calling thread when it `begins_in_python`: a hop to a worker would only come back;
/// or while `start_hint` finds it answered without waiting).
Ref answer_or_complete(llm::CompletionModelPtr model, std::optional<llm::ModelResponse> at_once,
                       const std::function<llm::ModelRequest()>& request, bool begins_in_python,
                       StartHint* start_hint) {
  // `request` is called only on a miss, and once, because the callers' functions move their
  // request out. A hit therefore skips both the building of the request and the counting in the
  // step's run.
  if (!at_once) {
    rt::Task<llm::ModelResponse> body = counted_in_step_run(run_complete(std::move(model), request()));
    // The order settles the case where both apply: a model that begins in Python starts on this
    // thread whatever its hint says.
    if (begins_in_python) return into_future_here(std::move(body), &response_to_py);
    if (start_hint) return into_future_started(std::move(body), &response_to_py, *start_hint);
    return into_future(std::move(body), &response_to_py);
  }
  // Made outside the `try`, so a missing event loop raises from the call. Once the future exists,
  // a failure to convert the response is stored in it, and the caller meets the error on awaiting,
  // as with a miss.
  Ref future = new_answer_future();
  try {
    future_set_result(future.get(), response_to_py(std::move(*at_once)));
  } PLOVEN_CATCH_ALL {
    future_set_error(future.get(), std::current_exception());
  }
  return future;
}

}  // namespace

// A hit is answered here, on the caller's thread: the future is returned already done, sparing the two
// thread hops of a run on the runtime. A miss goes on as any completion does. A call made inside a step
// counts in its run's usage (a hit calls no model and counts nothing).
Ref complete_with_model(llm::CompletionModelPtr model, llm::ModelRequest request, bool begins_in_python) {
  // The lookup must come before the next statement, which moves the model away. The lambda may
  // capture `request` by reference because `answer_or_complete` calls it before returning, if at
  // all.
  std::optional<llm::ModelResponse> at_once = llm::answer_at_once(*model, request);
  return answer_or_complete(std::move(model), std::move(at_once), [&request] { return std::move(request); },
                            begins_in_python, nullptr);
}

// The same from the caller's arguments: the messages are looked up where they are, and copied into a
// request only when the call goes out (right after the lookup: no Python code runs in between).
Ref complete_from_arguments(llm::CompletionModelPtr model, PyObject* messages, PyObject* options,
                            bool begins_in_python, StartHint& start_hint) {
  // Declared before `borrowed`, which holds bare pointers: the owners kept here must last until
  // the messages have been looked up and, on a miss, copied.
  std::vector<std::shared_ptr<llm::ChatMessage>> held;
  const std::vector<const llm::ChatMessage*> borrowed = borrow_chat_messages(messages, {nullptr, "messages"}, held);
  llm::ModelRequest request;
  apply_model_options(request, options);
  // At this point `request` holds only the options; the messages are passed beside it. A lookup
  // that read `request.messages` would see an empty list.
  std::optional<llm::ModelResponse> at_once = model->answer_at_once(request, borrowed);
  return answer_or_complete(
      std::move(model), std::move(at_once),
      [&] {
        // Runs only on a miss. The messages are copied by value, so the task does not depend on
        // the caller's objects, which Python code may change once this call returns.
        request.messages.reserve(borrowed.size());
        for (const llm::ChatMessage* message : borrowed) request.messages.push_back(*message);
        return std::move(request);
      },
      begins_in_python, &start_hint);
}

void add_model_entry(PyObject* module) { module_add_class(module, model_type); }

}  // namespace ploven::py
