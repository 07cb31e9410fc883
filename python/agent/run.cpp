// `run_agent` and `run_agent_with_callback`: convert every argument on the caller's thread, turn the
// `ToolDef`s into engine tools and start the agent loop as one task on the shared runtime, answered on the
// caller's asyncio loop.

#include "python/agent/agent.h"
#include "python/bind/asyncio.h"
#include "python/model/model.h"
#include "python/registry.h"
#include "python/types/classes.h"

namespace ploven::py {

Ref start_agent_run(llm::CompletionModelPtr model, std::vector<llm::ChatMessage> messages, llm::agent::AgentConfig config,
              llm::agent::AgentObserver observer, Locals locals) {
  Ref future = create_future(*locals);
  complete_future_with(future.clone(), std::move(locals),
                       llm::agent::run_loop(std::move(model), std::move(messages), std::move(config), std::move(observer)),
                       [](llm::agent::AgentResult result) { return agent_result_into_py(std::move(result)); });
  return future;
}

namespace {

Ref run_agent(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"model"},
                                     {"messages"},
                                     {"tools", true, true},
                                     {"max_iterations", false, true},
                                     {"system_prompt", false, true},
                                     {"temperature", false, true},
                                     {"max_tokens", false, true},
                                     {"add_finish_tool", false, true},
                                     {"tool_concurrency", false, true}};
  static constexpr Signature signature("run_agent", params);
  auto bound = bind<9>(signature, args, nargs, kwnames);
  const char* fn = nullptr;  // the model layer's wording: "argument 'x': ..."
  expect_model(bound[0], {fn, "model"});
  std::vector<llm::ChatMessage> messages = PyConv<std::vector<llm::ChatMessage>>::from_py(bound[1], {fn, "messages"});
  std::vector<ToolDefValue> tools = extract_tool_defs(bound[2], {fn, "tools"});
  llm::agent::AgentConfig config;
  if (bound[3]) config.max_iterations = PyConv<std::uint32_t>::from_py(bound[3], {fn, "max_iterations"});
  config.system_prompt = PyConv<std::optional<std::string>>::from_py(bound[4], {fn, "system_prompt"});
  config.temperature = PyConv<std::optional<float>>::from_py(bound[5], {fn, "temperature"});
  config.max_tokens = PyConv<std::optional<std::uint32_t>>::from_py(bound[6], {fn, "max_tokens"});
  if (bound[7]) config.add_finish_tool = PyConv<bool>::from_py(bound[7], {fn, "add_finish_tool"});
  if (bound[8]) config.tool_concurrency = PyConv<std::size_t>::from_py(bound[8], {fn, "tool_concurrency"});
  Locals locals = capture_locals();
  config.tools = tool_adapters(tools, locals);
  return start_agent_run(model_as_completion_model(bound[0]), std::move(messages), std::move(config), nullptr,
                   std::move(locals));
}

Ref run_agent_with_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {
      {"model"}, {"messages"}, {"tools", true, true}, {"config", true, true}, {"callback", true, true}};
  static constexpr Signature signature("run_agent_with_callback", params);
  auto bound = bind<5>(signature, args, nargs, kwnames);
  const char* fn = nullptr;
  expect_model(bound[0], {fn, "model"});
  std::vector<llm::ChatMessage> messages = PyConv<std::vector<llm::ChatMessage>>::from_py(bound[1], {fn, "messages"});
  std::vector<ToolDefValue> tools = extract_tool_defs(bound[2], {fn, "tools"});
  llm::agent::AgentConfig config = PyConv<llm::agent::AgentConfig>::from_py(bound[3], {fn, "config"});
  Ref callback = Ref::borrow(bound[4]);
  Locals locals = capture_locals();
  config.tools = tool_adapters(tools, locals);
  return start_agent_run(model_as_completion_model(bound[0]), std::move(messages), std::move(config),
                   python_observer(std::move(callback)), std::move(locals));
}

}  // namespace

void add_agent_run_entries(PyObject* module) {
  using namespace stub;
  static PyMethodDef run_def = method<run_agent>(
      "run_agent",
      "run_agent(model, messages, *, tools, max_iterations=10, system_prompt=None, temperature=None, "
      "max_tokens=None, add_finish_tool=False, tool_concurrency=0)\n--\n\n"
      "Run an agentic tool execution loop.\n\n"
      "Sends messages to the model with tool definitions, executes tool calls,\n"
      "feeds results back, and repeats until the model stops calling tools\n"
      "or max_iterations is reached.\n\n"
      "Args:\n"
      "    model: The completion model to use.\n"
      "    messages: The conversation so far (list of ChatMessage).\n"
      "    tools: List of ToolDef objects.\n"
      "    max_iterations: Maximum tool call rounds (default: 10).\n"
      "    system_prompt: Optional system prompt prepended to messages.\n"
      "    temperature: Optional sampling temperature.\n"
      "    max_tokens: Optional maximum tokens per completion call.\n"
      "    add_finish_tool: Also offer the built-in `finish` tool (default: False); `finish_workflow` is always offered.\n"
      "    tool_concurrency: Maximum concurrent tool executions per round (default: 0 = unlimited).\n\n"
      "Returns:\n"
      "    AgentResult with the final response and full conversation history.");
  static PyMethodDef callback_def = method<run_agent_with_callback>(
      "run_agent_with_callback",
      "run_agent_with_callback(model, messages, *, tools, config, callback)\n--\n\n"
      "Run the agent loop while invoking a Python callback for every\n"
      "[`AgentEvent`].\n\n"
      "The callback is called synchronously from the run's task, one event at a time; a\n"
      "callback that fails does not stop the loop (its error is logged as a warning).\n"
      "Long-running observers should hand their work to an executor.\n\n"
      "Args:\n"
      "    model: The completion model to use.\n"
      "    messages: The conversation so far (list of ChatMessage).\n"
      "    tools: List of ToolDef objects.\n"
      "    config: An AgentConfig.\n"
      "    callback: Python callable receiving one [`AgentEvent`] per call.");
  const Type result = awaitable(own("AgentResult"));
  module_add_function(module, run_def,
                      {function({{"model", own("Model")},
                                 {"messages", sequence(own("ChatMessage"))},
                                 {"tools", sequence(own("ToolDef"))},
                                 {"max_iterations", integer()},
                                 {"system_prompt", optional(str())},
                                 {"temperature", optional(floating())},
                                 {"max_tokens", optional(integer())},
                                 {"add_finish_tool", boolean()},
                                 {"tool_concurrency", integer()}},
                                result)});
  module_add_function(module, callback_def,
                      {function({{"model", own("Model")},
                                 {"messages", sequence(own("ChatMessage"))},
                                 {"tools", sequence(own("ToolDef"))},
                                 {"config", own("AgentConfig")},
                                 {"callback", any()}},
                                result)});
}

}  // namespace ploven::py
