// The Python classes of the hosted providers: `OpenAiProvider`, `AzureOpenAiProvider`, the ten hosted
// services on the OpenAI-compatible client (OpenRouter .. Bedrock), `AnthropicProvider`, `GeminiProvider`,
// `OpenAiCompatProvider`, and the embedding models `OpenAiEmbeddingModel` and
// `OpenAiCompatEmbeddingModel`. One implementation serves every class: each
// object holds a shared reference to its engine provider, built (key resolved, HTTP client made) by the
// constructor; `complete` and `stream` run the engine's completion and stream, `with_retry_config`
// makes a new object over a copy that shares the HTTP client. No repr shows a key.

#include "python/providers/hosted.h"

#include <atomic>
#include <variant>

#include "llm/providers/anthropic/anthropic.h"
#include "llm/providers/openai/azure.h"
#include "llm/providers/fal/fal_provider.h"
#include "llm/providers/gemini/gemini.h"
#include "llm/providers/openai/openai.h"
#include "llm/providers/openai/openai_compat_provider.h"
#include "platform/codec/text.h"
#include "python/argument_checks.h"
#include "python/bind/asyncio.h"
#include "python/config/retry_config.h"
#include "python/model/completion_stream.h"
#include "python/model/model.h"
#include "python/model/options.h"
#include "python/providers/openai_compat.h"
#include "python/providers/options.h"
#include "python/registry.h"
#include "python/types/classes.h"
#include "python/types/compute.h"
#include "python/types/embedding.h"
#include "python/workflow/step_handler.h"
#include "python/types/http_client.h"

