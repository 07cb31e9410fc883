// The Python classes of the fal provider: `FalProvider` (chat completion and streaming, embeddings,
// retry configuration) and `FalEmbeddingModel`. Each object holds one shared reference to its engine
// object and never changes; `with_retry_config` and `embedding_model` make new objects.

#include "python/providers/fal.h"

#include "llm/providers/fal_provider.h"
#include "python/arguments.h"
#include "python/bind/asyncio.h"
#include "python/config/retry_config.h"
#include "python/convert.h"
#include "python/error.h"
#include "python/model/completion_stream.h"
#include "python/types/classes.h"
#include "python/model/options.h"
#include "python/providers/options.h"
#include "python/registry.h"
#include "python/types/http_client.h"

namespace ploven::py {
namespace {

using llm::providers::FalEmbeddingModel;
using llm::providers::FalProvider;

FalProvider& provider_of(PyObject* self) { return *reinterpret_cast<Instance<FalProvider>*>(self)->value; }
std::shared_ptr<FalProvider> provider_ref(PyObject* self) { return reinterpret_cast<Instance<FalProvider>*>(self)->value; }
std::shared_ptr<FalEmbeddingModel> embedding_ref(PyObject* self) {
  return reinterpret_cast<Instance<FalEmbeddingModel>*>(self)->value;
}

// ---- FalProvider ----

constexpr Param kNewParams[] = {{"options", false, true}};
constexpr Signature kNewSignature("FalProvider", kNewParams);

Ref provider_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto bound = bind_tuple<1>(kNewSignature, args, kwargs);
  llm::FalOptions options;
  if (bound[0] != nullptr && bound[0] != Py_None) options = PyConv<llm::FalOptions>::from_py(bound[0], {nullptr, "options"});
  return wrap(type, FalProvider::create(std::move(options)));
}

Ref provider_model_id(PyObject* self) { return to_python(std::string_view(provider_of(self).model_id())); }

Ref provider_http_client(PyObject* self) { return wrap_http_client(provider_of(self).queue()->http); }

Ref provider_repr(PyObject* self) {
  return to_python(std::string_view("FalProvider(model_id='" + provider_of(self).model_id() + "')"));
}

/// A fal chat request: as every other chat request, but the options' tool choice is not carried.
llm::ModelRequest fal_request(PyObject* messages, PyObject* options) {
  llm::ModelRequest request = build_model_request(messages, options);
  request.tool_choice.reset();
  return request;
}

constexpr Param kCompleteParams[] = {{"messages"}, {"options", false}};
constexpr Signature kCompleteSignature("complete", kCompleteParams);

rt::Task<llm::ModelResponse> run_complete(std::shared_ptr<FalProvider> provider, llm::ModelRequest request) {
  co_return co_await provider->complete(std::move(request));
}

// Failures reach Python as the exceptions of the PlovenError family.
Ref provider_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kCompleteSignature, args, nargs, kwnames);
  llm::ModelRequest request = fal_request(bound[0], bound[1]);
  return into_future(run_complete(provider_ref(self), std::move(request)),
                     [](llm::ModelResponse response) { return PyConv<llm::ModelResponse>::to_py(response); });
}

/// The chunk as the fal callback sees it: "delta", "finish_reason" and "tool_calls" ("arguments", "id",
/// "name" each) only.
Ref fal_chunk_dict(const llm::StreamChunk& chunk) {
  codec::Json::Array calls;
  for (const auto& call : chunk.tool_calls) {
    calls.emplace_back(codec::JsonObject{{"arguments", call.arguments}, {"id", codec::Json(call.id)}, {"name", codec::Json(call.name)}});
  }
  codec::JsonObject dict{{"delta", chunk.delta ? codec::Json(*chunk.delta) : codec::Json()},
                         {"finish_reason", chunk.finish_reason ? codec::Json(*chunk.finish_reason) : codec::Json()},
                         {"tool_calls", codec::Json(std::move(calls))}};
  return json_to_py(codec::Json(std::move(dict)), Trust::Untrusted);
}

constexpr Param kStreamParams[] = {{"messages"}, {"on_chunk"}, {"options", false}};
constexpr Signature kStreamSignature("stream", kStreamParams);

Ref provider_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<3> bound = bind<3>(kStreamSignature, args, nargs, kwnames);
  llm::ModelRequest request = fal_request(bound[0], bound[2]);
  auto on_chunk = std::make_shared<Ref>(Ref::borrow(bound[1]));
  return into_future(run_with_callback(provider_ref(self), std::move(request), std::move(on_chunk), &fal_chunk_dict),
                     [] { return Ref::steal(PyTuple_New(0)); });
}

