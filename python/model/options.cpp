/*
 * Carries chat options both ways between the Python `ModelOptions` and the engine's
 * `ModelRequest`. Going in, `build_model_request` converts the messages first and then lets
 * `apply_model_options` lay the settings over the fresh request; going out,
 * `model_options_from_request` rebuilds a Python object from a request's settings. Tools are read
 * into engine definitions when they are given to `PyConv<ToolOption>::from_py`, while
 * `response_format` and `tool_choice` stay Python objects until a request is built. The remaining
 * functions describe the class and its method signatures for registration and stubs.
 */
#include "python/model/options.h"

#include "python/convert.h"
#include "python/registry.h"
#include "python/types/classes.h"
#include "python/types/typed_tool.h"

namespace ploven::py {

namespace {

using O = ModelOptionsValue;

// The table is a function-local static: built on the first call, then shared by reference for the
// rest of the process.
const RecordClass<O>& model_options_class() {
  static const RecordClass<O> c{
      .name = "ModelOptions",
      .value_name = "value",
      .doc = "Per-request options for a chat completion.\n\n"
             "Every field is optional; an absent field leaves the provider's default in force.",
      .construct = Construct::Positional,
      .fields = {attr<&O::temperature>("temperature", "Sampling temperature (0.0-2.0).").optional_setting(),
                 attr<&O::max_tokens>("max_tokens", "Maximum tokens to generate.").optional_setting(),
                 attr<&O::top_p>("top_p", "Nucleus sampling parameter (0.0-1.0).").optional_setting(),
                 attr<&O::model>("model", "Model override for this request.").optional_setting(),
                 attr<&O::tools>("tools", "Tool definitions for function calling.").optional_setting(),
                 attr<&O::response_format>("response_format",
                                           "JSON schema dict for structured output, for example the one that\n"
                                           "``ResponseFormat.to_dict()`` returns.")
                     .optional_setting(),
                 attr<&O::tool_choice>("tool_choice",
                                       "Provider-agnostic tool-choice directive (canonical form).\n\n"
                                       "One of the strings \"auto\", \"required\" (alias \"any\") and \"none\", or a\n"
                                       "dict with a \"name\" key naming the one tool to force; a full\n"
                                       "provider-shaped dict (one with a \"type\" key) is passed through\n"
                                       "unchanged. Each provider translates it into its own wire form.")
                     .optional_setting()},
  };
  return c;
}

}  // namespace

// The definition is a snapshot: requests are later filled from it and not from the held object, so
// a change made to that object afterwards does not reach them.
ToolOption PyConv<ToolOption>::from_py(PyObject* value, ArgName where) {
  ToolOption tool{{std::make_shared<const Ref>(Ref::borrow(value))}, {}};
  if (std::optional<llm::ToolDefinition> definition = read_tool_def(value)) {
    tool.definition = std::move(*definition);
  } else if (instance_of<llm::ToolDefinition>(value, tool_definition_type.get()) != nullptr) {
    tool.definition = PyConv<llm::ToolDefinition>::from_py(value, where);
  } else {
    throw_wrong_type(where, "ToolDef", value);
  }
  return tool;
}

TypeSlot model_options_type(&record_class_spec<O, model_options_class>);

// Messages come before options, so when both arguments are wrong the error names `messages`. A
// failure in either step discards the local request, and no half-filled one gets out.
llm::ModelRequest build_model_request(PyObject* messages, PyObject* options, const char* function) {
  llm::ModelRequest request;
  request.messages = extract_chat_messages(messages, {function, "messages"});
  apply_model_options(request, options, function);
  return request;
}

// The converted messages are thrown away; the call is made for its errors, in the same order as in
// `build_model_request`.
void check_model_arguments(PyObject* messages, PyObject* options, const char* function) {
  extract_chat_messages(messages, {function, "messages"});
  if (options != nullptr && options != Py_None) expect_instance<O>(options, model_options_type.get(), {function, "options"});
}

// None leaves `request` untouched, but a `ModelOptions` overwrites the four plain settings even
// where its own are absent: over a request with temperature 0.5, options holding only
// max_tokens=100 leave the temperature empty.
void apply_model_options(llm::ModelRequest& request, PyObject* options, const char* function) {
  if (options == nullptr || options == Py_None) return;
  const O& values = *expect_instance<O>(options, model_options_type.get(), {function, "options"}).value;
  request.temperature = values.temperature;
  request.max_tokens = values.max_tokens;
  request.top_p = values.top_p;
  request.model = values.model;
  // Tools are appended, not replaced: two already on the request and one in the options make
  // three.
  if (values.tools) {
    request.tools.reserve(values.tools->size());
    for (const ToolOption& tool : *values.tools) request.tools.push_back(tool.definition);
  }
  // Converted anew for each request, so edits to a held dict show in the next one. A conversion
  // that throws here leaves the settings above already written to `request`.
  if (values.response_format) request.response_format = py_to_json(values.response_format->object->get());
  if (values.tool_choice) request.tool_choice = py_to_json(values.tool_choice->object->get());
}

Ref model_options_from_request(const llm::ModelRequest& request) {
  // The scalar tests ask for presence, not value: a temperature of 0.0 still yields an object. An
  // empty tool list counts as absent, so options holding only `tools=[]` come back from a request
  // as None.
  if (!request.temperature && !request.max_tokens && !request.top_p && !request.model && !request.tool_choice &&
      !request.response_format && request.tools.empty()) {
    return none();
  }
  auto values = std::make_shared<O>();
  if (!request.tools.empty()) {
    std::vector<ToolOption>& tools = values->tools.emplace();
    tools.reserve(request.tools.size());
    for (const llm::ToolDefinition& definition : request.tools) {
      Ref tool = make_tool_def(definition.name, definition.description, definition.parameters, none(), false);
      // The definition is stored beside the new object, so applying these options again needs no
      // second read of the `ToolDef`.
      tools.push_back(ToolOption{{std::make_shared<const Ref>(std::move(tool))}, definition});
    }
  }
  if (request.response_format) {
    values->response_format = HeldObject{std::make_shared<const Ref>(json_to_py(*request.response_format, Trust::Untrusted))};
  }
  if (request.tool_choice) {
    values->tool_choice = HeldObject{std::make_shared<const Ref>(json_to_py(*request.tool_choice, Trust::Untrusted))};
  }
  values->model = request.model;
  values->temperature = request.temperature;
  values->max_tokens = request.max_tokens;
  values->top_p = request.top_p;
  return wrap(model_options_type.get(), std::move(values));
}

void add_model_options_entry(PyObject* module) { module_add_class(module, model_options_type); }

stub::Record complete_stub_record() {
  using namespace stub;
  return method("complete", {{"messages", sequence(own("ChatMessage"))}, {"options", optional(own("ModelOptions"))}},
                awaitable(own("ModelResponse")));
}

// `on_chunk` is required, so it has to stand before `options`, which may be left out.
stub::Record stream_stub_record(stub::Type on_chunk, stub::Type result) {
  using namespace stub;
  return method("stream",
                {{"messages", sequence(own("ChatMessage"))},
                 {"on_chunk", std::move(on_chunk)},
                 {"options", optional(own("ModelOptions"))}},
                std::move(result));
}

}  // namespace ploven::py