namespace ploven::py {

namespace {

namespace providers = llm::providers;
using Engine = std::variant<std::shared_ptr<providers::OpenAiProvider>, std::shared_ptr<providers::AzureOpenAiProvider>,
                            std::shared_ptr<providers::OpenAiCompatProvider>, std::shared_ptr<providers::AnthropicProvider>,
                            std::shared_ptr<providers::GeminiProvider>>;

/// What a provider object holds: the engine provider, and for some classes what they were built from.
struct ProviderValue {
  // A default-made value holds the variant's first alternative with a null pointer.
  // `build_provider` must fill it before any method runs, which is why the constructor builds the
  // value completely before wrapping it.
  Engine inner;
  /// The provider's completions awaited from Python and not yet finished (see `complete`).
  std::shared_ptr<std::atomic<std::size_t>> completions = std::make_shared<std::atomic<std::size_t>>(0);
  /// Cohere, Fireworks and Together: the options as given (for their embedding models).
  llm::ProviderOptions kept_options;
  /// OpenAiCompatProvider: its configuration.
  std::optional<llm::OpenAiCompatConfig> kept_config;
};

// The cast is unchecked, so `self` must be an instance of one of the provider classes. Python's
// method lookup ensures that for methods; `completion_model_of` tests the type first. Returning a
// shared_ptr keeps the value alive for the caller independently of the Python object.
std::shared_ptr<ProviderValue> value_of_provider(PyObject* self) { return reinterpret_cast<Instance<ProviderValue>*>(self)->value; }

// The lambda names its return type because std::visit needs the same type from every alternative;
// each concrete shared_ptr converts to the common base. The result shares ownership, so a running
// completion can outlive the Python provider.
llm::CompletionModelPtr completion_model(const Engine& engine) {
  return std::visit([](const auto& provider) -> llm::CompletionModelPtr { return provider; }, engine);
}

// ---- the classes ----

enum class Options : std::uint8_t { Provider, Azure, Bedrock, Compat, Anthropic, Gemini };

// One row of the table that drives constructors, methods, reprs, stubs and the factory lookup. The
// row number is also the template argument `I` of the functions made for the class, so most
// per-class differences are decided from here.
struct ProviderClass {
  // Appears in the stub, in argument errors from the constructor and in the repr, besides being
  // the Python class name.
  const char* name;
  const char* doc;  // text signature, then the class text
  // Selects the argument's type and keyword name, whether it is required, and which engine
  // constructor `build_provider` calls.
  Options options;
  // Serves as the key for `hosted_provider` and `preset_embedding`, and as the factory name that
  // `hosted_model_provider` compares with.
  const char* preset;  // the hosted preset's name, or nullptr
  // When false, neither the repr slot nor its stub record is added, and the class falls back to
  // Python's inherited repr.
  bool repr;
  // When true, `build_provider` stores a copy of the options and the class gains an
  // `embedding_model()` method without arguments. Such a row also needs a preset, since that
  // method looks the embedding model up by preset name.
  bool keeps_options;
};

constexpr const char* kOpenAiCompleteDoc =
    "complete($self, messages, options=None)\n--\n\n"
    "Perform a chat completion.\n\nArgs:\n    messages: A list of ChatMessage objects.\n"
    "    options: Optional [`ModelOptions`] for sampling parameters,\n        tools, and response format.\n\n"
    "Returns:\n    A ModelResponse with content, model, tool_calls, usage, etc.";
constexpr const char* kOpenAiStreamDoc =
    "stream($self, messages, options=None)\n--\n\n"
    "Stream a chat completion as an async iterator.\n\nArgs:\n    messages: A list of ChatMessage objects.\n"
    "    options: Optional [`ModelOptions`] for sampling parameters,\n        tools, and response format.\n\n"
    "Returns:\n    A [`CompletionStream`] that yields chunks via ``async for``.";

constexpr const char* kAnthropicRetryDoc =
    "with_retry_config($self, config)\n--\n\nSet the provider-level default retry config.\n\nReturns a new provider "
    "sharing the same HTTP client and other\nsettings, with the given retry config recorded as its provider-level\n"
    "default. No call of ploven reads it: a provider call is one request;\nfor retries, call through a `Model` with "
    "`with_retry`.";
constexpr const char* kAnthropicHttpClientDoc =
    "http_client($self)\n--\n\nReturn an opaque handle to the underlying HTTP client.\n\nEscape hatch for power "
    "users who need to issue raw HTTP requests\n(custom headers, endpoints not yet covered by Ploven's typed\n"
    "surface, debugging) while reusing the same connection pool, TLS\nconfig, and timeouts as this provider.";

// Order matters at both ends. Row 0 must be OpenAiProvider, which `provider_spec` gives the speech
// method and which is registered ahead of the rest; the last row must be OpenAiCompatProvider,
// which is registered by a separate function. New rows belong between them.
constexpr ProviderClass kClasses[] = {
    {"OpenAiProvider",
     "OpenAiProvider(*, options=None)\n--\n\nAn OpenAI provider for chat completion, text-to-speech, and other compute\n"
     "capabilities.\n\nThis is the standalone class form of `Model.openai(...)`.",
     Options::Provider, nullptr, false, false},
    {"AzureOpenAiProvider",
     "AzureOpenAiProvider(*, options)\n--\n\nAn Azure OpenAI Service provider.\n\nStandalone class form of "
     "`Model.azure(...)`. Requires\n`resource_name` and `deployment_name` on [`AzureOptions`].",
     Options::Azure, nullptr, true, false},
    {"OpenRouterProvider",
     "OpenRouterProvider(*, options=None)\n--\n\nAn OpenRouter provider \xE2\x80\x94 gives unified access to 400+ "
     "models.\n\nStandalone class form of `Model.openrouter(...)`.",
     Options::Provider, "openrouter", true, false},
    {"GroqProvider",
     "GroqProvider(*, options=None)\n--\n\nA Groq provider \xE2\x80\x94 ultra-fast LPU inference for popular open "
     "models.\n\nStandalone class form of `Model.groq(...)`.",
     Options::Provider, "groq", true, false},
    {"TogetherProvider",
     "TogetherProvider(*, options=None)\n--\n\nA Together AI provider for chat completions and embeddings.\n\n"
     "Standalone class form of `Model.together(...)`.",
     Options::Provider, "together", true, true},
    {"MistralProvider",
     "MistralProvider(*, options=None)\n--\n\nA Mistral AI provider.\n\nStandalone class form of `Model.mistral(...)`.",
     Options::Provider, "mistral", true, false},
    {"DeepSeekProvider",
     "DeepSeekProvider(*, options=None)\n--\n\nA DeepSeek provider.\n\nStandalone class form of `Model.deepseek(...)`.",
     Options::Provider, "deepseek", true, false},
    {"FireworksProvider",
     "FireworksProvider(*, options=None)\n--\n\nA Fireworks AI provider for chat completions and embeddings.\n\n"
     "Standalone class form of `Model.fireworks(...)`.",
     Options::Provider, "fireworks", true, true},
    {"PerplexityProvider",
     "PerplexityProvider(*, options=None)\n--\n\nA Perplexity provider \xE2\x80\x94 web-grounded chat with "
     "citations.\n\nStandalone class form of `Model.perplexity(...)`.",
     Options::Provider, "perplexity", true, false},
    {"XaiProvider", "XaiProvider(*, options=None)\n--\n\nAn xAI (Grok) provider.\n\nStandalone class form of `Model.xai(...)`.",
     Options::Provider, "xai", true, false},
    {"CohereProvider",
     "CohereProvider(*, options=None)\n--\n\nA Cohere provider for chat completions and embeddings.\n\n"
     "Standalone class form of `Model.cohere(...)`.",
     Options::Provider, "cohere", true, true},
    {"BedrockProvider",
     "BedrockProvider(*, options)\n--\n\nAn AWS Bedrock provider.\n\nStandalone class form of `Model.bedrock(...)`. "
     "Requires\n``region`` on [`BedrockOptions`].",
     Options::Bedrock, "bedrock", true, false},
    {"AnthropicProvider",
     "AnthropicProvider(*, options=None)\n--\n\nAn Anthropic Messages API provider.\n\nThis is the standalone class "
     "form of `Model.anthropic(...)`.",
     Options::Anthropic, nullptr, true, false},
    {"GeminiProvider",
     "GeminiProvider(*, options=None)\n--\n\nA Google Gemini provider.\n\nThis is the standalone class form of "
     "`Model.gemini(...)`.",
     Options::Gemini, nullptr, true, false},
    {"OpenAiCompatProvider",
     "OpenAiCompatProvider(*, config)\n--\n\nA generic OpenAI-compatible chat completion provider.\n\n"
     "Use this for any OpenAI-compatible service without a dedicated\nprovider class. For known services (Groq, "
     "OpenRouter, Together, ...)\nprefer the dedicated wrapper which preconfigures the URL/auth.\n\nExample:\n"
     "    provider = OpenAiCompatProvider(config=OpenAiCompatConfig(\n"
     "        provider_name=\"local\", base_url=\"http://localhost:8000/v1\", api_key=\"\",\n"
     "        default_model=\"llama-3.1-8b\"))",
     Options::Compat, nullptr, true, false},
};
// Fifteen rows, so the valid indexes run from 0 to 14.
constexpr std::size_t kClassCount = std::size(kClasses);

/// Fills `value` with the engine provider of class `c`, built from its options or configuration `argument`
/// (None or nullptr where they are optional); conversion errors name `where`, and what the engine
/// constructor throws (a missing key) is raised as it is.
void build_provider(const ProviderClass& c, PyObject* argument, ArgName where, ProviderValue& value) {
  switch (c.options) {
    case Options::Provider: {
      llm::ProviderOptions options;
      if (argument != nullptr && argument != Py_None) options = PyConv<llm::ProviderOptions>::from_py(argument, where);
      // The copy is stored for a later `embedding_model()` call. Other classes skip it, and their
      // `kept_options` stay at the defaults.
      if (c.keeps_options) value.kept_options = options;
      // Among the rows with `Options::Provider`, a null preset occurs just for OpenAiProvider. The
      // others name a preset that configures the shared compatible client.
      if (c.preset == nullptr) {
        value.inner = providers::OpenAiProvider::create(options);
      } else {
        value.inner = providers::hosted_provider(c.preset, options);
      }
      break;
    }
    case Options::Anthropic:
    case Options::Gemini: {
      llm::ProviderOptions options;
      // Both classes take the same options type as the presets and treat None as defaults; they
      // differ in the engine class created below.
      if (argument != nullptr && argument != Py_None) options = PyConv<llm::ProviderOptions>::from_py(argument, where);
      if (c.options == Options::Anthropic) {
        value.inner = providers::AnthropicProvider::create(options);
      } else {
        value.inner = providers::GeminiProvider::create(options);
      }
      break;
    }
    case Options::Azure:
      // There is no fallback to default options for Azure, Bedrock or the generic class: the
      // argument goes straight to the converter. Their constructors declare the parameter as
      // required for that reason.
      value.inner = providers::AzureOpenAiProvider::create(PyConv<llm::AzureOptions>::from_py(argument, where));
      break;
    case Options::Bedrock:
      value.inner = providers::bedrock_provider(PyConv<llm::BedrockOptions>::from_py(argument, where));
      break;
    case Options::Compat: {
      llm::OpenAiCompatConfig config = PyConv<llm::OpenAiCompatConfig>::from_py(argument, where);
      // The copy must come before the move below, which leaves `config` without its contents. The
      // repr and `embedding_model` read this kept copy later.
      value.kept_config = config;
      value.inner = std::make_shared<providers::OpenAiCompatProvider>(std::move(config));
      break;
    }
  }
}

template <std::size_t I>
Ref provider_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The row is read as a constant of this instantiation, so each class gets its own constructor
  // function with no lookup at run time.
  constexpr ProviderClass c = kClasses[I];
  // Must match the rows whose text signature shows no default for the argument: `options` for
  // Azure and Bedrock, `config` for the generic class.
  const bool required = c.options == Options::Azure || c.options == Options::Bedrock || c.options == Options::Compat;
  // The three parameter tables are static because the signature refers to the chosen one through a
  // span, which does not own its elements. All are keyword-only, so `GroqProvider(opts)` is
  // refused and `GroqProvider(options=opts)` accepted.
  static constexpr Param optional_params[] = {{"options", false, true}};
  static constexpr Param required_params[] = {{"options", true, true}};
  static constexpr Param config_params[] = {{"config", true, true}};
  const Signature signature(c.name, c.options == Options::Compat ? std::span<const Param>(config_params)
                                    : required                   ? std::span<const Param>(required_params)
                                                                 : std::span<const Param>(optional_params));
  auto bound = bind_tuple<1>(signature, args, kwargs);
  const ArgName where{nullptr, c.options == Options::Compat ? "config" : "options"};
  auto value = std::make_shared<ProviderValue>();
  // Conversion, key lookup and client creation all happen before the Python object exists, so a
  // failure raises without leaving a half-built instance behind.
  build_provider(c, bound[0], where, *value);
  // Wrapping with the `type` passed in, rather than a fixed class, lets a Python subclass produce
  // instances of itself.
  return wrap(type, std::move(value));
}

// Shared by `complete` and `stream`. `options` may be left out but is not keyword-only, so
// `complete(messages, opts)` works.
constexpr Param kChatParams[] = {{"messages"}, {"options", false}};

/// One completion counted among its provider's until its task ends; a parameter of that task, so that a
/// task destroyed before it ever ran still gives its count back.
struct CountedCompletion {
  // Null after a move, which marks the object as no longer responsible for a count.
  std::shared_ptr<std::atomic<std::size_t>> count;
  // Takes over an increment that has already been made; it does not add one. `complete` needs the
  // value from before its own increment, so it has to do that step itself.
  explicit CountedCompletion(std::shared_ptr<std::atomic<std::size_t>> counter) noexcept : count(std::move(counter)) {}
  CountedCompletion(CountedCompletion&&) noexcept = default;
  // Assigning over a live object would lose the count it holds, so assignment is ruled out.
  CountedCompletion& operator=(CountedCompletion&&) = delete;
  ~CountedCompletion() {
    // Exactly one object in a chain of moves gives the count back. When the argument is moved into
    // the coroutine frame, the emptied source is destroyed without effect, and the frame's copy
    // later lowers the counter, for example from 1 to 0.
    if (count) count->fetch_sub(1, std::memory_order_acq_rel);
  }
};

// `counted` is taken by value so that it is stored in the coroutine frame and dies with it, on
// success, exception or cancellation alike. It is never read, as its destructor does the work; a
// reference parameter would dangle once `complete` returns.
rt::Task<llm::ModelResponse> counted_completion([[maybe_unused]] CountedCompletion counted,
                                                rt::Task<llm::ModelResponse> body) {
  co_return co_await std::move(body);
}

// The lone completion of a provider (none other of its own in flight, as in a loop awaiting one call at
// a time) runs on the caller's thread, the lock released: there until it first waits on the network,
// which spares the wake-up of a worker for writing the request, and there again when the reply is in,
// which spares the wake-up of a worker for reading it (`into_future_on_loop`). With others in flight it
// goes to the workers, which build and write the requests and read the replies side by side, as the
// loop's thread alone would not.
Ref complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<2>(Signature("complete", kChatParams), args, nargs, kwnames);
  // Arguments are converted before the counter is touched, so a bad message or option raises
  // without leaving a count behind.
  llm::ModelRequest request = build_model_request(bound[0], bound[1]);
  const std::shared_ptr<ProviderValue> value = value_of_provider(self);
  llm::CompletionModelPtr model = completion_model(value->inner);
  // fetch_add returns the value from before the addition, so 0 means no other completion was in
  // flight. If two calls are started together, the first sees 0 and runs on the loop, the second
  // sees 1 and goes to the workers. The counter is atomic because a task may end on another
  // thread.
  const bool alone = value->completions->fetch_add(1, std::memory_order_acq_rel) == 0;
  // From here on the increment belongs to the `CountedCompletion` inside the task, and nothing
  // else in this function has to lower it.
  rt::Task<llm::ModelResponse> body =
      counted_completion(CountedCompletion(value->completions), counted_in_step_run(model->complete(std::move(request))));
  // Capturing `model` keeps the engine provider alive until the response has been converted, even
  // if Python drops the provider object while waiting.
  auto to_python = [model](llm::ModelResponse response) {
    return wrap(model_response_type.get(), std::make_shared<llm::ModelResponse>(std::move(response)));
  };
  // The choice is made once per call. A completion that started alone stays on the loop's path
  // even if others start after it.
  if (!alone) return into_future(std::move(body), std::move(to_python));
  return into_future_on_loop(std::move(body), std::move(to_python));
}

