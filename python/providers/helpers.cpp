// `ModelInfo`, the provider helper functions (`extract_inline_artifacts`, `env_var_for_provider`,
// `resolve_api_key`, `get_context_window`, `format_provider_http_tail`) and `PROVIDER_ENV_VARS`. Each
// function converts its arguments, calls the engine once and converts the result.

#include "llm/keys/keys.h"
#include "llm/tokens/models.h"
#include "llm/types/artifact.h"
#include "platform/error/error.h"
#include "python/providers/descriptions.h"
#include "python/registry.h"
#include "python/types/classes.h"

namespace ploven::py {

namespace {

using llm::ModelCapabilities;
using llm::ModelInfo;

// ---- ModelInfo ----

constexpr std::pair<const char*, bool ModelCapabilities::*> kCapabilityFlags[] = {
    {"chat", &ModelCapabilities::chat},
    {"streaming", &ModelCapabilities::streaming},
    {"tool_use", &ModelCapabilities::tool_use},
    {"structured_output", &ModelCapabilities::structured_output},
    {"vision", &ModelCapabilities::vision},
    {"image_generation", &ModelCapabilities::image_generation},
    {"embeddings", &ModelCapabilities::embeddings},
    {"video_generation", &ModelCapabilities::video_generation},
    {"text_to_speech", &ModelCapabilities::text_to_speech},
    {"speech_to_text", &ModelCapabilities::speech_to_text},
    {"audio_generation", &ModelCapabilities::audio_generation},
    {"three_d_generation", &ModelCapabilities::three_d_generation},
};

// None leaves every flag false; otherwise a dict (or a subclass) whose twelve flag keys, when present,
// hold a bool. Other keys are ignored.
void set_capabilities(ModelInfo& info, PyObject* value, ArgName where) {
  // Flags are reset before the None check, so None and a dict that leaves keys out both end with
  // the unnamed flags false, whatever `info` held on entry.
  info.capabilities = {};
  if (value == Py_None) return;
  if (!PyDict_Check(value)) throw_wrong_type(where, "dict", value);
  for (const auto& [name, flag] : kCapabilityFlags) {
    // A missing key gives null here and the flag stays false. Since `item` is borrowed from the
    // dict, it must not be released.
    PyObject* item = PyDict_GetItemString(value, name);  // borrowed; no lookup of a str key can fail
    if (item == nullptr) continue;
    // The test is for a real bool, not for truthiness: `{"chat": 1}` raises `'int' object is not
    // an instance of 'bool'`, and `{"chat": None}` is rejected as well. Table order decides which
    // of several bad values gets reported.
    if (!PyBool_Check(item)) {
      raise(PyExc_TypeError, std::string("'") + Py_TYPE(item)->tp_name + "' object is not an instance of 'bool'");
      throw_python_error();
    }
    // Comparing the pointer is enough, as Python has a single True object and the check above has
    // ruled out anything but True and False.
    info.capabilities.*flag = item == Py_True;
  }
}

const RecordClass<ModelInfo>& model_info_class() {
  using M = ModelInfo;
  // Built once, on the first call, and handed out by reference afterwards. `id` and `provider`
  // have no default, so the constructor demands them; the other fields fall back to None.
  // `capabilities` is constructor-only and goes through `set_capabilities`, because one dict has
  // to be spread over twelve separate bool members. The repr shows three fields and leaves out
  // name, pricing and capabilities.
  static const RecordClass<M> c{
      .name = "ModelInfo",
      .value_name = "value",
      .doc = "Information about a model offered by a provider.\n\n"
             "Mirrors the engine's ``ModelInfo`` record. Used by\n"
             "[`register_from_model_info`] to register pricing without going\n"
             "through the lower-level ``register_pricing`` entry point.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&M::id>("id"), attr<&M::provider>("provider"), attr<&M::name>("name").or_default("None"),
                 attr<&M::context_length>("context_length").or_default("None"),
                 attr<&M::pricing>("pricing").or_default("None"),
                 attr<&M::capabilities>("capabilities")
                     .constructor_only()
                     .or_default("None")
                     .constructed_by(&set_capabilities,
                                     stub::optional(stub::dict(stub::str(), stub::boolean())))},
      .repr = {repr_of<&M::id>("id"), repr_of<&M::provider>("provider"),
               repr_of<&M::context_length>("context_length")},
  };
  return c;
}

// ---- functions ----

Ref env_var_for_provider_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"provider"}};
  static constexpr Signature signature("env_var_for_provider", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  // The argument is read as a view without a copy, which is enough because the caller's argument
  // array keeps the str alive for the length of this call. An empty optional from the engine
  // becomes None, so an unknown provider is no error.
  const std::optional<std::string_view> variable =
      llm::env_var_for_provider(extract_string_view(bound[0], {nullptr, "provider"}));
  return variable ? to_python(*variable) : none();
}

