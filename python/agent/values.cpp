// The agent's value classes: `ToolDef`, `AgentConfig`, `AgentEvent`, `AgentResult`, and the
// finish-workflow tool with its name constant.

#include "python/add_classes.h"
#include "python/agent/agent.h"
#include "python/registry.h"
#include "python/types/classes.h"
#include "python/types/typed_tool.h"

namespace ploven::py {

namespace {

namespace ev = llm::agent::agent_event;
using llm::agent::AgentEvent;
using llm::agent::AgentResult;

// ---- ToolDef ----

std::string tool_def_repr(const ToolDefValue& tool) {
  return "ToolDef(name='" + tool.name + "', is_exit=" + (tool.is_exit ? "true" : "false") + ")";
}

/// Any object is taken as the handler; it reads back as the callable it is meant to be.
FieldDef<ToolDefValue> handler_field() {
  FieldDef<ToolDefValue> field = attr<&ToolDefValue::handler>("handler", "The Python callable that implements the tool.");
  field.argument_stub = stub::any();
  field.value_stub = stub::callable_any(stub::any());
  return field;
}

const RecordClass<ToolDefValue>& tool_def_class() {
  using T = ToolDefValue;
  static const RecordClass<T> c{
      .name = "ToolDef",
      .value_name = "value",
      .doc = "A tool definition for the agent.\n\n"
             "Example:\n"
             "```python\n"
             ">>> tool = ToolDef(\n"
             "...     name=\"search\",\n"
             "...     description=\"Search the web\",\n"
             "...     parameters={\"type\": \"object\", \"properties\": {\"q\": {\"type\": \"string\"}}},\n"
             "...     handler=lambda args: {\"results\": []},\n"
             "... )\n"
             "```",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&T::name>("name", "The tool name (as advertised to the model)."),
                 attr<&T::description>("description", "Human-readable description of what the tool does."),
                 attr<&T::parameters>("parameters", "JSON-schema parameters dict describing the tool's arguments."),
                 handler_field(),
                 attr<&T::is_exit>("is_exit",
                                   "Whether the agent loop should treat this tool as a workflow-exit\n"
                                   "signal. Mirrors `Tool::is_exit()`.")
                     .or_default("False")},
      .repr_text = &tool_def_repr,
  };
  return c;
}

// ---- AgentConfig ----

const RecordClass<llm::agent::AgentConfig>& agent_config_class() {
  using C = llm::agent::AgentConfig;
  static const RecordClass<C> c{
      .name = "AgentConfig",
      .value_name = "value",
      .doc = "Typed configuration for the agentic tool execution loop.\n\n"
             "Mirrors the engine's agent configuration without the tools, which are passed to\n"
             "the run function.\n\n"
             "Example:\n"
             "```python\n"
             ">>> config = AgentConfig(max_iterations=5, tool_concurrency=4, system_prompt=\"Be brief.\")\n"
             ">>> result = await run_agent_with_callback(model, messages, tools=[], config=config,\n"
             "...                                        callback=print)\n"
             "```",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&C::max_iterations>("max_iterations", "Maximum number of tool-call rounds before forcing a stop.")
                     .or_default("10"),
                 attr<&C::add_finish_tool>("add_finish_tool", "Whether the implicit `finish` tool is added.")
                     .or_default("False"),
                 attr<&C::no_finish_tool>("no_finish_tool",
                                          "Whether to suppress the always-on `finish_workflow` synthetic tool.")
                     .or_default("False"),
                 attr<&C::finish_tool_name>("finish_tool_name",
                                            "Custom name for the synthetic `finish_workflow` tool. When `None`,\n"
                                            "the canonical [`FINISH_WORKFLOW_TOOL_NAME`] is used.")
                     .or_default("None"),
                 attr<&C::system_prompt>("system_prompt", "Optional system prompt prepended to messages.")
                     .or_default("None"),
                 attr<&C::temperature>("temperature", "Sampling temperature.").or_default("None"),
                 attr<&C::max_tokens>("max_tokens", "Maximum tokens per completion call.").or_default("None"),
                 attr<&C::tool_concurrency>("tool_concurrency",
                                            "Maximum concurrent tool executions per round (0 = unlimited).")
                     .or_default("0")},
      .repr = {repr_of<&C::max_iterations>("max_iterations"), repr_of<&C::tool_concurrency>("tool_concurrency"),
               repr_of<&C::add_finish_tool>("add_finish_tool")},
  };
  return c;
}

// ---- AgentEvent ----