Ref stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<2>(Signature("stream", kChatParams), args, nargs, kwnames);
  llm::ModelRequest request = build_model_request(bound[0], bound[1]);
  // Streams do not touch the `completions` counter, so a `complete` call made while a stream is
  // open can still count as alone.
  return start_completion_stream(completion_model(value_of_provider(self)->inner), std::move(request), nullptr);
}

constexpr const char* kTextToSpeechDoc =
    "text_to_speech($self, request)\n--\n\n"
    "Synthesize speech from text.\n\nArgs:\n    request: A [`SpeechRequest`] with text and optional voice/model.\n\n"
    "Returns:\n    An [`AudioResult`] with audio clips, timing, cost, and metadata.";

// OpenAiProvider only. The request is copied at the call: later changes to the Python object are not sent.
Ref text_to_speech(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  llm::SpeechRequest request = one_argument<llm::SpeechRequest>(args, nargs, kwnames, "text_to_speech", "request");
  // std::get throws if the variant holds another engine. That cannot happen here because
  // `provider_spec` adds this method to row 0 alone, whose engine is always an OpenAiProvider.
  auto provider = std::get<std::shared_ptr<providers::OpenAiProvider>>(value_of_provider(self)->inner);
  // The coroutine lambda captures nothing and gets its state as parameters on purpose. Parameters
  // are moved into the coroutine frame, whereas captures would stay in the lambda object, which is
  // gone when this function returns and the task is still running.
  auto body = [](std::shared_ptr<providers::OpenAiProvider> p, llm::SpeechRequest r) -> rt::Task<llm::AudioResult> {
    co_return co_await p->text_to_speech(std::move(r));
  };
  return into_future(body(std::move(provider), std::move(request)),
                     [](llm::AudioResult result) { return PyConv<llm::AudioResult>::to_py(std::move(result)); });
}

