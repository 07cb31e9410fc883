#include "python/providers/openai_compat.h"

#include "python/registry.h"

namespace ploven::py {

namespace {

using llm::providers::AuthMethod;
using llm::providers::HeaderList;
using llm::providers::OpenAiCompatConfig;

const EnumSpec& auth_method_spec() {
  static const EnumSpec spec{"AuthMethod",
                             "How to send the API key for an OpenAI-compatible provider.\n\n"
                             "- ``Bearer`` \xE2\x86\x92 ``Authorization: Bearer <key>``\n"
                             "- ``ApiKeyHeader`` \xE2\x86\x92 custom header (set ``api_key_header`` on\n"
                             "  [`OpenAiCompatConfig`])\n"
                             "- ``AzureApiKey`` \xE2\x86\x92 ``api-key: <key>``\n"
                             "- ``KeyPrefix`` \xE2\x86\x92 ``Authorization: Key <key>``",
                             {{"Bearer", 0}, {"ApiKeyHeader", 1}, {"AzureApiKey", 2}, {"KeyPrefix", 3}},
                             true};
  return spec;
}

constexpr const char* kConfig = "OpenAiCompatConfig";

// A sequence (not a str) of 2-tuples of str; None gives an empty list.
HeaderList extract_pairs(PyObject* value, const char* name) {
  HeaderList pairs;
  if (value == nullptr || value == Py_None) return pairs;
  const ArgName where{kConfig, name};
  for (const Ref& item : extract_sequence(value, where)) {
    if (!PyTuple_Check(item.get()) || PyTuple_GET_SIZE(item.get()) != 2) throw_wrong_type(where, "tuple[str, str]", item.get());
    pairs.emplace_back(extract_string(PyTuple_GET_ITEM(item.get(), 0), where),
                       extract_string(PyTuple_GET_ITEM(item.get(), 1), where));
  }
  return pairs;
}

Ref config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Param params[] = {{"provider_name", true, true}, {"base_url", true, true},
                                     {"api_key", true, true},       {"default_model", true, true},
                                     {"auth_method", false, true},  {"api_key_header", false, true},
                                     {"extra_headers", false, true}, {"query_params", false, true},
                                     {"supports_model_listing", false, true}};
  static constexpr Signature signature(kConfig, params);
  auto bound = bind_tuple<9>(signature, args, kwargs);
  OpenAiCompatConfig config;
  config.provider_name = extract_string(bound[0], {kConfig, "provider_name"});
  config.base_url = extract_string(bound[1], {kConfig, "base_url"});
  config.api_key = extract_string(bound[2], {kConfig, "api_key"});
  config.default_model = extract_string(bound[3], {kConfig, "default_model"});
  std::int64_t method = 0;
  if (bound[4] != nullptr && bound[4] != Py_None) method = auth_method_type.value_of(bound[4], {kConfig, "auth_method"});
  auto header_name = extract_optional(bound[5], [](PyObject* v) { return extract_string(v, {kConfig, "api_key_header"}); });
  config.extra_headers = extract_pairs(bound[6], "extra_headers");
  config.query_params = extract_pairs(bound[7], "query_params");
  if (bound[8] != nullptr) config.supports_model_listing = extract_bool(bound[8], {kConfig, "supports_model_listing"});
  config.auth_method.kind = static_cast<AuthMethod::Kind>(method);
  if (config.auth_method.kind == AuthMethod::Kind::ApiKeyHeader) {
    if (!header_name) {
      PyErr_SetString(PyExc_ValueError, "AuthMethod.ApiKeyHeader requires api_key_header to be set");
      throw_python_error();
    }
    config.auth_method.header_name = std::move(*header_name);
  }
  return wrap(type, std::make_shared<OpenAiCompatConfig>(std::move(config)));
}

stub::Records config_stubs() {
  using namespace stub;
  const Type pairs = optional(list(tuple({str(), str()})));
  return {constructor({{"provider_name", str()},
                       {"base_url", str()},
                       {"api_key", str()},
                       {"default_model", str()},
                       {"auth_method", optional(own("AuthMethod"))},
                       {"api_key_header", optional(str())},
                       {"extra_headers", pairs},
                       {"query_params", pairs},
                       {"supports_model_listing", boolean()}})};
}

const RecordClass<OpenAiCompatConfig>& config_class() {
  using C = OpenAiCompatConfig;
  static const RecordClass<C> c{
      .name = kConfig,
      .doc = "Configuration for a generic OpenAI-compatible provider.\n\n"
             "Example::\n\n"
             "    config = OpenAiCompatConfig(\n"
             "        provider_name=\"local\",\n"
             "        base_url=\"http://localhost:8000/v1\",\n"
             "        api_key=\"\",\n"
             "        default_model=\"llama-3.1-8b\",\n"
             "    )",
      .fields = {attr<&C::provider_name>("provider_name").read_only(), attr<&C::base_url>("base_url").read_only(),
                 attr<&C::default_model>("default_model").read_only()},
      .new_body = &config_new,
      .signature = "OpenAiCompatConfig(*, provider_name, base_url, api_key, default_model, auth_method=None, "
                   "api_key_header=None, extra_headers=None, query_params=None, supports_model_listing=False)",
      .repr = {repr_of<&C::provider_name>("provider_name"), repr_of<&C::base_url>("base_url"),
               repr_of<&C::default_model>("default_model")},
      .stub = config_stubs(),
  };
  return c;
}

}  // namespace

EnumSlot auth_method_type(&auth_method_spec);
TypeSlot openai_compat_config_type(&record_class_spec<OpenAiCompatConfig, config_class>);

void add_openai_compat_entries(PyObject* module) {
  module_add_enum(module, auth_method_type);
  module_add_class(module, openai_compat_config_type);
}

}  // namespace ploven::py
