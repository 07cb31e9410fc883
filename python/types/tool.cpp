// The Python classes of tool traffic: `ToolDefinition`, `ToolCall`, `ToolOutput` and `LlmPayload`.

#include "platform/codec/text.h"
#include "python/error.h"
#include "python/method_forms.h"
#include "python/types/classes.h"

namespace ploven::py {

namespace {

using llm::LlmPayload;
namespace payload = llm::payload;

// Builds the record description on the first call and returns the same static object from then on,
// so the reference stays valid. The repr lists `name` and `description` and leaves out
// `parameters`, which keeps a printed tool short however large its schema is.
const RecordClass<llm::ToolDefinition>& tool_definition_class() {
  using T = llm::ToolDefinition;
  static const RecordClass<T> c{
      .name = "ToolDefinition",
      .doc = "The canonical Python form of a tool definition offered to a model: a name, a description and\n"
             "a JSON Schema of the parameters. Unlike ``ToolDef`` it binds no handler.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&T::name>("name", "The unique name of the tool."),
                 attr<&T::description>("description", "A human-readable description of what the tool does."),
                 attr<&T::parameters>("parameters", "JSON-schema describing the tool's input parameters, as a Python dict.")},
      .repr = {repr_of<&T::name>("name"), repr_of<&T::description>("description")},
  };
  return c;
}

// The repr identifies a call by `id` and `name`; `arguments` stays out of it, so printing a call
// does not print what the model passed.
const RecordClass<llm::ToolCall>& tool_call_class() {
  using T = llm::ToolCall;
  static const RecordClass<T> c{
      .name = "ToolCall",
      .doc = "A tool invocation requested by the model.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&T::id>("id", "Provider-assigned identifier for this specific invocation."),
                 attr<&T::name>("name", "The name of the tool to invoke."),
                 attr<&T::arguments>("arguments", "The arguments to pass to the tool, as a parsed Python value.")},
      .repr = {repr_of<&T::id>("id"), repr_of<&T::name>("name")},
  };
  return c;
}

// Reports only whether an override is set and never renders either channel. `ToolOutput(5)` prints
// as `ToolOutput(data=...)`, and printing does not convert `data` back to Python.
std::string tool_output_repr(const llm::ToolOutput& output) {
  return output.llm_override ? "ToolOutput(data=..., llm_override=...)" : "ToolOutput(data=...)";
}

// The one record here with positional construction: `ToolOutput(x)` is enough, because
// `llm_override` defaults to `None`. It sets `repr_text` in place of a `repr` field list, since
// the text depends on whether the override is present.
const RecordClass<llm::ToolOutput>& tool_output_class() {
  using T = llm::ToolOutput;
  // `data` converts through Python code, so a wrong `llm_override` is reported first.
  static const RecordClass<T> c{
      .name = "ToolOutput",
      .doc = "The two-channel result of a tool: ``data`` for callers, and an optional ``llm_override`` that\n"
             "says what the model sees on its next turn instead of the default rendering of ``data``.",
      .construct = Construct::Positional,
      .fields = {attr<&T::data>("data", "The structured payload visible to callers."),
                 attr<&T::llm_override>("llm_override", "The optional LLM-visible override payload.").or_default("None")},
      .repr_text = &tool_output_repr,
  };
  return c;
}

// ---- LlmPayload ----

Ref payload_kind(const LlmPayload& value) { return to_python(llm::kLlmPayloadNames[value.value.index()]); }

// The test is on which alternative is held, not on the content: an empty text payload gives an
// empty string, and `None` means the payload is of another kind.
Ref payload_text(const LlmPayload& value) {
  const auto* text = value.get_if<payload::Text>();
  return text ? to_python(std::string_view(text->text)) : none();
}

// Two alternatives share this property, so a value alone does not say which one is held; `kind`
// does. Text and parts payloads fall through to `None`.
Ref payload_value(const LlmPayload& value) {
  if (const auto* json = value.get_if<payload::Json>()) return json_to_py(json->value, Trust::Untrusted);
  if (const auto* raw = value.get_if<payload::ProviderRaw>()) return json_to_py(raw->value, Trust::Untrusted);
  return none();
}

// A parts payload with no parts still takes the list branch, because the pointer tells the kind
// and the count is not looked at.
Ref payload_parts(const LlmPayload& value) {
  const auto* parts = value.get_if<payload::Parts>();
  return parts ? content_parts_to_pylist(parts->parts) : none();
}

// The name is produced from the stored provider id, not from the string the caller gave to
// `provider_raw`.
Ref payload_provider(const LlmPayload& value) {
  const auto* raw = value.get_if<payload::ProviderRaw>();
  return raw ? to_python(llm::wire_name(raw->provider)) : none();
}

// Tests three alternatives in turn and treats whatever remains as `ProviderRaw`, dereferencing
// without a check. A new alternative in the variant therefore needs its own branch above the last
// return.
std::string payload_repr(const LlmPayload& value) {
  if (const auto* text = value.get_if<payload::Text>()) {
    // The text is cut to 40 characters before it is quoted, so the limit counts characters of the
    // payload and the cut cannot split an escape or drop the closing quote.
    return "LlmPayload.text(" + codec::debug_quoted(codec::first_characters(text->text, 40)) + ")";
  }
  if (value.get_if<payload::Json>()) return "LlmPayload.json(...)";
  // Shows the count only: three parts print as `LlmPayload.parts(<3 parts>)`.
  if (const auto* parts = value.get_if<payload::Parts>()) {
    return "LlmPayload.parts(<" + std::to_string(parts->parts.size()) + " parts>)";
  }
  return "LlmPayload.provider_raw(provider='" + std::string(llm::wire_name(value.get_if<payload::ProviderRaw>()->provider)) +
         "', ...)";
}

