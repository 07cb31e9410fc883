// The Python classes of the details a model call reports besides its text: `TokenUsage`,
// `RequestTiming`, `ReasoningTrace`, `Citation` and `FinishReason`.

#include "platform/codec/text.h"
#include "python/method_forms.h"
#include "python/registry.h"
#include "python/types/classes.h"
#include "python/types/token_usage.h"

namespace ploven::py {

namespace {

using llm::TokenUsage;

// ---- TokenUsage ----

Ref usage_zero(PyObject*) { return PyConv<TokenUsage>::to_py(TokenUsage{}); }

// Takes `other` by position or keyword, converts it to a C++ usage and wraps the sum in a new
// object, leaving `self` as it was.
Ref usage_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"other"}};
  static constexpr Signature signature("add", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  const TokenUsage other = PyConv<TokenUsage>::from_py(bound[0], {"add", "other"});
  return PyConv<TokenUsage>::to_py(value_of<TokenUsage>(self) + other);
}

// The description is built once, on the first call, and lives until the process ends, so the
// returned reference stays valid. The other class functions below work the same way.
const RecordClass<TokenUsage>& token_usage_class() {
  using U = TokenUsage;
  // All seven counters default to 0, written as Python source text. `total_tokens` is a field of
  // its own: nothing here derives it from the other two. The repr shows four counters under
  // shortened labels and leaves out the cached and audio ones. Each method appears in both
  // `.methods` and `.stub`, so a rename has to be made in both. The docstring part before `--` is
  // what CPython reads as `__text_signature__`.
  static const RecordClass<U> c{
      .name = "TokenUsage",
      .doc = "Token usage statistics for a completion request (or the running total of a workflow run).",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&U::prompt_tokens>("prompt_tokens", "Number of tokens in the prompt / input.").or_default("0"),
                 attr<&U::completion_tokens>("completion_tokens", "Number of tokens in the completion / output.")
                     .or_default("0"),
                 attr<&U::total_tokens>("total_tokens", "Total tokens consumed (prompt + completion).").or_default("0"),
                 attr<&U::reasoning_tokens>("reasoning_tokens",
                                            "Tokens spent on hidden reasoning (o-series, R1, Anthropic thinking).")
                     .or_default("0"),
                 attr<&U::cached_input_tokens>("cached_input_tokens",
                                               "Tokens served from a prompt cache, if the provider reports them.")
                     .or_default("0"),
                 attr<&U::audio_input_tokens>("audio_input_tokens", "Tokens consumed by audio input.").or_default("0"),
                 attr<&U::audio_output_tokens>("audio_output_tokens", "Tokens consumed by audio output.")
                     .or_default("0")},
      .repr = {repr_of<&U::prompt_tokens>("prompt"), repr_of<&U::completion_tokens>("completion"),
               repr_of<&U::total_tokens>("total"), repr_of<&U::reasoning_tokens>("reasoning")},
      .methods = {static_noargs_method<usage_zero>(
                      "zero",
                      "zero()\n--\n\nA usage with every counter 0: the same as ``TokenUsage()``, kept as an explicit\n"
                      "factory for running tallies."),
                  method<usage_add>("add",
                                    "add($self, other)\n--\n\nThe field-wise sum of two usages, each counter saturating at\n"
                                    "2**32 - 1. Returns a new instance: the class is a frozen value.")},
      .stub = {stub::method("zero", {}, stub::own("TokenUsage")),
               stub::method("add", {{"other", stub::own("TokenUsage")}}, stub::own("TokenUsage"))},
  };
  return c;
}

// ---- RequestTiming ----

const RecordClass<llm::RequestTiming>& request_timing_class() {
  using T = llm::RequestTiming;
  // Every field is marked read_only and none has a default; unlike TokenUsage, no `.construct` is
  // set, so the default of RecordClass applies.
  static const RecordClass<T> c{
      .name = "RequestTiming",
      .doc = "Breakdown of request timing (queue, execution, total) in milliseconds.",
      .fields = {attr<&T::queue_ms>("queue_ms", "Time spent in the provider queue, in milliseconds.").read_only(),
                 attr<&T::execution_ms>("execution_ms", "Time spent executing the request, in milliseconds.").read_only(),
                 attr<&T::total_ms>("total_ms", "Total wall-clock time for the request, in milliseconds.").read_only()},
      .repr = {repr_of<&T::queue_ms>("queue_ms"), repr_of<&T::execution_ms>("execution_ms"),
               repr_of<&T::total_ms>("total_ms")},
  };
  return c;
}

// ---- ReasoningTrace ----

// The first 40 characters of a text, quoted.
void append_text_head(std::string& out, const llm::ReasoningTrace& trace) {
  // Cut before quoting, so the limit counts the text's own characters and not any escapes, and the
  // closing quote is not cut off.
  codec::append_debug_quoted(out, codec::first_characters(trace.text, 40));
}

const RecordClass<llm::ReasoningTrace>& reasoning_trace_class() {
  using T = llm::ReasoningTrace;
  // `text` is the one field without a default. Its repr entry is a function in place of `repr_of`,
  // which keeps a long trace from filling the repr; `signature` does not appear in the repr at
  // all.
  static const RecordClass<T> c{
      .name = "ReasoningTrace",
      .doc = "Chain-of-thought / extended-thinking trace from models that expose one (Anthropic extended\n"
             "thinking, DeepSeek R1, OpenAI o-series, xAI Grok, Gemini thoughts).",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&T::text>("text", "Plain-text rendering of the reasoning content."),
                 attr<&T::signature>("signature", "Provider-specific signature/redaction handle (Anthropic), if any.")
                     .or_default("None"),
                 attr<&T::redacted>("redacted", "Whether the trace was redacted by the provider.").or_default("False"),
                 attr<&T::effort>("effort",
                                  "Reasoning effort level, if the provider exposes one (\"low\", \"medium\", \"high\", "
                                  "\"max\").")
                     .or_default("None")},
      .repr = {{"text", &append_text_head}, repr_of<&T::redacted>("redacted"), repr_of<&T::effort>("effort")},
  };
  return c;
}