Ref resolve_api_key_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The two flags after a name are "required" and "keyword-only": `provider` may be given by
  // position, `explicit` is optional and must be named. This has to agree with the `*,
  // explicit=None` in the text signature below.
  static constexpr Param params[] = {{"provider"}, {"explicit", false, true}};
  static constexpr Signature signature("resolve_api_key", params);
  auto bound = bind<2>(signature, args, nargs, kwnames);
  const std::string provider = extract_string(bound[0], {nullptr, "provider"});
  // An empty string is kept as a present value and passed on, so the choice between an empty
  // explicit key and the other sources is left to the engine and not made here.
  const std::optional<std::string> explicit_key =
      extract_optional(bound[1], [](PyObject* v) { return extract_string(v, {nullptr, "explicit"}); });
  // The view points into the temporary string returned by the engine. That string lives until the
  // end of the full expression, so `to_python` finishes reading before it is destroyed.
  return to_python(std::string_view(llm::resolve_api_key(provider, explicit_key)));
}

Ref get_context_window_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"model"}};
  static constexpr Signature signature("get_context_window", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  return to_python(llm::tokens::context_window(extract_string_view(bound[0], {nullptr, "model"})));
}

Ref format_provider_http_tail_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // `raw_body` is the sole positional parameter. `detail` and `request_id` are both optional
  // strings, and making them keyword-only keeps a caller from swapping them by accident.
  static constexpr Param params[] = {{"raw_body"}, {"detail", false, true}, {"request_id", false, true}};
  static constexpr Signature signature("format_provider_http_tail", params);
  auto bound = bind<3>(signature, args, nargs, kwnames);
  const std::string_view raw_body = extract_string_view(bound[0], {nullptr, "raw_body"});
  const auto detail = extract_optional(bound[1], [](PyObject* v) { return extract_string(v, {nullptr, "detail"}); });
  const auto request_id =
      extract_optional(bound[2], [](PyObject* v) { return extract_string(v, {nullptr, "request_id"}); });
  // With detail "bad key" and request id "r1" the result reads `bad key (request-id=r1)`; with
  // neither, it is just the shortened body.
  return to_python(std::string_view(ServiceError::body_tail(raw_body, detail, request_id)));
}

Ref extract_inline_artifacts_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"content"}};
  static constexpr Signature signature("extract_inline_artifacts", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  // The conversion for the whole vector is used, so Python receives a list with one `Artifact` per
  // element, in the engine's order.
  return PyConv<std::vector<llm::Artifact>>::to_py(
      llm::extract_inline_artifacts(extract_string_view(bound[0], {nullptr, "content"})));
}

// CPython keeps a pointer to the PyMethodDef for as long as the function object lives, so these
// definitions are namespace-scope variables and not temporaries. The part of each text before `--`
// is what CPython exposes as the signature; it must start with the function's name and match the
// `Param` table.
PyMethodDef extract_inline_artifacts_def = method<extract_inline_artifacts_function>(
    "extract_inline_artifacts",
    "extract_inline_artifacts(content)\n--\n\n"
    "Extract inline artifacts (fenced code blocks, then bare SVG outside them) from model output.");
PyMethodDef env_var_for_provider_def = method<env_var_for_provider_function>(
    "env_var_for_provider",
    "env_var_for_provider(provider)\n--\n\n"
    "The environment variable holding the API key of ``provider`` (matched exactly), or ``None``.");
PyMethodDef resolve_api_key_def = method<resolve_api_key_function>(
    "resolve_api_key",
    "resolve_api_key(provider, *, explicit=None)\n--\n\n"
    "Resolve the API key of ``provider``: ``explicit`` when non-empty, then the key resolvers in order,\n"
    "then the provider's environment variable. Raises ``AuthError`` when none gives a key.");