Ref with_retry_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"config"}};
  auto bound = bind<1>(Signature("with_retry_config", params), args, nargs, kwnames);
  const engine::RetryConfig config = PyConv<engine::RetryConfig>::from_py(bound[0], {nullptr, "config"});
  std::shared_ptr<ProviderValue> current = value_of_provider(self);
  // Copying the value carries over `kept_options` and `kept_config`, so `embedding_model` and the
  // repr go on working on the new object. The counter is a shared pointer, so the original and the
  // copy count their completions together.
  auto copy = std::make_shared<ProviderValue>(*current);
  // Only the copy's engine is replaced; the provider the method was called on keeps its retry
  // config. The lambda returns `Engine` so that the differing pointer types fit one result type.
  copy->inner = std::visit([&](const auto& provider) -> Engine { return provider->with_retry_config(config); }, current->inner);
  // Using the type of `self` means calling this on an instance of a subclass gives the subclass
  // again.
  return wrap(Py_TYPE(self), std::move(copy));
}

Ref http_client(PyObject* self) {
  // No common return type is spelled out here, so the `http_client()` of every engine in the
  // variant has to return the same type.
  return wrap_http_client(std::visit([](const auto& provider) { return provider->http_client(); }, value_of_provider(self)->inner));
}

Ref model_id(PyObject* self) { return to_python(completion_model(value_of_provider(self)->inner)->model_id()); }

template <std::size_t I>
Ref provider_repr(PyObject* self) {
  std::shared_ptr<ProviderValue> value = value_of_provider(self);
  // The name comes from the table and not from the object's type, so a subclass written in Python
  // shows the name of its base class.
  std::string text = kClasses[I].name;
  text += '(';
  // Set by OpenAiCompatProvider alone, which puts its provider name first. Other classes print
  // just the model, for example `GroqProvider(model_id='m1')`.
  if (value->kept_config) {
    text += "provider_name=";
    text += codec::debug_quoted(value->kept_config->provider_name);
    text += ", ";
  }
  text += "model_id='" + completion_model(value->inner)->model_id() + "')";
  return to_python(text);
}

// ---- embedding models made by providers and by the `EmbeddingModel` factories ----

std::shared_ptr<providers::OpenAiCompatEmbeddingModel> preset_embedding(const char* name, const llm::ProviderOptions& options) {
  auto model = providers::embedding_provider_preset(name, options);
  // A null result means the name has no embedding preset. It is turned into a validation error
  // here so that callers can rely on a non-null model.
  if (!model) throw ServiceError::validation(std::string("no embedding preset named ") + name);
  return model;
}

