// `RetryStack` over the engine's stack of shared, never-changed policies, and `RetryHttpClient`, which
// only captures a policy. Both copy every `RetryConfig` they take and hand out new copies.

#include "python/retry/retry.h"

#include "llm/retry/retry_model.h"
#include "python/config/retry_config.h"
#include "python/types/embedding.h"
#include "python/types/record.h"

namespace ploven::py {

/// A scope of a retry stack: None when empty; a `RetryConfig` given is copied into a new shared policy.
template <>
struct PyConv<engine::RetryConfigRef> {
  // None has to be tested before the extraction: a null ref is the form in which `stack_resolve`,
  // `append_presence` and `to_py` recognise a scope with no policy.
  static engine::RetryConfigRef from_py(PyObject* value, ArgName where) {
    if (value == Py_None) return nullptr;
    return std::make_shared<const engine::RetryConfig>(extract_retry_config(value, where));
  }
  // The reverse of `from_py`: an empty scope reads back as None, and the pointer is dereferenced
  // only once it is known to be set.
  static Ref to_py(const engine::RetryConfigRef& value) { return value ? wrap_retry_config(*value) : none(); }
  static stub::Type stub_argument() { return stub::optional(stub::own("RetryConfig")); }
  static stub::Type stub_value() { return stub::optional(stub::own("RetryConfig")); }
};

namespace {

using engine::RetryStack;

// ---- RetryStack ----

template <auto Scope>
void append_presence(std::string& out, const RetryStack& stack) {
  // The member pointer is a template argument, so each scope gets its own function of the plain
  // form that the repr table takes. Only presence is printed, in lower case: a stack with just a
  // step policy shows `true` for step and `false` for the other three, without the policy's
  // numbers.
  out += (stack.*Scope) ? "true" : "false";
}

// Precedence is decided by the engine's `resolve`; this method only converts the optional argument
// and the result. It returns a `RetryConfig` even for an empty stack, never None, as the stub
// record promises.
Ref stack_resolve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"call", false}};
  static constexpr Signature signature("resolve", params);
  const auto bound = bind<1>(signature, args, nargs, kwnames);
  // `bound[0]` is null when the argument was left out, and `from_py` tests only for None, so null
  // must not reach it. An explicit None passes through `from_py` and ends as a null ref too, which
  // makes `resolve()` and `resolve(None)` the same call.
  const engine::RetryConfigRef call =
      bound[0] ? PyConv<engine::RetryConfigRef>::from_py(bound[0], {nullptr, "call"}) : nullptr;
  const engine::RetryConfigRef chosen = value_of<RetryStack>(self).resolve(call);
  // Null here means that resolving found no policy, so the engine's defaults are wrapped instead.
  // Without the test an empty stack would dereference null.
  return wrap_retry_config(chosen ? *chosen : engine::RetryConfig{});
}

const RecordClass<RetryStack>& retry_stack_class() {
  // Built on the first call and kept for the process, so the returned reference stays valid.
  // Construction is keyword-only: all four scopes take the same type, so conversion could not
  // notice two that were swapped. The signature of `resolve` is written in `stack_resolve`, in its
  // doc text and in its stub record; change the three together.
  static const RecordClass<RetryStack> c{
      .name = "RetryStack",
      .value_name = "v",
      .doc = "A snapshot of every scope's retry configuration.\n\n"
             "Mirrors the engine's `RetryStack`: build one to capture the per-scope retry chain\n"
             "(provider / pipeline / workflow / step), then call `resolve` with an optional per-call\n"
             "override to produce the effective `RetryConfig` for a single model call.\n\n"
             "Most users never construct this directly: `Pipeline`, `Workflow` and `Step` build it\n"
             "implicitly through the typed builder helpers. The type is exposed so that custom\n"
             "orchestrators can drive the resolver themselves.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&RetryStack::provider>("provider", "Provider-level default (lowest priority).")
                     .optional_setting(),
                 attr<&RetryStack::pipeline>("pipeline", "Pipeline-level default.").optional_setting(),
                 attr<&RetryStack::workflow>("workflow", "Workflow-level override.").optional_setting(),
                 attr<&RetryStack::step>("step", "Step-level override (highest priority before per-call).")
                     .optional_setting()},
      .repr = {{"provider", &append_presence<&RetryStack::provider>},
               {"pipeline", &append_presence<&RetryStack::pipeline>},
               {"workflow", &append_presence<&RetryStack::workflow>},
               {"step", &append_presence<&RetryStack::step>}},
      .methods = {method<stack_resolve>(
          "resolve",
          "resolve($self, call=None)\n--\n\n"
          "Resolve the stack against an optional per-call override and return\n"
          "the effective `RetryConfig`. Precedence: call > step > workflow >\n"
          "pipeline > provider; falls back to `RetryConfig()` defaults.")},
      .stub = {stub::method("resolve", {{"call", stub::optional(stub::own("RetryConfig"))}},
                            stub::own("RetryConfig"))},
  };
  return c;
}

