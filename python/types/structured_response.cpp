// StructuredResponse: the value a StructuredOutput.extract implementation returns (the extracted data,
// the model, and the usage, cost and timing of the request).

#include <string>

#include "llm/types/response.h"
#include "python/convert.h"
#include "python/registry.h"
#include "python/types/abc.h"
#include "python/types/classes.h"

namespace ploven::py {

namespace {

// The value behind one Python instance. response_new fills it once, and the getters below read it
// through a const reference.
struct StructuredResponseValue {
  // Kept as JSON and not as the caller's Python object, so reading `data` gives a converted value
  // and not the object that was passed in.
  codec::Json data;
  std::string model;
  std::optional<llm::TokenUsage> usage;
  std::optional<double> cost;
  std::optional<llm::RequestTiming> timing;
  // Needs no std::optional: a null JSON value stands for "not given", and the getter turns it into
  // None.
  codec::Json metadata;
  std::optional<llm::ReasoningTrace> reasoning;  // never set from Python
  std::vector<llm::Citation> citations;          // never filled from Python
  std::vector<llm::Artifact> artifacts;          // never filled from Python
};

const StructuredResponseValue& response_of(PyObject* self) { return value_of<StructuredResponseValue>(self); }

// The flags after each name say whether it is required and whether it is keyword-only. The
// position in this array is the index into `bound` in response_new, so reordering it means
// renumbering the reads there.
constexpr Param kParams[] = {{"data", true, true},   {"model", true, true},  {"usage", false, true},
                             {"cost", false, true},  {"timing", false, true}, {"metadata", false, true}};
constexpr Signature kSignature("StructuredResponse", kParams);

// Fills a fresh value and wraps it at the very end, so an argument that fails to convert throws
// before Python can see a partly filled instance.
Ref response_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<6> bound = bind_tuple<6>(kSignature, args, kwargs);
  auto response = std::make_shared<StructuredResponseValue>();
  // The model is required, so its entry is not tested for null, unlike the optional ones.
  response->model = extract_string(bound[1], {"StructuredResponse", "model"});
  // A null entry is an argument left out, Py_None one passed as None; both leave the optional
  // empty.
  if (bound[2] != nullptr && bound[2] != Py_None) {
    response->usage = PyConv<llm::TokenUsage>::from_py(bound[2], {"StructuredResponse", "usage"});
  }
  if (bound[3] != nullptr && bound[3] != Py_None) {
    // Accepts what Python can turn into a float, so cost=2 is stored as 2.0.
    const double cost = PyFloat_AsDouble(bound[3]);
    // -1.0 is both the error result and a possible value, so only a pending Python error tells
    // them apart: cost=-1.0 gets past this test and is stored.
    if (cost == -1.0 && PyErr_Occurred()) {
      // A TypeError is replaced by one that names the argument. Other errors, such as the
      // OverflowError for a huge int or one raised by the object's own __float__, reach the caller
      // unchanged.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python_error();
      // The old error has to go before a new one is raised in its place.
      clear_error_for_fallback();
      throw_wrong_type({"StructuredResponse", "cost"}, "float", bound[3]);
    }
    response->cost = cost;
  }
  if (bound[4] != nullptr && bound[4] != Py_None) {
    response->timing = PyConv<llm::RequestTiming>::from_py(bound[4], {"StructuredResponse", "timing"});
  }
  // Data and metadata are converted after the other arguments, so a wrong model or cost is
  // reported first. Data has no None test: None is converted like any other value.
  response->data = py_to_json(bound[0]);
  if (bound[5] != nullptr && bound[5] != Py_None) response->metadata = py_to_json(bound[5]);
  return wrap(type, std::move(response));
}

// Empty becomes None; a present value becomes an instance of the Python class that PyConv ties to
// T.
template <class T>
Ref optional_instance(const std::optional<T>& value) {
  return value ? PyConv<T>::to_py(*value) : none();
}

Ref response_data(PyObject* self) { return json_to_py(response_of(self).data, Trust::Untrusted); }
Ref response_model(PyObject* self) { return to_python(response_of(self).model); }
Ref response_usage(PyObject* self) { return optional_instance(response_of(self).usage); }
Ref response_cost(PyObject* self) {
  const auto& cost = response_of(self).cost;
  return cost ? to_python(*cost) : none();
}
Ref response_timing(PyObject* self) { return optional_instance(response_of(self).timing); }
// Metadata that holds JSON null reads as None, the same as metadata that was never passed.
Ref response_metadata(PyObject* self) {
  const codec::Json& metadata = response_of(self).metadata;
  return metadata.is_null() ? none() : json_to_py(metadata, Trust::Untrusted);
}
Ref response_reasoning(PyObject* self) { return optional_instance(response_of(self).reasoning); }
Ref response_citations(PyObject* self) {
  const auto& citations = response_of(self).citations;
  // The list is created at full length with null slots, and the loop must fill each one. No
  // citations gives an empty list, not None.
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(citations.size())));
  for (std::size_t i = 0; i < citations.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, hence release(); keeping it in the Ref would drop
    // it twice. If a conversion throws part way, the list is freed with its remaining slots null,
    // which CPython allows.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), PyConv<llm::Citation>::to_py(citations[i]).release());
  }
  return list;
}
Ref response_artifacts(PyObject* self) { return artifacts_to_pylist(response_of(self).artifacts); }

// Prints the model alone and leaves out the extracted data, which can be large.
Ref response_repr(PyObject* self) {
  std::string text = "StructuredResponse(model=";
  append_repr(text, response_of(self).model);
  return to_python(text + ")");
}

const ClassSpec& response_spec() {
  // The lambda lets a const static be built in several steps: the spec is filled once, on the
  // first call, and not changed afterwards.
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<StructuredResponseValue>(
        "StructuredResponse",
        "StructuredResponse(*, data, model, usage=None, cost=None, timing=None, metadata=None)\n--\n\n"
        "The result of a structured extraction: the extracted value and the request's details.");
    s.slots.push_back(constructor<response_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<response_repr>)});
    s.properties = {
        property<response_data>("data", "The extracted structured value."),
        property<response_model>("model", "The model that produced the response."),
        property<response_usage>("usage", "Token usage for the request."),
        property<response_cost>("cost", "Estimated cost in USD."),
        property<response_timing>("timing", "Request timing."),
        property<response_metadata>("metadata", "Provider-specific metadata."),
        property<response_reasoning>("reasoning", "Reasoning trace, if exposed by the provider."),
        property<response_citations>("citations", "Web/document citations backing the response."),
        property<response_artifacts>("artifacts", "Inline artifacts extracted from the response."),
    };
    using namespace stub;
    // The constructor record has six parameters while nine attributes follow: reasoning, citations
    // and artifacts can be read but not passed in. These records are written by hand and have to
    // be kept in step with kParams and the property list.
    s.stub = {constructor({{"data", any()},
                           {"model", str()},
                           {"usage", optional(own("TokenUsage"))},
                           {"cost", optional(floating())},
                           {"timing", optional(own("RequestTiming"))},
                           {"metadata", any()}}),
              attr("data", any()),
              attr("model", str()),
              attr("usage", optional(own("TokenUsage"))),
              attr("cost", optional(floating())),
              attr("timing", optional(own("RequestTiming"))),
              attr("metadata", any()),
              attr("reasoning", optional(own("ReasoningTrace"))),
              attr("citations", list(own("Citation"))),
              attr("artifacts", list(own("Artifact")))};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot structured_response_type(&response_spec);

}  // namespace ploven::py