template <std::size_t I>
Ref provider_embedding_model(PyObject* self) {
  // The embedding model is built anew on each call from the options given at construction. This
  // relies on `keeps_options`: for a row without it, the kept options would be mere defaults.
  return embedding_model_into_py(preset_embedding(kClasses[I].preset, value_of_provider(self)->kept_options));
}

Ref compat_provider_embedding_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"model", true, true}, {"dimensions", true, true}};
  auto bound = bind<2>(Signature("embedding_model", params), args, nargs, kwnames);
  std::string model = extract_string(bound[0], {nullptr, "model"});
  // Read as 64 bits and then clamped below instead of being rejected when too large: 5000000000
  // becomes 4294967295, while 768 passes unchanged.
  const std::uint64_t dimensions = u64_argument(bound[1], "dimensions");
  // The optional is dereferenced without a test because this method exists on OpenAiCompatProvider
  // alone, where `build_provider` always sets it. Taking a copy leaves the provider's own
  // configuration intact when the copy is moved on.
  llm::OpenAiCompatConfig config = *value_of_provider(self)->kept_config;
  return embedding_model_into_py(std::make_shared<providers::OpenAiCompatEmbeddingModel>(
      std::move(config), std::move(model), static_cast<std::uint32_t>(std::min<std::uint64_t>(dimensions, UINT32_MAX))));
}

Ref embedding_factory_openai(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"options", false, true}, {"model", false, true}, {"dimensions", false, true}};
  auto bound = bind<3>(Signature("openai", params), args, nargs, kwnames);
  llm::ProviderOptions options;
  if (bound[0] != nullptr && bound[0] != Py_None) options = PyConv<llm::ProviderOptions>::from_py(bound[0], {nullptr, "options"});
  const auto model = PyConv<std::optional<std::string>>::from_py(bound[1], {nullptr, "model"});
  std::optional<std::uint32_t> dimensions;
  // An omitted or None argument leaves `dimensions` empty, which the override below tells apart
  // from a given number.
  if (bound[2] != nullptr && bound[2] != Py_None) dimensions = u32_argument(bound[2], "dimensions");
  // Only the key of the options counts here: the model comes from `model` and the endpoint is OpenAI's.
  llm::ProviderOptions key_only;
  key_only.api_key = options.api_key;
  auto engine = providers::OpenAiEmbeddingModel::create(key_only);
  // `with_model` needs both values, so giving one override fills in the default for the other:
  // `dimensions=256` alone yields text-embedding-3-small with 256, and a model name alone yields
  // that model with 1536. With neither given, the engine stays as created.
  if (model || dimensions) engine = engine->with_model(model.value_or("text-embedding-3-small"), dimensions.value_or(1536));
  return embedding_model_into_py(std::move(engine));
}

Ref embedding_factory_preset_entry(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"options", false, true}};
  // `name` has two uses: it is the function name shown in argument errors and, below, the key of
  // the embedding preset.
  auto bound = bind<1>(Signature(name, params), args, nargs, kwnames);
  llm::ProviderOptions options;
  if (bound[0] != nullptr && bound[0] != Py_None) options = PyConv<llm::ProviderOptions>::from_py(bound[0], {nullptr, "options"});
  return embedding_model_into_py(preset_embedding(name, options));
}

stub::Records provider_stubs(const ProviderClass& c) {
  using namespace stub;
  // Has to mirror what `provider_new` accepts: the three classes with a required argument show the
  // bare type, and the rest show an optional `ProviderOptions`.
  const Type options_type = c.options == Options::Compat    ? own("OpenAiCompatConfig")
                            : c.options == Options::Azure   ? own("AzureOptions")
                            : c.options == Options::Bedrock ? own("BedrockOptions")
                                                            : optional(own("ProviderOptions"));
  const std::string_view name(c.name);
  // Stays empty for the preset classes, Azure and Bedrock, whose constructors then carry no text
  // of their own in the stub.
  std::string constructor_doc;
  if (c.options == Options::Compat) {
    constructor_doc = "Create a new OpenAI-compatible provider.\n\nArgs:\n    config: A fully-specified [`OpenAiCompatConfig`].";
  } else if (name == "AnthropicProvider" || name == "GeminiProvider" || name == "OpenAiProvider") {
    constructor_doc =
        "Create a new provider.\n\nArgs:\n    options: Optional [`ProviderOptions`] with api_key, base_url, model.";
  }
  // These records are common to all classes. The ones appended afterwards follow the same
  // conditions as `provider_spec`, so a method added there under some condition needs its record
  // here under the same one.
  Records records = {
      constructor({{c.options == Options::Compat ? "config" : "options", options_type}}, std::move(constructor_doc)),
      complete_stub_record(),
      method("stream", {{"messages", sequence(own("ChatMessage"))}, {"options", optional(own("ModelOptions"))}},
             own("CompletionStream")),
      method("with_retry_config", {{"config", own("RetryConfig")}}, own(c.name)),
      method("http_client", {}, own("HttpClientHandle")),
      attr("model_id", str()),
  };
  if (std::string_view(c.name) == "OpenAiProvider") {
    records.push_back(method("text_to_speech", {{"request", own("SpeechRequest")}}, awaitable(own("AudioResult"))));
  }
  if (c.repr) records.push_back(method("__repr__", {}, str()));
  // At most one of the two `embedding_model` records is added. Classes that keep options take no
  // arguments, as their preset fixes the model, while the generic class must be told both model
  // and dimensions; its row has `keeps_options` false.
  if (c.keeps_options) records.push_back(method("embedding_model", {}, own("EmbeddingModel")));
  if (c.options == Options::Compat) {
    records.push_back(method("embedding_model", {{"model", str()}, {"dimensions", integer()}}, own("EmbeddingModel")));
  }
  return records;
}