constexpr Param kEmbeddingParams[] = {{"model", false}, {"dimensions", false}};
constexpr Signature kEmbeddingSignature("embedding_model", kEmbeddingParams);

Ref provider_embedding_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

constexpr Param kRetryParams[] = {{"config"}};
constexpr Signature kRetrySignature("with_retry_config", kRetryParams);

Ref provider_with_retry_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kRetrySignature, args, nargs, kwnames);
  auto config = std::make_shared<const engine::RetryConfig>(extract_retry_config(bound[0], {"with_retry_config", "config"}));
  return wrap(Py_TYPE(self), provider_of(self).with_retry_config(std::move(config)));
}

const ClassSpec& fal_provider_spec() {
  static const ClassSpec spec = [] {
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
    s.methods = {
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
        method<provider_with_retry_config>("with_retry_config",
                                           "with_retry_config($self, config)\n--\n\n"
                                           "Set the provider-level default retry config."),
    };
    using namespace stub;
    s.stub = {constructor({{"options", optional(own("FalOptions"))}}),
              attr("model_id", str()),
              method("http_client", {}, own("HttpClientHandle")),
              method("complete", {{"messages", sequence(own("ChatMessage"))}, {"options", optional(own("ModelOptions"))}},
                     coroutine(own("ModelResponse"))),
              method("stream",
                     {{"messages", sequence(own("ChatMessage"))},
                      {"on_chunk", object()},
                      {"options", optional(own("ModelOptions"))}},
                     coroutine(Type{"builtins.tuple[()]", {"builtins"}})),
              method("embedding_model", {{"model", optional(str())}, {"dimensions", optional(integer())}},
                     own("FalEmbeddingModel")),
              method("with_retry_config", {{"config", own("RetryConfig")}}, own("FalProvider"))};
    return s;
  }();
  return spec;
}

// ---- FalEmbeddingModel ----

Ref embedding_model_id(PyObject* self) { return to_python(std::string_view(embedding_ref(self)->model_id())); }
Ref embedding_dimensions(PyObject* self) { return to_python(std::uint64_t{embedding_ref(self)->configured_dimensions()}); }
Ref embedding_http_client(PyObject* self) { return wrap_http_client(embedding_ref(self)->queue()->http); }
Ref embedding_repr(PyObject* self) {
  const auto& model = *embedding_ref(self);
  return to_python(std::string_view("FalEmbeddingModel(model_id='" + model.model_id() +
                                    "', dimensions=" + std::to_string(model.configured_dimensions()) + ")"));
}

Ref embedding_with_retry_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kRetrySignature, args, nargs, kwnames);
  auto config = std::make_shared<const engine::RetryConfig>(extract_retry_config(bound[0], {"with_retry_config", "config"}));
  return wrap(Py_TYPE(self), embedding_ref(self)->with_retry_config(std::move(config)));
}

const ClassSpec& fal_embedding_model_spec() {
  static const ClassSpec spec = [] {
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
        method<embedding_with_retry_config>("with_retry_config",
                                            "with_retry_config($self, config)\n--\n\n"
                                            "Set the provider-level default retry config."),
    };
    using namespace stub;
    s.stub = {attr("model_id", str()), attr("dimensions", integer()),
              method("http_client", {}, own("HttpClientHandle")),
              method("with_retry_config", {{"config", own("RetryConfig")}}, own("FalEmbeddingModel"))};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot fal_provider_type(&fal_provider_spec);
TypeSlot fal_embedding_model_type(&fal_embedding_model_spec);

namespace {
Ref provider_embedding_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kEmbeddingSignature, args, nargs, kwnames);
  auto model = extract_optional(bound[0], [](PyObject* value) { return extract_string(value, {"embedding_model", "model"}); });
  auto dimensions = extract_optional(bound[1], [](PyObject* value) { return extract_u64(value, {"embedding_model", "dimensions"}); });
  FalEmbeddingModel base(provider_of(self));
  return wrap(fal_embedding_model_type.get(), base.with(std::move(model), dimensions));
}
}  // namespace

void add_fal_provider_entries(PyObject* module) {
  module_add_class(module, fal_provider_type);
  module_add_class(module, fal_embedding_model_type);
}

}  // namespace ploven::py