// ---- RetryHttpClient ----

/// What a `RetryHttpClient` holds: the policy one would give the engine's retrying HTTP client.
struct CapturedRetryPolicy {
  // Held by value, unlike the scopes of a stack, so there is no empty state to test for.
  engine::RetryConfig config;
};

const RecordClass<CapturedRetryPolicy>& retry_http_client_class() {
  using H = CapturedRetryPolicy;
  // `config` may be given by position here, as there is just one field. The repr entries follow
  // two member pointers, first to the captured config and then to a number inside it, so only
  // `max_retries` and `initial_delay_ms` are printed.
  static const RecordClass<H> c{
      .name = "RetryHttpClient",
      .value_name = "value",
      .doc = "A marker handle for the engine's retrying HTTP-client decorator.\n\n"
             "The engine decorator wraps a shared HTTP client to add retry with exponential backoff to\n"
             "raw HTTP calls. The HTTP-client abstraction does not cross into Python as a callable\n"
             "transport (Python code supplies HTTP through the `HttpClient` base class instead), so this\n"
             "class is only a thin introspection handle: it captures the `RetryConfig` one would hand the\n"
             "engine constructor.",
      .construct = Construct::Positional,
      .fields = {attr<&H::config>("config", "The captured retry configuration.").none_means_default("None")},
      .repr = {repr_of<&H::config, &engine::RetryConfig::max_retries>("max_retries"),
               repr_of<&H::config, &engine::RetryConfig::initial_delay_ms>("initial_delay_ms")},
  };
  return c;
}

// ---- RetryEmbeddingModel ----

struct RetryEmbeddingValue {
  // Filled only by `retry_embedding_new`, after its check of the source, so the methods below
  // dereference it without a null test.
  std::shared_ptr<llm::RetryEmbeddingModel> model;
};

// The cast is unchecked: `self` must be an instance of `RetryEmbeddingModel`. The reference points
// into that instance's value, so copy the pointer if it has to outlive `self`.
const std::shared_ptr<llm::RetryEmbeddingModel>& retry_embedding_of(PyObject* self) {
  return reinterpret_cast<Instance<RetryEmbeddingValue>*>(self)->value->model;
}

// Both arguments are converted before anything is built, so a failure leaves no half-made
// instance. `type` is handed on to `wrap` so that the instance gets the class Python asked for.
Ref retry_embedding_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Param params[] = {{"model"}, {"config", false}};
  static constexpr Signature signature("RetryEmbeddingModel", params);
  const auto bound = bind_tuple<2>(signature, args, kwargs);
  llm::EmbeddingModelPtr inner = embedding_model_inner(bound[0], {nullptr, "model"});
  // Null (left out) and None both select the defaults: `RetryEmbeddingModel(base)` and
  // `RetryEmbeddingModel(base, None)` behave alike. Only a real argument reaches the extraction.
  const engine::RetryConfig config = bound[1] != nullptr && bound[1] != Py_None
                                         ? extract_retry_config(bound[1], {nullptr, "config"})
                                         : engine::RetryConfig{};
  // An argument can pass the conversion and still carry no provider. Refusing it here is what lets
  // the other methods use the model unchecked. As the config is converted first, a bad config is
  // reported ahead of this error.
  if (!inner) {
    PyErr_SetString(PyExc_ValueError, "RetryEmbeddingModel: source EmbeddingModel has no inner provider");
    throw_python_error();
  }
  auto model = std::make_shared<llm::RetryEmbeddingModel>(std::move(inner), config);
  return wrap(type, std::make_shared<RetryEmbeddingValue>(RetryEmbeddingValue{std::move(model)}));
}