template <std::size_t I>
const ClassSpec& provider_spec() {
  // Each instantiation has its own static spec, built on the first call and then returned by
  // reference, so the strings and tables inside it stay in place.
  static const ClassSpec spec = [] {
    const ProviderClass& c = kClasses[I];
    ClassSpec s = instance_spec<ProviderValue>(c.name, c.doc);
    s.slots.push_back(constructor<&provider_new<I>>());
    if (c.repr) s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<&provider_repr<I>>)});
    // Identifies OpenAiProvider by its position in the table, which is why that row has to stay
    // first.
    const bool openai = I == 0;
    const bool anthropic = c.options == Options::Anthropic;
    const bool long_docs = openai || anthropic;
    // The long texts go to the OpenAI and Anthropic classes; the others carry a bare signature.
    // Even the short form must keep the `--` line, since that is how CPython separates the
    // signature from the text.
    s.methods = {py::method<&complete>("complete", long_docs ? kOpenAiCompleteDoc : "complete($self, messages, options=None)\n--\n\n"),
                 py::method<&stream>("stream", long_docs ? kOpenAiStreamDoc : "stream($self, messages, options=None)\n--\n\n"),
                 py::method<&with_retry_config>("with_retry_config",
                                                anthropic ? kAnthropicRetryDoc
                                                          : "with_retry_config($self, config)\n--\n\nSet the provider-level "
                                                            "default retry config."),
                 noargs_method<&http_client>("http_client", anthropic ? kAnthropicHttpClientDoc
                                                                      : "http_client($self)\n--\n\nReturn an opaque "
                                                                        "handle to the underlying HTTP client.")};
    s.properties = {property<&model_id>("model_id", long_docs ? "Get the model ID." : nullptr)};
    if (openai) s.methods.push_back(py::method<&text_to_speech>("text_to_speech", kTextToSpeechDoc));
    // A compile-time test, so `provider_embedding_model<I>` is instantiated just for the rows that
    // keep their options.
    if constexpr (kClasses[I].keeps_options) {
      // Static because the method entry stores the pointer from `c_str()`; a local array would be
      // destroyed when the lambda returns and leave that pointer dangling.
      static const std::string preset_docs[] = {
          "embedding_model($self)\n--\n\nBuild a Together AI [`EmbeddingModel`] sharing this provider's API key.\n\n"
          "Defaults to ``togethercomputer/m2-bert-80M-8k-retrieval`` (768 dims).",
          "embedding_model($self)\n--\n\nBuild a Fireworks AI [`EmbeddingModel`] sharing this provider's API key.\n\n"
          "Defaults to ``nomic-ai/nomic-embed-text-v1.5`` (768 dims).",
          "embedding_model($self)\n--\n\nBuild a Cohere [`EmbeddingModel`] sharing this provider's API key.\n\n"
          "Defaults to ``embed-v4.0`` (1024 dims)."};
      const std::string_view preset = c.preset;
      // The texts are ordered together, fireworks, cohere, and any name other than the first two
      // gets the third. Another row with `keeps_options` therefore needs its own text and its own
      // case here.
      const std::string& doc = preset_docs[preset == "together" ? 0 : preset == "fireworks" ? 1 : 2];
      s.methods.push_back(noargs_method<&provider_embedding_model<I>>("embedding_model", doc.c_str()));
    }
    if constexpr (kClasses[I].options == Options::Compat) {
      s.methods.push_back(py::method<&compat_provider_embedding_model>(
          "embedding_model",
          "embedding_model($self, *, model, dimensions)\n--\n\nBuild an embedding model sharing this provider's "
          "configuration.\n\nArgs:\n    model: Embedding model id (e.g. ``\"text-embedding-3-small\"``).\n"
          "    dimensions: Output dimensionality of the embedding vectors."));
    }
    s.stub = provider_stubs(c);
    return s;
  }();
  return spec;
}

// Expands the row numbers 0, 1, 2 and so on into one slot each, so that slot `i` always describes
// row `i` of `kClasses`. Code that indexes `provider_slots` depends on this match.
template <std::size_t... I>
constexpr std::array<TypeSlot, sizeof...(I)> make_slots(std::index_sequence<I...>) {
  return {TypeSlot(&provider_spec<I>)...};
}

std::array<TypeSlot, kClassCount> provider_slots = make_slots(std::make_index_sequence<kClassCount>());

// ---- embedding models ----

using EmbeddingEngine = std::variant<std::shared_ptr<providers::OpenAiEmbeddingModel>,
                                     std::shared_ptr<providers::OpenAiCompatEmbeddingModel>>;

// The value behind both embedding classes; the variant tells which engine is inside, and the
// methods below reach it through std::visit without caring which class they serve.
struct EmbeddingValue {
  EmbeddingEngine inner;
};

// Unchecked like `value_of_provider`: `self` must be an instance of one of the two embedding
// classes.
std::shared_ptr<EmbeddingValue> value_of_embedding(PyObject* self) {
  return reinterpret_cast<Instance<EmbeddingValue>*>(self)->value;
}

