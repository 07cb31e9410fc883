// The Python `ModelResponse`: the result of one chat completion, read through attributes (objects of
// the response classes) or dict-style (plain values, for programs written against a dict result).

#include "llm/types/response_codec.h"
#include "platform/codec/record_write.h"
#include "python/method_forms.h"
#include "python/types/classes.h"
#include "python/types/record_reader.h"

namespace ploven::py {

namespace {

using llm::ModelResponse;

// These names are what `keys()` returns, in this order, and `item` has one branch for each. A new
// key needs both an entry here and a branch there: with only the entry, `keys()` would offer a
// name that raises KeyError when subscripted.
constexpr std::string_view kKeys[] = {"content", "model",    "finish_reason", "tool_calls", "usage",
                                      "cost",    "timing",   "images",        "audio",      "videos",
                                      "metadata", "reasoning", "citations",   "artifacts"};

// A record or list in its JSON form, as Python values (keys in ascending order).
template <class T>
Ref json_form(const T& value) {
  // The value goes through its JSON encoding first, which is why `response["tool_calls"]` gives
  // plain Python data while the `tool_calls` attribute gives objects of the response classes.
  return json_to_py(codec::to_json_value(value), Trust::Untrusted);
}

// Builds the dict from three named counts and not from the whole record, so a further field of
// `TokenUsage` does not show up under `usage` until it is added here.
Ref usage_dict(const std::optional<llm::TokenUsage>& usage) {
  if (!usage) return none();
  return json_to_py(codec::Json(codec::JsonObject{{"completion_tokens", usage->completion_tokens},
                                                  {"prompt_tokens", usage->prompt_tokens},
                                                  {"total_tokens", usage->total_tokens}}),
                    Trust::Untrusted);
}

// Two kinds of empty result must stay apart. A known key whose value is absent gives Python's
// None, as `usage` does when no usage was reported; an unknown key gives a null `Ref`, which
// `subscript` turns into KeyError.
Ref item(const ModelResponse& r, std::string_view key) {
  if (key == "content") return PyConv<std::optional<std::string>>::to_py(r.content);
  if (key == "model") return to_python(std::string_view(r.model));
  if (key == "finish_reason") return PyConv<std::optional<std::string>>::to_py(r.finish_reason);
  if (key == "tool_calls") return json_form(r.tool_calls);
  if (key == "usage") return usage_dict(r.usage);
  if (key == "cost") return PyConv<std::optional<double>>::to_py(r.cost);
  // Timing goes through `PyConv` like the scalar fields, not through `json_form` like the other
  // records.
  if (key == "timing") return PyConv<std::optional<llm::RequestTiming>>::to_py(r.timing);
  if (key == "images") return json_form(r.images);
  if (key == "audio") return json_form(r.audio);
  if (key == "videos") return json_form(r.videos);
  if (key == "metadata") return json_to_py(r.metadata, Trust::Untrusted);
  if (key == "reasoning") return r.reasoning ? json_form(*r.reasoning) : none();
  if (key == "citations") return json_form(r.citations);
  if (key == "artifacts") return json_form(r.artifacts);
  // No Python error is set at this point; the caller has to set one before the null result reaches
  // the interpreter.
  return nullptr;
}

// Serves both `response["model"]` and the sequence slot. The KeyError carries the key object the
// caller passed, as a dict's would, and `throw_python_error` then unwinds to the `guarded` call in
// the slot entry.
Ref subscript(PyObject* self, PyObject* key) {
  const std::string_view name = extract_string_view(key, {"ModelResponse.__getitem__", "key"});
  Ref value = item(value_of<ModelResponse>(self), name);
  if (!value) {
    PyErr_SetObject(PyExc_KeyError, key);
    throw_python_error();
  }
  return value;
}

// CPython calls this through a C function pointer, so no C++ exception may leave it: `guarded`
// supplies the null result that signals an error. `release` hands the new reference to the
// interpreter.
PyObject* subscript_entry(PyObject* self, PyObject* key) {
  return guarded([&] { return subscript(self, key).release(); }, static_cast<PyObject*>(nullptr));
}

// The sequence item slot a subscript brings along: iteration and `in` try the index as a key.
PyObject* item_entry(PyObject* self, Py_ssize_t index) {
  return guarded(
      [&] {
        // The `Ref` must stay alive during the lookup because `subscript` only borrows the key.
        // Index 0 becomes the integer key 0, not the first entry of `kKeys`, so fields cannot be
        // reached by position.
        Ref key = to_python(static_cast<std::int64_t>(index));
        return subscript(self, key.get()).release();
      },
      static_cast<PyObject*>(nullptr));
}

// Each call builds a new list, so a caller may change the result without affecting later calls.
Ref keys(PyObject*) {
  Ref list = checked(PyList_New(0));
  for (const std::string_view key : kKeys) {
    // `PyList_Append` takes its own reference, so the temporary string can be dropped at the end
    // of the statement. A negative result means that a Python error is already set.
    if (PyList_Append(list.get(), to_python(key).get()) < 0) throw_python_error();
  }
  return list;
}

// The mapping is computed from the raw string on each call and stored nowhere. The `finish_reason`
// attribute keeps the provider's own wording.
Ref finish_reason_normalized(PyObject* self) {
  const auto& raw = value_of<ModelResponse>(self).finish_reason;
  return raw ? PyConv<llm::FinishReason>::to_py(llm::FinishReason::from_provider_string(*raw)) : none();
}

// Absent content prints as `content=''`, the same as an empty string, so check the attribute
// itself to tell the two apart.
std::string response_repr(const ModelResponse& r) {
  return "ModelResponse(model='" + r.model + "', content='" + r.content.value_or(std::string()) + "')";
}

// The attributes are read-only views of the stored result. One name differs between the two access
// styles: the `metadata` member is the attribute `metadata_extra` but the key `metadata`.
const RecordClass<ModelResponse>& model_response_class() {
  using R = ModelResponse;
  // `__getitem__` is described by hand in the stub list because the subscript slot is not part of
  // this record; `model_response_spec` adds it afterwards. The two places have to be kept in step.
  static const RecordClass<R> c{
      .name = "ModelResponse",
      .doc = "The result of a chat completion.\n\n"
             "Both attribute access and dict-style access are supported, for backwards compatibility::\n\n"
             "    response.content\n"
             "    response[\"content\"]",
      .fields = {attr<&R::content>("content").read_only(), attr<&R::model>("model").read_only(),
                 attr<&R::finish_reason>("finish_reason").read_only(), attr<&R::tool_calls>("tool_calls").read_only(),
                 attr<&R::usage>("usage").read_only(), attr<&R::cost>("cost").read_only(),
                 attr<&R::timing>("timing").read_only(), attr<&R::images>("images").read_only(),
                 attr<&R::audio>("audio").read_only(), attr<&R::videos>("videos").read_only(),
                 attr<&R::metadata>("metadata_extra").read_only(),
                 attr<&R::reasoning>("reasoning",
                                     "The reasoning trace from models that expose one (Anthropic extended thinking,\n"
                                     "DeepSeek R1, OpenAI o-series, xAI Grok, Gemini thoughts).")
                     .read_only(),
                 attr<&R::citations>("citations",
                                     "Web or document citations backing the response (Perplexity, Gemini grounding,\n"
                                     "Anthropic web search).")
                     .read_only(),
                 attr<&R::artifacts>("artifacts",
                                     "Typed inline artifacts extracted from the response: SVG, code blocks, markdown,\n"
                                     "mermaid, html, latex, json, custom.")
                     .read_only()},
      .repr_text = &response_repr,
      .methods = {noargs_method<keys>("keys", "keys($self)\n--\n\n"),
                  noargs_method<finish_reason_normalized>(
                      "finish_reason_normalized",
                      "finish_reason_normalized($self)\n--\n\nMap the raw provider finish-reason string into a "
                      "normalized\n``FinishReason``, lazily (None when the response has none).")},
      .stub = {stub::method("__getitem__", {{"key", stub::str()}}, stub::any()),
               stub::method("keys", {}, stub::list(stub::str())),
               stub::method("finish_reason_normalized", {}, stub::optional(stub::own("FinishReason")))},
  };
  return c;
}

// Extends the generic record spec with the two lookup slots. The lambda finishes the additions
// before the static counts as initialized, so no caller can get a spec that lacks them.
const ClassSpec& model_response_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = record_class_spec<ModelResponse, model_response_class>();
    s.slots.push_back({Py_mp_subscript, reinterpret_cast<void*>(&subscript_entry)});
    s.slots.push_back({Py_sq_item, reinterpret_cast<void*>(&item_entry)});
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot model_response_type(&model_response_spec);

// An instance of `ModelResponse` or of a subclass is taken as it is, with no decoding. Any other
// object is read field by field as a record. In both cases the caller receives a value of its own,
// independent of the Python object.
llm::ModelResponse model_response_from_py(PyObject* value, std::string_view prefix) {
  if (PyObject_TypeCheck(value, model_response_type.get())) return value_of<ModelResponse>(value);
  try {
    return read_from_py<ModelResponse>(value);
  } catch (const codec::JsonError& e) {
    // Only decoding errors are turned into ValueError, with the caller's prefix in front to say
    // where the bad value came from; other exceptions pass through unchanged. The Python error
    // must be set before `throw_python_error` raises its C++ counterpart.
    set_error_text(PyExc_ValueError, (std::string(prefix) + e.message()));
    throw_python_error();
  }
}

}  // namespace ploven::py