constexpr const char* kEventKinds[] = {"tool_called", "tool_result", "tool_error", "iteration_complete"};

Ref event_kind(const AgentEvent& event) { return to_python(std::string_view(kEventKinds[event.index()])); }

Ref event_iteration(const AgentEvent& event) {
  return std::visit([](const auto& e) { return PyConv<std::uint32_t>::to_py(e.iteration); }, event);
}

Ref event_tool_call(const AgentEvent& event) {
  const auto* called = std::get_if<ev::ToolCalled>(&event);
  return called ? PyConv<llm::ToolCall>::to_py(called->tool_call) : none();
}

Ref event_tool_name(const AgentEvent& event) {
  if (const auto* result = std::get_if<ev::ToolResult>(&event)) return PyConv<std::string>::to_py(result->tool_name);
  if (const auto* error = std::get_if<ev::ToolError>(&event)) return PyConv<std::string>::to_py(error->tool_name);
  return none();
}

Ref event_result(const AgentEvent& event) {
  if (const auto* result = std::get_if<ev::ToolResult>(&event)) return PyConv<codec::Json>::to_py(result->result);
  if (const auto* error = std::get_if<ev::ToolError>(&event)) return PyConv<codec::Json>::to_py(error->result);
  return none();
}

Ref event_error(const AgentEvent& event) {
  const auto* error = std::get_if<ev::ToolError>(&event);
  return error ? PyConv<std::string>::to_py(error->error) : none();
}

Ref event_had_tool_calls(const AgentEvent& event) {
  const auto* complete = std::get_if<ev::IterationComplete>(&event);
  return complete ? to_python_bool(complete->had_tool_calls) : none();
}

std::string event_repr(const AgentEvent& event) {
  const std::uint32_t iteration = std::visit([](const auto& e) { return e.iteration; }, event);
  return std::string("AgentEvent(kind=") + kEventKinds[event.index()] + ", iteration=" + std::to_string(iteration) + ")";
}

const RecordClass<AgentEvent>& agent_event_class() {
  using namespace stub;
  static const RecordClass<AgentEvent> c{
      .name = "AgentEvent",
      .doc = "Events emitted during agent execution.\n\n"
             "The kinds: ``tool_called`` (``tool_call``), ``tool_result`` (``tool_name``, ``result``),\n"
             "``tool_error`` (``tool_name``, ``result``, ``error``) and ``iteration_complete``\n"
             "(``had_tool_calls``); every kind carries ``iteration``. Read ``kind`` to tell them apart.",
      .fields = {computed<AgentEvent>("kind", &event_kind, str(),
                                      "The event kind: one of \"tool_called\", \"tool_result\",\n"
                                      "\"tool_error\" or \"iteration_complete\"."),
                 computed<AgentEvent>("iteration", &event_iteration, integer(),
                                      "The 0-based iteration index at which this event fired."),
                 computed<AgentEvent>("tool_call", &event_tool_call, optional(own("ToolCall")),
                                      "The tool call of a tool_called event; None otherwise."),
                 computed<AgentEvent>("tool_name", &event_tool_name, optional(str()),
                                      "The tool name of tool_result and tool_error events;\n"
                                      "None otherwise."),
                 computed<AgentEvent>("result", &event_result, optional(any()),
                                      "The result value of a tool_result event, or the error payload\n"
                                      "fed back to the model for a tool_error event;\n"
                                      "None otherwise."),
                 computed<AgentEvent>("error", &event_error, optional(str()),
                                      "The error text of a tool_error event: the failure fed back to\n"
                                      "the model as the tool result, so that it could retry;\n"
                                      "None for the other kinds."),
                 computed<AgentEvent>("had_tool_calls", &event_had_tool_calls, optional(boolean()),
                                      "Whether the model emitted any tool calls in this iteration. Set on\n"
                                      "iteration_complete events; None otherwise.")},
      .repr_text = &event_repr,
  };
  return c;
}

// ---- AgentResult ----

const RecordClass<AgentResult>& agent_result_class() {
  using R = AgentResult;
  static const RecordClass<R> c{
      .name = "AgentResult",
      .doc = "Result of an agent run.\n\n"
             "Example:\n"
             "```python\n"
             ">>> result = await run_agent(model, messages, tools=[search])\n"
             ">>> print(result.response.content, result.iterations, result.total_cost)\n"
             "```",
      .fields = {attr<&R::response>("response", "The final completion response from the model.").read_only(),
                 attr<&R::messages>("messages", "Full message history including all tool calls and results.")
                     .read_only(),
                 attr<&R::iterations>("iterations", "Number of tool call rounds that occurred.").read_only(),
                 attr<&R::total_cost>("total_cost", "Aggregated cost across all rounds, if available.").read_only()},
      .repr = {repr_of<&R::iterations>("iterations"), repr_of<&R::total_cost>("cost")},
  };
  return c;
}