// Static method, so the first argument carries no instance and is ignored. The pair given to
// `extract_string` names the function and the argument being read.
Ref payload_from_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"text"}};
  static constexpr Signature signature("text", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  return PyConv<LlmPayload>::to_py({payload::Text{extract_string(bound[0], {"text", "text"})}});
}

// The Python value is converted here, so the payload holds JSON rather than the caller's object,
// and a value that cannot be converted fails at creation instead of when the payload is used.
// Reading `value` later converts back.
Ref payload_from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"value"}};
  static constexpr Signature signature("json", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  return PyConv<LlmPayload>::to_py({payload::Json{py_to_json(bound[0])}});
}

// The whole argument becomes a vector of `ContentPart` before the payload is made, so a bad
// element means no payload at all rather than a shorter one.
Ref payload_from_parts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"parts"}};
  static constexpr Signature signature("parts", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  return PyConv<LlmPayload>::to_py(
      {payload::Parts{PyConv<std::vector<llm::ContentPart>>::from_py(bound[0], {"parts", "parts"})}});
}

// Both parameters are required and keyword-only, which the two flags on each `Param` state and the
// `*` in the docstring repeats. The provider is resolved before `value` is converted, so an
// unknown provider is reported even when the value is bad too.
Ref payload_from_provider_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"provider", true, true}, {"value", true, true}};
  static constexpr Signature signature("provider_raw", params);
  auto bound = bind<2>(signature, args, nargs, kwnames);
  const std::string name = extract_string(bound[0], {"provider_raw", "provider"});
  const auto provider = llm::provider_id_from_name(name);
  if (!provider) {
    // The accepted names in this message are written out by hand. They have to be kept in step
    // with what `provider_id_from_name` recognises, or the hint misleads the caller.
    throw BindingError(BindingError::Kind::InvalidArgument,
                       "unknown provider: " + codec::quoted_value(name) +
                           " (expected one of: openai, openai_compat, azure, anthropic, gemini, responses, fal)");
  }
  return PyConv<LlmPayload>::to_py({payload::ProviderRaw{*provider, py_to_json(bound[1])}});
}

// The fields are `computed`: each calls its `payload_` function when read, and gives `None` if the
// payload is of another kind. `kind` uses the variant index to look up `kLlmPayloadNames`, so that
// table must keep the order of the alternatives. The `stub` entries repeat the static methods by
// hand; a changed signature has to be changed in the `Signature`, the docstring and the stub.
const RecordClass<LlmPayload>& llm_payload_class() {
  static const RecordClass<LlmPayload> c{
      .name = "LlmPayload",
      .doc = "Provider-aware override for what the LLM sees as a tool result.",
      .fields = {computed<LlmPayload>("kind", &payload_kind, stub::str(),
                                      "Variant name: ``\"text\"``, ``\"json\"``, ``\"parts\"`` or ``\"provider_raw\"``."),
                 computed<LlmPayload>("text_value", &payload_text, stub::optional(stub::str()), "The text of a ``text`` payload, else ``None``."),
                 computed<LlmPayload>("value", &payload_value, stub::any(),
                                      "The value of a ``json`` or ``provider_raw`` payload, else ``None``."),
                 computed<LlmPayload>("parts_value", &payload_parts, stub::optional(stub::list(stub::own("ContentPart"))),
                                      "The parts of a ``parts`` payload, else ``None``."),
                 computed<LlmPayload>("provider", &payload_provider, stub::optional(stub::str()),
                                      "The provider of a ``provider_raw`` payload, else ``None``.")},
      .repr_text = &payload_repr,
      .methods = {static_method<payload_from_text>("text", "text(text)\n--\n\nCreate a plain-text payload."),
                  static_method<payload_from_json>(
                      "json", "json(value)\n--\n\nCreate a structured-JSON payload from any JSON-serializable Python value."),
                  static_method<payload_from_parts>(
                      "parts", "parts(parts)\n--\n\nCreate a multi-part payload (text + image + file + audio + video)."),
                  static_method<payload_from_provider_raw>(
                      "provider_raw", "provider_raw(*, provider, value)\n--\n\nCreate a provider-specific payload.")},
      .stub = {stub::method("text", {{"text", stub::str()}}, stub::own("LlmPayload")),
               stub::method("json", {{"value", stub::object()}}, stub::own("LlmPayload")),
               stub::method("parts", {{"parts", stub::sequence(stub::own("ContentPart"))}}, stub::own("LlmPayload")),
               stub::method("provider_raw", {{"provider", stub::str()}, {"value", stub::object()}}, stub::own("LlmPayload"))},
  };
  return c;
}

}  // namespace

// Each slot stores the address of a function specialised on the class function above. Taking the
// address runs nothing, so the descriptions are not built during static initialisation but when a
// slot first asks for its spec.
TypeSlot tool_definition_type(&record_class_spec<llm::ToolDefinition, tool_definition_class>);
TypeSlot tool_call_type(&record_class_spec<llm::ToolCall, tool_call_class>);
TypeSlot tool_output_type(&record_class_spec<llm::ToolOutput, tool_output_class>);
TypeSlot llm_payload_type(&record_class_spec<LlmPayload, llm_payload_class>);

}  // namespace ploven::py