// ---- Citation ----

const RecordClass<llm::Citation>& citation_class() {
  using T = llm::Citation;
  // Only `url` lacks a default. `start` and `end` count bytes, not Python str positions: after a
  // leading "é", two bytes in UTF-8, the next character is at byte 2 but at str index 1. Slice the
  // encoded text with them. The repr shows just the URL and title.
  static const RecordClass<T> c{
      .name = "Citation",
      .doc = "A web/document citation backing a model statement (Perplexity, Gemini grounding, Anthropic\n"
             "web search).",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&T::url>("url", "The cited URL."),
                 attr<&T::title>("title", "Optional title of the cited document.").or_default("None"),
                 attr<&T::snippet>("snippet", "Optional excerpt from the cited document.").or_default("None"),
                 attr<&T::start>("start", "Byte offset in the response text where this citation begins.").or_default("None"),
                 attr<&T::end>("end", "Byte offset in the response text where this citation ends.").or_default("None"),
                 attr<&T::document_id>("document_id", "Optional document identifier for retrieval-augmented citations.")
                     .or_default("None"),
                 attr<&T::metadata>("metadata", "Provider-specific extra fields, preserved as a dict.").or_default("None")},
      .repr = {repr_of<&T::url>("url"), repr_of<&T::title>("title")},
  };
  return c;
}

// ---- FinishReason ----

Ref reason_kind(const llm::FinishReason& reason) { return to_python(reason.kind_name()); }
// Repeats the kind except for "other", where it holds the provider's lower-cased text; `kind`
// alone does not tell two unknown reasons apart.
Ref reason_value(const llm::FinishReason& reason) { return to_python(reason.value()); }

// For an unknown provider string "Foo" the text shows kind "other" and value "foo", both put
// through the same debug quoting.
std::string reason_repr(const llm::FinishReason& reason) {
  std::string out = "FinishReason(kind=";
  codec::append_debug_quoted(out, reason.kind_name());
  out += ", value=";
  codec::append_debug_quoted(out, reason.value());
  return out + ")";
}

// A static method, so the first argument is unused. The view of `s` is used up within the one
// expression, while the caller still holds the argument.
Ref reason_from_provider_string(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"s"}};
  static constexpr Signature signature("from_provider_string", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  return PyConv<llm::FinishReason>::to_py(
      llm::FinishReason::from_provider_string(extract_string_view(bound[0], {"from_provider_string", "s"})));
}

const RecordClass<llm::FinishReason>& finish_reason_class() {
  using F = llm::FinishReason;
  // Has computed attributes only, and brings its own `repr_text` where the other four classes list
  // `.repr` entries. It is also the one class of the five that sets `value_equality`: reasons
  // compare by content, so "Foo" and "FOO", both lower-cased to "foo", come out equal.
  static const RecordClass<F> c{
      .name = "FinishReason",
      .doc = "Normalized finish reason across providers.\n\n"
             "Unknown provider strings fall through to kind ``\"other\"``, carrying the lower-cased text.",
      .fields = {computed<F>("kind", &reason_kind, stub::str(), "The normalized kind."),
                 computed<F>("value", &reason_value, stub::str(), "The kind, or for ``\"other\"`` the provider's lower-cased text.")},
      .repr_text = &reason_repr,
      .value_equality = true,
      .methods = {static_method<reason_from_provider_string>(
          "from_provider_string", "from_provider_string(s)\n--\n\nNormalize a provider's finish-reason string.")},
      .stub = {stub::method("from_provider_string", {{"s", stub::str()}}, stub::own("FinishReason"))},
  };
  return c;
}

}  // namespace

// Outside the unnamed namespace, so other sources can refer to these slots while the descriptions
// stay private here. Each pairs a record type with the function that describes it; the two
// template arguments have to agree.
TypeSlot token_usage_type(&record_class_spec<TokenUsage, token_usage_class>);
TypeSlot request_timing_type(&record_class_spec<llm::RequestTiming, request_timing_class>);
TypeSlot reasoning_trace_type(&record_class_spec<llm::ReasoningTrace, reasoning_trace_class>);
TypeSlot citation_type(&record_class_spec<llm::Citation, citation_class>);
TypeSlot finish_reason_type(&record_class_spec<llm::FinishReason, finish_reason_class>);

Ref wrap_token_usage(const engine::TokenUsage& usage) { return PyConv<TokenUsage>::to_py(usage); }

engine::TokenUsage extract_token_usage(PyObject* object, ArgName where) { return PyConv<TokenUsage>::from_py(object, where); }

// Writes every counter that `for_each_counter` visits, in its order, so unlike the Python repr it
// is not limited to a chosen four.
std::string token_usage_debug(const engine::TokenUsage& usage) {
  std::string out = "TokenUsage { ";
  bool first = true;
  engine::for_each_counter(usage, [&](const char* name, std::uint32_t count) {
    // The separator goes before every counter but the first, so none trails: two counters a and b
    // would give `TokenUsage { a: 1, b: 2 }`.
    if (!first) out += ", ";
    first = false;
    out += name;
    out += ": ";
    out += std::to_string(count);
  });
  return out + " }";
}

}  // namespace ploven::py