Ref openai_embedding_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Param params[] = {{"options", false, true}, {"model", false, true}, {"dimensions", false, true}};
  static constexpr Signature signature("OpenAiEmbeddingModel", params);
  auto bound = bind_tuple<3>(signature, args, kwargs);
  llm::ProviderOptions options;
  if (bound[0] != nullptr && bound[0] != Py_None) options = PyConv<llm::ProviderOptions>::from_py(bound[0], {nullptr, "options"});
  const auto model = PyConv<std::optional<std::string>>::from_py(bound[1], {nullptr, "model"});
  std::optional<std::uint32_t> dimensions;
  if (bound[2] != nullptr && bound[2] != Py_None) dimensions = u32_argument(bound[2], "dimensions");
  // The options are passed whole, unlike in `embedding_factory_openai`, which forwards nothing but
  // the key.
  auto engine = providers::OpenAiEmbeddingModel::create(options);
  // One override brings the default of the other with it, as in the factory: a model name alone is
  // paired with 1536 dimensions. When both are missing, the call is skipped and the engine keeps
  // what `create` chose.
  if (model || dimensions) engine = engine->with_model(model.value_or("text-embedding-3-small"), dimensions.value_or(1536));
  return wrap(type, std::make_shared<EmbeddingValue>(EmbeddingValue{std::move(engine)}));
}

Ref compat_embedding_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Param params[] = {{"config", true, true}, {"model", true, true}, {"dimensions", true, true}};
  static constexpr Signature signature("OpenAiCompatEmbeddingModel", params);
  auto bound = bind_tuple<3>(signature, args, kwargs);
  llm::OpenAiCompatConfig config = PyConv<llm::OpenAiCompatConfig>::from_py(bound[0], {nullptr, "config"});
  std::string model = extract_string(bound[1], {nullptr, "model"});
  // The number is read directly as 32 bits here, whereas `OpenAiCompatProvider.embedding_model`
  // reads 64 bits and clamps.
  const std::uint32_t dimensions = u32_argument(bound[2], "dimensions");
  auto engine = std::make_shared<providers::OpenAiCompatEmbeddingModel>(std::move(config), std::move(model), dimensions);
  return wrap(type, std::make_shared<EmbeddingValue>(EmbeddingValue{std::move(engine)}));
}

Ref embedding_with_retry_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"config"}};
  auto bound = bind<1>(Signature("with_retry_config", params), args, nargs, kwnames);
  const engine::RetryConfig config = PyConv<engine::RetryConfig>::from_py(bound[0], {nullptr, "config"});
  // The engine's method returns a separate model, so the object this was called on is not changed.
  // The result is converted to the variant in order to give both alternatives one return type.
  EmbeddingEngine copy = std::visit([&](const auto& model) -> EmbeddingEngine { return model->with_retry_config(config); },
                                    value_of_embedding(self)->inner);
  return wrap(Py_TYPE(self), std::make_shared<EmbeddingValue>(EmbeddingValue{std::move(copy)}));
}

Ref embedding_http_client(PyObject* self) {
  return wrap_http_client(std::visit([](const auto& model) { return model->http_client(); }, value_of_embedding(self)->inner));
}

Ref embedding_model_id(PyObject* self) {
  return to_python(std::visit([](const auto& model) { return model->model_id(); }, value_of_embedding(self)->inner));
}

Ref embedding_dimensions(PyObject* self) {
  // Widened to 64 bits to pick one definite integer conversion.
  return to_python(static_cast<std::uint64_t>(
      std::visit([](const auto& model) { return model->dimensions(); }, value_of_embedding(self)->inner)));
}

Ref embedding_embed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"texts"}};
  auto bound = bind<1>(Signature("embed", params), args, nargs, kwnames);
  // The texts are copied into C++ strings at the call, so changing the Python list while the
  // embedding is awaited does not alter the request.
  std::vector<std::string> texts = extract_string_list(bound[0], {nullptr, "texts"});
  // Converts either engine to the common base pointer. It shares ownership, so the awaited call
  // can go on after the Python model object has been released.
  llm::EmbeddingModelPtr model =
      std::visit([](const auto& m) -> llm::EmbeddingModelPtr { return m; }, value_of_embedding(self)->inner);
  return embed_with_model(std::move(model), std::move(texts));
}

template <bool Compat>
Ref embedding_repr(PyObject* self) {
  // The shared_ptr returned here is a temporary, but the reference stays valid because `self`
  // holds another one for the whole call.
  const auto& inner = value_of_embedding(self)->inner;
  const std::string model = std::visit([](const auto& m) { return m->model_id(); }, inner);
  const std::uint32_t dimensions = std::visit([](const auto& m) { return m->dimensions(); }, inner);
  // For the defaults this gives `OpenAiEmbeddingModel(model_id='text-embedding-3-small',
  // dimensions=1536)`. The name follows the template argument, so it has to match the name in
  // `embedding_spec`.
  return to_python(std::string(Compat ? "OpenAiCompatEmbeddingModel" : "OpenAiEmbeddingModel") + "(model_id='" + model +
                   "', dimensions=" + std::to_string(dimensions) + ")");
}