// There is no retry loop here: the model passed on is the retrying decorator itself. The texts are
// extracted before `embed_with_model` is entered, so a bad list raises from the call to `embed`
// and not from the await.
Ref retry_embed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"texts"}};
  static constexpr Signature signature("embed", params);
  const auto bound = bind<1>(signature, args, nargs, kwnames);
  return embed_with_model(retry_embedding_of(self), extract_string_list(bound[0], {nullptr, "texts"}));
}

Ref retry_embedding_model_id(PyObject* self) { return to_python(std::string_view(retry_embedding_of(self)->model_id())); }
Ref retry_embedding_dimensions(PyObject* self) {
  // The cast fixes the integer type, so the choice of `to_python` overload does not depend on what
  // `dimensions()` returns.
  return to_python(static_cast<std::uint64_t>(retry_embedding_of(self)->dimensions()));
}
Ref retry_embedding_repr(PyObject* self) {
  const auto& model = retry_embedding_of(self);
  // The view refers to a temporary string that lives until the end of this statement, long enough
  // for `to_python` to build the str. An id of `m` with 3 dimensions gives
  // `RetryEmbeddingModel(model_id='m', dimensions=3)`.
  return to_python(std::string_view("RetryEmbeddingModel(model_id='" + model->model_id() +
                                    "', dimensions=" + std::to_string(model->dimensions()) + ")"));
}

const ClassSpec& retry_embedding_spec() {
  // The lambda runs once, on the first call, so the spec can be filled step by step and still be
  // const afterwards. This class wraps an engine object instead of plain fields, hence a
  // constructor and repr written by hand and not a `RecordClass` table.
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<RetryEmbeddingValue>(
        "RetryEmbeddingModel",
        "RetryEmbeddingModel(model, config=None)\n--\n\n"
        "An `EmbeddingModel` decorator that retries transient failures with exponential backoff.\n\n"
        "Mirrors the engine's ``RetryEmbeddingModel``: wrapping any embedding model with it gives\n"
        "rate-limit, timeout and server-error retries, under the policy of ``config``.\n\n"
        "Example::\n\n"
        "    base = EmbeddingModel.openai(options=ProviderOptions(api_key=\"sk-...\"))\n"
        "    model = RetryEmbeddingModel(base, RetryConfig(max_retries=5))\n"
        "    response = await model.embed([\"hello\", \"world\"])");
    // Slots are appended, which keeps whatever `instance_spec` has already put there; the
    // properties, methods and stub records below are assigned whole.
    s.slots.push_back(constructor<retry_embedding_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<retry_embedding_repr>)});
    s.properties = {property<retry_embedding_model_id>("model_id", "The model id reported by the underlying provider."),
                    property<retry_embedding_dimensions>("dimensions", "Output dimensionality.")};
    s.methods = {method<retry_embed>("embed", "embed($self, texts)\n--\n\n"
                                              "Embed a list of texts with retries on transient failures.")};
    using namespace stub;
    // These records repeat the names registered above and must be kept in step with them. Only
    // here is it stated that `embed` returns an awaitable.
    s.stub = {constructor({{"model", own("EmbeddingModel")}, {"config", optional(own("RetryConfig"))}}),
              attr("model_id", str()), attr("dimensions", integer()),
              method("embed", {{"texts", sequence(str())}}, awaitable(own("EmbeddingResponse")))};
    return s;
  }();
  return spec;
}

}  // namespace

// The slots stand outside the unnamed namespace because retry.h declares them extern. Each is
// given a function that yields the spec, not the spec itself.
TypeSlot retry_embedding_model_type(&retry_embedding_spec);

TypeSlot retry_stack_type(&record_class_spec<RetryStack, retry_stack_class>);
TypeSlot retry_http_client_type(&record_class_spec<CapturedRetryPolicy, retry_http_client_class>);

}  // namespace ploven::py