// ---- finish_workflow_tool ----

Ref finish_workflow_tool(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature signature("finish_workflow_tool", {});
  bind<0>(signature, args, nargs, kwnames);
  ToolDefValue tool;
  tool.name = std::string(llm::agent::kFinishWorkflowToolName);
  tool.description = "Signal that the workflow is finished and return a final answer to the user.";
  tool.parameters = codec::Json(codec::JsonObject{
      {"additionalProperties", true},
      {"properties",
       codec::Json(codec::JsonObject{
           {"result", codec::Json(codec::JsonObject{{"description", "Final answer for the human. Free-form text."},
                                                    {"type", "string"}})}})},
      {"required", codec::Json(codec::Json::Array{codec::Json("result")})},
      {"type", "object"},
  });
  Ref scope = checked(PyDict_New());
  checked(PyRun_String("def _finish(args): return args", Py_file_input, scope.get(), scope.get()));
  PyObject* handler = PyDict_GetItemString(scope.get(), "_finish");
  if (handler == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "synth handler missing");
    throw_python_error();
  }
  tool.handler = HeldObject{std::make_shared<const Ref>(Ref::borrow(handler))};
  tool.is_exit = true;
  return wrap(tool_def_type.get(), std::make_shared<ToolDefValue>(std::move(tool)));
}

}  // namespace

TypeSlot tool_def_type(&record_class_spec<ToolDefValue, tool_def_class>);
TypeSlot agent_config_type(&record_class_spec<llm::agent::AgentConfig, agent_config_class>);
TypeSlot agent_event_type(&record_class_spec<AgentEvent, agent_event_class>);
TypeSlot agent_result_type(&record_class_spec<AgentResult, agent_result_class>);

Ref tool_def_from_tool_definition(const llm::ToolDefinition& definition) {
  return wrap(tool_def_type.get(), std::make_shared<ToolDefValue>(ToolDefValue{
                                       definition.name, definition.description, definition.parameters, {}, false}));
}

Ref agent_result_into_py(llm::agent::AgentResult result) {
  return wrap(agent_result_type.get(), std::make_shared<AgentResult>(std::move(result)));
}

Ref agent_event_into_py(llm::agent::AgentEvent event) {
  return wrap(agent_event_type.get(), std::make_shared<AgentEvent>(std::move(event)));
}

namespace {
std::optional<llm::ToolDefinition> definition_of_tool_def(PyObject* object) {
  Instance<ToolDefValue>* tool = instance_of<ToolDefValue>(object, tool_def_type.get());
  if (tool == nullptr) return std::nullopt;
  return llm::ToolDefinition{tool->value->name, tool->value->description, tool->value->parameters};
}

Ref tool_def_of_fields(std::string name, std::string description, codec::Json parameters, Ref handler, bool is_exit) {
  return wrap(tool_def_type.get(),
              std::make_shared<ToolDefValue>(ToolDefValue{std::move(name), std::move(description), std::move(parameters),
                                                          HeldObject{std::make_shared<const Ref>(std::move(handler))},
                                                          is_exit}));
}
}  // namespace

void add_agent_value_entries(PyObject* module) {
  using namespace stub;
  set_tool_def_maker(&tool_def_of_fields);
  set_tool_def_reader(&definition_of_tool_def);
  module_add_classes(module, {&tool_def_type, &agent_config_type, &agent_event_type, &agent_result_type});
  static PyMethodDef finish_def = method<finish_workflow_tool>(
      "finish_workflow_tool",
      "finish_workflow_tool()\n--\n\n"
      "Build the synthetic finish_workflow tool that the agent loop adds by default,\n"
      "unless the ``no_finish_tool`` of the ``AgentConfig`` is set.\n\n"
      "Use it to publish the same tool from a custom agent loop, or to show its name,\n"
      "description and schema before a run. The returned ``ToolDef`` sets ``is_exit``, so the\n"
      "agent ends when the model calls it.");
  module_add_function(module, finish_def, {function({}, own("ToolDef"))});
  module_add_constant(module, "FINISH_WORKFLOW_TOOL_NAME",
                      to_python(std::string_view(llm::agent::kFinishWorkflowToolName)), str());
}

}  // namespace ploven::py
