// `AuthMethod` and `OpenAiCompatConfig`. The configuration shows and returns its name, root and default
// model only: the key, the auth method, the extra headers and the query parameters go in and stay in.

#include "python/providers/openai_compat.h"

#include "python/registry.h"

namespace ploven::py {

namespace {

using llm::AuthMethod;
using llm::OpenAiCompatConfig;
using Pairs = std::vector<std::pair<std::string, std::string>>;

const EnumSpec& auth_method_spec() {
  // The numbers are cast to `AuthMethod::Kind` in `config_new` and must match it. `Bearer` has to
  // stay 0, because 0 is also the fallback there when no method is given.
  static const EnumSpec spec{"AuthMethod",
                             "How to send the API key for an OpenAI-compatible provider.\n"
                             "\n"
                             "- ``Bearer`` → ``Authorization: Bearer <key>``\n"
                             "- ``ApiKeyHeader`` → custom header (set ``api_key_header`` on\n"
                             "  [`OpenAiCompatConfig`])\n"
                             "- ``AzureApiKey`` → ``api-key: <key>``\n"
                             "- ``KeyPrefix`` → ``Authorization: Key <key>``",
                             {{"Bearer", 0}, {"ApiKeyHeader", 1}, {"AzureApiKey", 2}, {"KeyPrefix", 3}},
                             true};
  return spec;
}

// None gives an empty list; otherwise a sequence (not a str) of tuples of exactly two str.
Pairs pairs_argument(PyObject* value, ArgName where) {
  Pairs out;
  // The pointer is null when the argument was left out, so omission and an explicit None both give
  // the empty list.
  if (value == nullptr || value == Py_None) return out;
  for (const Ref& item : extract_sequence(value, where)) {
    // Both checks must precede the item macros below, which test neither type nor bounds. A
    // two-element list such as `["a", "b"]` is refused, since only a tuple is accepted.
    if (!PyTuple_Check(item.get()) || PyTuple_GET_SIZE(item.get()) != 2) {
      throw_wrong_type(where, "tuple[str, str]", item.get());
    }
    // Order and repeats are kept: `[("a", "1"), ("a", "2")]` gives two pairs, not one.
    out.emplace_back(extract_string(PyTuple_GET_ITEM(item.get(), 0), where),
                     extract_string(PyTuple_GET_ITEM(item.get(), 1), where));
  }
  return out;
}

// The first flag is true for the four arguments that must be given; the second is true for all
// nine, as the signature is keyword-only. The position in this list is the index used on `bound`
// in `config_new`, so the two must change together.
constexpr Param kConfigParams[] = {
    {"provider_name", true, true},    {"base_url", true, true},        {"api_key", true, true},
    {"default_model", true, true},    {"auth_method", false, true},    {"api_key_header", false, true},
    {"extra_headers", false, true},   {"query_params", false, true},   {"supports_model_listing", false, true},
};
constexpr Signature kConfigSignature("OpenAiCompatConfig", kConfigParams);

Ref config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<9> bound = bind_tuple<9>(kConfigSignature, args, kwargs);
  OpenAiCompatConfig config;
  config.provider_name = extract_string(bound[0], {nullptr, "provider_name"});
  config.base_url = extract_string(bound[1], {nullptr, "base_url"});
  config.api_key = extract_string(bound[2], {nullptr, "api_key"});
  config.default_model = extract_string(bound[3], {nullptr, "default_model"});
  std::optional<std::int64_t> method;
  // None counts as not given. The optional stays empty in both cases, and the choice of the
  // default is left to a single place below.
  if (bound[4] != nullptr && bound[4] != Py_None) method = auth_method_type.value_of(bound[4], {nullptr, "auth_method"});
  std::optional<std::string> header;
  // Remembers whether a header name was given at all, because the check further down must tell an
  // absent name from a present one.
  if (bound[5] != nullptr && bound[5] != Py_None) header = extract_string(bound[5], {nullptr, "api_key_header"});
  config.extra_headers = pairs_argument(bound[6], {nullptr, "extra_headers"});
  config.query_params = pairs_argument(bound[7], {nullptr, "query_params"});
  // Here only omission is tested, which keeps the default of the structure. An explicit None goes
  // to `extract_bool` like any other value.
  if (bound[8] != nullptr) config.supports_model_listing = extract_bool(bound[8], {nullptr, "supports_model_listing"});
  // With no method given this yields 0, which is `Bearer`.
  const auto kind = static_cast<AuthMethod::Kind>(method.value_or(0));
  // The header name matters for this kind only. The test comes after all conversions, so an
  // argument of the wrong type is reported before the missing header.
  if (kind == AuthMethod::Kind::ApiKeyHeader) {
    if (!header) {
      PyErr_SetString(PyExc_ValueError, "AuthMethod.ApiKeyHeader requires api_key_header to be set");
      throw_python_error();
    }
    config.auth_method = {kind, std::move(*header)};
  } else {
    // A header name given with another method has been checked for its type but is not stored.
    config.auth_method = {kind, {}};
  }
  // Uses the type that was asked for, so constructing a subclass gives an instance of that
  // subclass.
  return wrap(type, std::make_shared<OpenAiCompatConfig>(std::move(config)));
}

const RecordClass<OpenAiCompatConfig>& config_class() {
  using C = OpenAiCompatConfig;
  // Construction goes through `config_new` because the three fields cover only part of the nine
  // arguments. The signature text and the stub list repeat those arguments by hand, so a new one
  // must be added there and in `kConfigParams`. Adding a field or a `repr` entry makes its value
  // visible to Python code.
  static const RecordClass<C> c{
      .name = "OpenAiCompatConfig",
      .doc = "Configuration for a generic OpenAI-compatible provider.\n\n"
             "Example:\n"
             "```text\n"
             " >>> cfg = OpenAiCompatConfig(provider_name=\"ollama\", base_url=\"http://localhost:11434/v1\",\n"
             " ...                          api_key=\"\", default_model=\"llama3.1\")\n"
             "```",
      .fields = {attr<&C::provider_name>("provider_name").read_only(), attr<&C::base_url>("base_url").read_only(),
                 attr<&C::default_model>("default_model").read_only()},
      .new_body = &config_new,
      .signature = "OpenAiCompatConfig(*, provider_name, base_url, api_key, default_model, auth_method=None, "
                   "api_key_header=None, extra_headers=None, query_params=None, supports_model_listing=False)",
      .repr = {repr_of<&C::provider_name>("provider_name"), repr_of<&C::base_url>("base_url"),
               repr_of<&C::default_model>("default_model")},
      .stub = {stub::constructor(
          {{"provider_name", stub::str()},
           {"base_url", stub::str()},
           {"api_key", stub::str()},
           {"default_model", stub::str()},
           {"auth_method", stub::optional(stub::own("AuthMethod"))},
           {"api_key_header", stub::optional(stub::str())},
           {"extra_headers", stub::optional(stub::list(stub::tuple({stub::str(), stub::str()})))},
           {"query_params", stub::optional(stub::list(stub::tuple({stub::str(), stub::str()})))},
           {"supports_model_listing", stub::boolean()}},
          "Create a new OpenAiCompatConfig.\n\n"
          "provider_name: Human-readable name (used in logs and model info).\n"
          "base_url: API base URL (e.g. ``http://localhost:11434/v1``).\n"
          "api_key: API key string.\n"
          "default_model: Default model id when requests don't override it.\n"
          "auth_method: One of [`AuthMethod`] (default ``Bearer``).\n"
          "api_key_header: Header name when ``auth_method`` is ``ApiKeyHeader``.\n"
          "extra_headers: Extra static headers to send on every request.\n"
          "query_params: Extra static query parameters to attach.\n"
          "supports_model_listing: Whether the provider supports ``GET /models``.")},
  };
  return c;
}

}  // namespace

EnumSlot auth_method_type(&auth_method_spec);
TypeSlot openai_compat_config_type(&record_class_spec<OpenAiCompatConfig, config_class>);

// Adds the enum before the configuration class whose constructor takes its members.
void add_openai_compat_config_entries(PyObject* module) {
  module_add_enum(module, auth_method_type);
  module_add_class(module, openai_compat_config_type);
}

}  // namespace ploven::py