template <bool Compat>
const ClassSpec& embedding_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<EmbeddingValue>(
        Compat ? "OpenAiCompatEmbeddingModel" : "OpenAiEmbeddingModel",
        Compat ? "OpenAiCompatEmbeddingModel(*, config, model, dimensions)\n--\n\nA generic OpenAI-compatible "
                 "embedding model.\n\nConstructed via [`OpenAiCompatProvider.embedding_model`] in normal use.\n"
                 "Exposed as a free-standing class for parity with other providers.\n\n"
                 "Example:\n"
                 "    model = OpenAiCompatEmbeddingModel(\n"
                 "        config=OpenAiCompatConfig(provider_name=\"local\", base_url=\"http://localhost:8000/v1\",\n"
                 "                                  api_key=\"\", default_model=\"nomic-embed-text\"),\n"
                 "        model=\"nomic-embed-text\", dimensions=768)\n"
                 "    response = await model.embed([\"hello\", \"world\"])"
               : "OpenAiEmbeddingModel(*, options=None, model=None, dimensions=None)\n--\n\nAn OpenAI embedding model.");
    // `Compat` picks the constructor function, and with it the engine put into the variant; the
    // remaining methods are the same functions for both classes.
    s.slots.push_back(Compat ? constructor<&compat_embedding_new>() : constructor<&openai_embedding_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<&embedding_repr<Compat>>)});
    s.methods = {py::method<&embedding_with_retry_config>("with_retry_config",
                                                          "with_retry_config($self, config)\n--\n\nSet the "
                                                          "provider-level default retry config."),
                 py::method<&embedding_embed>("embed", "embed($self, texts)\n--\n\nEmbed one or more texts."),
                 noargs_method<&embedding_http_client>("http_client",
                                                       "http_client($self)\n--\n\nReturn an opaque handle to the "
                                                       "underlying HTTP client.")};
    s.properties = {property<&embedding_model_id>("model_id"), property<&embedding_dimensions>("dimensions")};
    using namespace stub;
    const char* name = Compat ? "OpenAiCompatEmbeddingModel" : "OpenAiEmbeddingModel";
    // The two constructors differ in what is required: config, model and dimensions all have to be
    // given for the generic class, while each argument of the OpenAI class may be left out.
    s.stub = {Compat ? constructor({{"config", own("OpenAiCompatConfig")}, {"model", str()}, {"dimensions", integer()}})
                     : constructor({{"options", optional(own("ProviderOptions"))},
                                    {"model", optional(str())},
                                    {"dimensions", optional(integer())}},
                                   "Create a new OpenAI embedding model.\n\nArgs:\n"
                                   "    options: Optional [`ProviderOptions`] with api_key, base_url, model.\n"
                                   "    model: Model id override (default: ``\"text-embedding-3-small\"``).\n"
                                   "    dimensions: Output dimensionality (default: 1536)."),
              method("with_retry_config", {{"config", own("RetryConfig")}}, own(name)),
              method("http_client", {}, own("HttpClientHandle")), attr("model_id", str()), attr("dimensions", integer()),
              method("embed", {{"texts", sequence(str())}}, awaitable(own("EmbeddingResponse"))),
              method("__repr__", {}, str())};
    return s;
  }();
  return spec;
}

TypeSlot openai_embedding_type(&embedding_spec<false>);
TypeSlot compat_embedding_type(&embedding_spec<true>);

}  // namespace

// Builds an engine provider from a factory name without creating a Python provider object, using
// the same `build_provider` as the class constructors, so both ways give equally configured
// engines.
llm::CompletionModelPtr hosted_model_provider(std::string_view factory, PyObject* options) {
  for (const ProviderClass& c : kClasses) {
    // A row with a preset matches by that name, so "groq" and "bedrock" are found this way. Rows
    // without one are matched by their options kind: "openai" can only hit row 0, as the other
    // `Options::Provider` rows have presets. OpenAiCompatProvider matches no name.
    const bool named = c.preset != nullptr ? factory == c.preset
                                           : (factory == "openai" && c.options == Options::Provider) ||
                                                 (factory == "azure" && c.options == Options::Azure) ||
                                                 (factory == "anthropic" && c.options == Options::Anthropic) ||
                                                 (factory == "gemini" && c.options == Options::Gemini);
    if (!named) continue;
    // A short-lived holder. The pointer returned below shares ownership of the engine, which
    // therefore survives when `value` and any kept options are destroyed.
    ProviderValue value;
    build_provider(c, options, {nullptr, "options"}, value);
    return completion_model(value.inner);
  }
  // Handled apart from the loop because it has no row in `kClasses` and takes its own options
  // type; None or null again means defaults.
  if (factory == "fal") {
    llm::FalOptions fal;
    if (options != nullptr && options != Py_None) fal = PyConv<llm::FalOptions>::from_py(options, {nullptr, "options"});
    return providers::FalProvider::create(std::move(fal));
  }
  // Reached when the name fits neither a row nor "fal". It is a logic error and not a validation
  // error, since the name is expected to come from the calling code and not from user input.
  throw std::logic_error("no hosted provider for the factory " + std::string(factory));
}

llm::CompletionModelPtr completion_model_of(PyObject* provider) {
  for (TypeSlot& slot : provider_slots) {
    // The type test has to come before `value_of_provider`, whose cast is unchecked. It accepts
    // subclasses too, so a provider class extended in Python still yields its engine.
    if (PyObject_TypeCheck(provider, slot.get())) return completion_model(value_of_provider(provider)->inner);
  }
  // Null means the object is not one of the classes in this table; no Python error is set, so the
  // caller can go on to try other kinds of provider.
  return nullptr;
}

void add_hosted_provider_entries(PyObject* module) {
  // Hands over the two functions that make embedding models by factory: one for OpenAI with its
  // model and dimensions, and one that serves the presets by name.
  set_embedding_factories({&embedding_factory_openai, &embedding_factory_preset_entry});
  module_add_class(module, provider_slots[0]);  // OpenAiProvider
  module_add_class(module, openai_embedding_type);
  // Registers rows 1 to 13. The bound `i + 1 < kClassCount` stops short of row 14, the generic
  // class, which `add_openai_compat_provider_entries` adds, so each class is registered once.
  for (std::size_t i = 1; i + 1 < kClassCount; ++i) module_add_class(module, provider_slots[i]);
}

void add_openai_compat_provider_entries(PyObject* module) {
  // Relies on OpenAiCompatProvider being the last row of `kClasses`; a row appended after it would
  // be registered here in its place.
  module_add_class(module, provider_slots[kClassCount - 1]);
  module_add_class(module, compat_embedding_type);
}

}  // namespace ploven::py