PyMethodDef get_context_window_def = method<get_context_window_function>(
    "get_context_window",
    "get_context_window(model)\n--\n\n"
    "The context-window size in tokens of a model name.");
PyMethodDef format_provider_http_tail_def = method<format_provider_http_tail_function>(
    "format_provider_http_tail",
    "format_provider_http_tail(raw_body, *, detail=None, request_id=None)\n--\n\n"
    "The text after the colon of a provider HTTP error: ``detail`` when given, else the first 200\n"
    "characters of ``raw_body``; then `` (request-id=...)`` when ``request_id`` is given.");

Ref register_from_model_info_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"info"}};
  static constexpr Signature signature("register_from_model_info", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  // The record is converted into a C++ copy, so nothing below reads the Python object again.
  const ModelInfo info = PyConv<ModelInfo>::from_py(bound[0], {nullptr, "info"});
  if (!info.pricing) return none();
  const llm::pricing::ModelPricing& p = *info.pricing;
  // Presence is tested, not the amount, so an explicit price of 0.0 still registers. With just an
  // input price of 3.0, the entry gets 3.0 for input and 0.0 for output, while the image and
  // second prices stay unset. The caller gets None whether or not anything was registered.
  if (!p.input_per_million && !p.output_per_million && !p.per_image && !p.per_second) return none();
  // Unlike register_pricing, a description with only a per-image or per-second price still registers.
  llm::pricing::register_price(info.id, {p.input_per_million.value_or(0.0), p.output_per_million.value_or(0.0),
                                         p.per_image, p.per_second});
  return none();
}

PyMethodDef register_from_model_info_def = method<register_from_model_info_function>(
    "register_from_model_info",
    "register_from_model_info(info)\n--\n\n"
    "Register the prices a ``ModelInfo`` carries under its id; an unset token price counts as 0.0.\n"
    "Nothing happens when it carries no price.");

// Turns the engine's table into a new list of `(provider, variable)` string pairs, in table order.
Ref provider_env_vars() {
  Ref list = checked(PyList_New(0));
  for (const llm::ProviderEnvVar& row : llm::kProviderEnvVars) {
    // PyTuple_Pack takes its own references to the two strings, so the temporary Refs can drop
    // theirs at the end of the statement. The tuple itself is a new reference, which `Ref::steal`
    // adopts.
    Ref pair = Ref::steal(PyTuple_Pack(2, to_python(row.provider).get(), to_python(row.variable).get()));
    // PyList_Append also adds a reference of its own, so `pair` releases its share at the end of
    // each round. Starting from an empty list and appending means no unfilled slot exists if a
    // step fails halfway.
    if (!pair || PyList_Append(list.get(), pair.get()) < 0) throw_python_error();
  }
  return list;
}

}  // namespace

// The slot gets the address of the spec function, not a finished spec.
TypeSlot model_info_type(&record_class_spec<ModelInfo, model_info_class>);

void add_provider_helper_entries(PyObject* module) {
  using namespace stub;
  // Each function is registered together with its stub signature. That signature is written by
  // hand next to the `Param` table, so a changed parameter or return type has to be changed in
  // both places.
  module_add_class(module, model_info_type);
  module_add_function(module, extract_inline_artifacts_def, {function({{"content", str()}}, list(own("Artifact")))});
  module_add_function(module, env_var_for_provider_def, {function({{"provider", str()}}, optional(str()))});
  module_add_function(module, resolve_api_key_def,
                      {function({{"provider", str()}, {"explicit", optional(str())}}, str())});
  module_add_function(module, get_context_window_def, {function({{"model", str()}}, integer())});
  module_add_function(module, format_provider_http_tail_def,
                      {function({{"raw_body", str()}, {"detail", optional(str())}, {"request_id", optional(str())}},
                                str())});
  module_add_function(module, register_from_model_info_def, {function({{"info", own("ModelInfo")}}, none_type())});
  // The list is made when the entries are added, not on each access. Python code can modify it,
  // but that leaves the engine's `kProviderEnvVars` untouched.
  module_add_constant(module, "PROVIDER_ENV_VARS", provider_env_vars(), list(tuple({str(), str()})));
}

}  // namespace ploven::py
