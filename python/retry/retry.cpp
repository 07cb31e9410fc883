// `RetryStack` over the engine's stack of shared, never-changed policies, and `RetryHttpClient`, which
// only captures a policy. Both copy every `RetryConfig` they take and hand out new copies.

#include "python/retry/retry.h"

#include "python/config/retry_config.h"
#include "python/types/record.h"

namespace ploven::py {

/// A scope of a retry stack: None when empty; a `RetryConfig` given is copied into a new shared policy.
template <>
struct PyConv<engine::RetryConfigRef> {
  static engine::RetryConfigRef from_py(PyObject* value, ArgName where) {
    if (value == Py_None) return nullptr;
    return std::make_shared<const engine::RetryConfig>(extract_retry_config(value, where));
  }
  static Ref to_py(const engine::RetryConfigRef& value) { return value ? wrap_retry_config(*value) : none(); }
  static stub::Type stub_argument() { return stub::optional(stub::own("RetryConfig")); }
  static stub::Type stub_value() { return stub::optional(stub::own("RetryConfig")); }
};

namespace {

using engine::RetryStack;

// ---- RetryStack ----

template <auto Scope>
void append_presence(std::string& out, const RetryStack& stack) {
  out += (stack.*Scope) ? "true" : "false";
}

Ref stack_resolve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"call", false}};
  static constexpr Signature signature("resolve", params);
  const auto bound = bind<1>(signature, args, nargs, kwnames);
  const engine::RetryConfigRef call =
      bound[0] ? PyConv<engine::RetryConfigRef>::from_py(bound[0], {nullptr, "call"}) : nullptr;
  const engine::RetryConfigRef chosen = value_of<RetryStack>(self).resolve(call);
  return wrap_retry_config(chosen ? *chosen : engine::RetryConfig{});
}

const RecordClass<RetryStack>& retry_stack_class() {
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
  engine::RetryConfig config;
};

const RecordClass<CapturedRetryPolicy>& retry_http_client_class() {
  using H = CapturedRetryPolicy;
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

}  // namespace

TypeSlot retry_stack_type(&record_class_spec<RetryStack, retry_stack_class>);
TypeSlot retry_http_client_type(&record_class_spec<CapturedRetryPolicy, retry_http_client_class>);

}  // namespace ploven::py
