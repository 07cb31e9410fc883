// The agent loop's road into Python: `PyToolAdapter`, the engine tool over a `ToolDef`'s handler, and the
// observer that hands every event of a run to a Python callable. Both call through `call_python`.

#include "platform/tracing/tracing.h"
#include "python/agent/agent.h"
#include "python/bind/asyncio.h"
#include "python/convert.h"
#include "python/coroutine_check.h"
#include "python/types/classes.h"

namespace ploven::py {

namespace {

constexpr std::string_view kTarget = "ploven::agent";

// The road's stages, named as a handler's failures are reported.
const char* failure_context(bool is_async, PythonCallError::Stage stage) {
  if (!is_async) return "tool handler";
  switch (stage) {
    case PythonCallError::Stage::Call: return "async tool handler invocation";
    case PythonCallError::Stage::Schedule: return "async tool handler future construction";
    case PythonCallError::Stage::Await: return "async tool handler";
    case PythonCallError::Stage::Convert: return "async tool handler result conversion";
  }
  return "async tool handler";
}

/// The caller error of a handler's exception: "<context>: <str(exception)>", the exception kept as the
/// source so that the run's caller gets that very exception back. Needs no interpreter lock (the text was
/// taken when the exception was fetched): this runs on an engine thread, where waiting for the lock while
/// the interpreter exits would end the thread inside the agent's task.
ServiceError handler_error(const char* context, const PythonCallError& failure) {
  const PythonError& exception = *failure.exception();
  return ServiceError::caller(std::string(context) + ": " + exception.what(), std::nullopt,
                                  std::make_exception_ptr(PythonError(exception)));
}

/// One call of a tool handler with the call's arguments.
class HandlerCall final : public PythonCall<llm::ToolOutput> {
 public:
  HandlerCall(std::shared_ptr<const Ref> handler, codec::Json arguments, bool is_async)
      : handler_(std::move(handler)), arguments_(std::move(arguments)), is_async_(is_async) {}

  Ref call() override {
    Ref argument = json_to_py(arguments_, Trust::Untrusted);
    return checked(PyObject_CallOneArg(handler_->get(), argument.get()));
  }
  // A coroutine function's return is always awaited: one that is not awaitable (a handler that only
  // looks like a coroutine function) fails to become the future, as `await` would refuse it.
  bool awaits(PyObject*) override { return is_async_; }
  llm::ToolOutput convert(PyObject* value) override {
    if (PyObject_TypeCheck(value, tool_output_type.get())) return value_of<llm::ToolOutput>(value);
    return llm::ToolOutput{py_to_json(value), std::nullopt};
  }

 private:
  std::shared_ptr<const Ref> handler_;
  codec::Json arguments_;
  bool is_async_;
};

/// An engine tool over a Python handler. The definition is copied when the run starts; the handler is
/// called on a Python thread of the road (synchronous) or on the run's asyncio loop (coroutine).
class PyToolAdapter final : public llm::agent::Tool {
 public:
  PyToolAdapter(llm::ToolDefinition definition, std::shared_ptr<const Ref> handler, Locals locals, bool is_async,
                bool is_exit)
      : definition_(std::move(definition)),
        handler_(std::move(handler)),
        locals_(std::move(locals)),
        is_async_(is_async),
        is_exit_(is_exit) {}

  llm::ToolDefinition definition() const override { return definition_; }
  bool is_exit() const override { return is_exit_; }

  rt::Task<llm::ToolOutput> execute(codec::Json arguments) override {
    const CallOn where = is_async_ ? CallOn::Loop : CallOn::Thread;
    try {
      co_return co_await call_python<llm::ToolOutput>(
          locals_, where, std::make_unique<HandlerCall>(handler_, std::move(arguments), is_async_));
    } catch (const PythonCallError& failure) {
      throw handler_error(failure_context(is_async_, failure.stage()), failure);
    } catch (const BridgeError& failure) {
      // The road itself failed (no loop, a closed loop): what the handler returns cannot be made a
      // future on the run's loop. The run cannot go on, so the error carries its source, which ends the
      // run instead of going back to the model as the tool's answer.
      throw ServiceError::caller(std::string(failure_context(is_async_, PythonCallError::Stage::Schedule)) + ": " +
                                     failure.what(),
                                 std::nullopt, std::current_exception());
    }
  }

 private:
  llm::ToolDefinition definition_;
  std::shared_ptr<const Ref> handler_;
  Locals locals_;
  bool is_async_;
  bool is_exit_;
};

/// One call of the observer's callable with a new `AgentEvent`.
class EventCall final : public PythonCall<std::monostate> {
 public:
  EventCall(std::shared_ptr<const Ref> callback, llm::agent::AgentEvent event)
      : callback_(std::move(callback)), event_(std::move(event)) {}
  Ref call() override {
    Ref event = agent_event_into_py(std::move(event_));
    return checked(PyObject_CallOneArg(callback_->get(), event.get()));
  }
  std::monostate convert(PyObject*) override { return {}; }

 private:
  std::shared_ptr<const Ref> callback_;
  llm::agent::AgentEvent event_;
};

void warn(const std::string& message) { PLOVEN_EVENT(tracing::Level::Warn, kTarget, message); }

}  // namespace

std::vector<ToolDefValue> extract_tool_defs(PyObject* tools, ArgName where) {
  const std::vector<Ref> items = extract_sequence(tools, where);
  std::vector<ToolDefValue> out;
  out.reserve(items.size());
  for (const Ref& item : items) out.push_back(*expect_instance<ToolDefValue>(item.get(), tool_def_type.get(), where).value);
  return out;
}

std::vector<llm::agent::ToolPtr> tool_adapters(const std::vector<ToolDefValue>& tools, const Locals& locals) {
  Ref inspect = checked(PyImport_ImportModule("inspect"));
  std::vector<llm::agent::ToolPtr> out;
  out.reserve(tools.size());
  for (const ToolDefValue& tool : tools) {
    auto handler = tool.handler.object ? tool.handler.object : std::make_shared<const Ref>(none());
    const bool is_async = is_coroutine_function(inspect.get(), handler->get());
    out.push_back(std::make_shared<PyToolAdapter>(llm::ToolDefinition{tool.name, tool.description, tool.parameters},
                                                  std::move(handler), locals, is_async, tool.is_exit));
  }
  return out;
}

namespace {

rt::Task<void> observe(std::shared_ptr<const Ref> callback, llm::agent::AgentEvent event) {
  try {
    co_await call_python<std::monostate>(current_locals(), CallOn::Thread,
                                         std::make_unique<EventCall>(std::move(callback), std::move(event)));
  } catch (const PythonCallError& error) {
    warn(std::string("agent observer raised: ") + error.what());
  } catch (const std::exception& error) {
    warn(std::string("agent observer: could not deliver the event: ") + error.what());
  }
}

}  // namespace

llm::agent::AgentObserver python_observer(Ref callback) {
  auto shared = std::make_shared<const Ref>(std::move(callback));
  return [shared](llm::agent::AgentEvent event) { return observe(shared, std::move(event)); };
}

}  // namespace ploven::py
