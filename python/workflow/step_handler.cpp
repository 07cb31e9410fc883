#include "python/workflow/step_handler.h"

#include <vector>

#include "engine/state/current_registry.h"
#include "python/bind/asyncio.h"
#include "python/bind/entered_context.h"
#include "python/convert.h"
#include "python/error.h"
#include "python/session_scope.h"
#include "python/workflow/context.h"
#include "python/workflow/event.h"

namespace ploven::py {

namespace {

std::string type_name_of(PyObject* value) {
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__qualname__"));
  const char* text = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (text == nullptr) {
    clear_error_for_fallback();
    return "<failed to extract type name>";
  }
  return text;
}

std::string not_an_event(PyObject* value) {
  if (value == Py_None) return "'None' is not an instance of 'Event'";
  // Appended in turn: g++ 12 warns falsely of `"'" + type_name_of(value)` (-Wrestrict, GCC PR 105651).
  std::string out = "'";
  out += type_name_of(value);
  out += "' object is not an instance of 'Event'";
  return out;
}

[[noreturn]] void fail_step(std::string message) {
  throw BindingError(BindingError::Kind::Workflow, std::move(message));
}

// The result rules: None, a list of events, or one event; anything else fails the step.
engine::StepOutput output_of(PyObject* returned) {
  if (returned == Py_None) return engine::StepOutput::none();
  if (PyList_Check(returned)) {
    Ref items = checked(PySequence_List(returned));  // a snapshot: the list may be changed meanwhile
    const Py_ssize_t size = PyList_GET_SIZE(items.get());
    std::vector<engine::EventPtr> events;
    events.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* item = PyList_GET_ITEM(items.get(), i);
      if (as_event(item) == nullptr) fail_step(not_an_event(item));
      events.push_back(py_event_to_event(item));
    }
    return engine::StepOutput::multiple(std::move(events));
  }
  if (as_event(returned) != nullptr) return engine::StepOutput::single(py_event_to_event(returned));
  fail_step("step must return an Event, list of Events, or None: " + not_an_event(returned));
}

// The step's `event` argument: the Python event object the engine event carries, else a new `Event`.
Ref step_argument(const engine::EngineEvent& event, const std::shared_ptr<engine::SessionRefRegistry>& registry) {
  EventContents contents = event_to_py_event(event, registry, /*with_emitted=*/true);
  if (contents.emitted) return std::move(contents.emitted);
  return new_event(std::move(contents.record));
}

// The variable, looked up once: it lives for the process.
const Ref& session_registry_variable() {
  static const Ref variable = session_registry_contextvar();
  return variable;
}

// The `Context` of the step invocation whose context variables these are; made once, for the process.
const Ref& step_context_variable() {
  static const Ref variable = checked(PyContextVar_New("_ploven_step_context", nullptr));
  return variable;
}

/// One invocation of a step function, as a call of the road. It runs in its own copy of the caller's
/// context variables with the session registry set: it sees the caller's variables, and what it sets
/// stays with this invocation (a coroutine's task runs in that same copy).
class StepCall final : public PythonCall<engine::StepOutput> {
 public:
  StepCall(std::shared_ptr<const StepFunction> function, engine::EventPtr event, engine::Context context,
           std::shared_ptr<engine::SessionRefRegistry> registry)
      : function_(std::move(function)),
        event_(std::move(event)),
        context_(std::move(context)),
        registry_(std::move(registry)) {}

  Ref context_vars(const AsyncioLocals&) override { return function_->session_context_vars->copy_for(registry_); }

  Ref call() override {
    // A run given up while this call waited for its thread starts no more step code.
    if (context_.steps_stopped()) fail_step("the run was given up before the step started");
    ThreadRegistryScope registry_scope(registry_);
    Ref argument = step_argument(*event_, registry_);
    Ref ctx = new_context(std::move(context_));  // the call's last use of it
    // The road has entered this invocation's own context variables: what the step calls finds its run.
    (void)set_context_var(step_context_variable().get(), ctx.get());
    PyObject* args[] = {ctx.get(), argument.get()};
    return checked(PyObject_Vectorcall(function_->func.get(), args, 2, nullptr));
  }

  // A plain function's result is converted as it is: a coroutine it returns fails the step.
  bool awaits(PyObject*) override { return function_->is_async; }
  PyObject* task_name() override { return function_->task_name.get(); }
  engine::StepOutput convert(PyObject* value) override { return output_of(value); }

 private:
  std::shared_ptr<const StepFunction> function_;
  engine::EventPtr event_;
  engine::Context context_;
  std::shared_ptr<engine::SessionRefRegistry> registry_;
};

/// A step whose task was cancelled from elsewhere (its asyncio loop shutting down, or the step raising
/// CancelledError): the run ends, but the step did not fail. Its text is the step-failure text.
class StepCancelled final : public rt::Cancelled, public CarriesPythonCause {
 public:
  explicit StepCancelled(const PythonCallError& error)
      : rt::Cancelled(BindingError(BindingError::Kind::Workflow, error.what()).what()), cause_(error.exception()) {}
  const PythonCause& python_cause() const noexcept override { return cause_; }

 private:
  PythonCause cause_;
};

rt::Task<engine::StepOutput> invoke(std::shared_ptr<const StepFunction> function, engine::EventPtr event,
                                    engine::Context context, std::shared_ptr<engine::SessionRefRegistry> registry) {
  const CallOn where = function->is_async ? CallOn::Loop : CallOn::Thread;
  Locals locals = function->locals;
  auto call =
      std::make_unique<StepCall>(std::move(function), std::move(event), std::move(context), std::move(registry));
  try {
    co_return co_await call_python<engine::StepOutput>(std::move(locals), where, std::move(call));
  } catch (const PythonCallError& error) {
    if (error.cancelled()) throw StepCancelled(error);
    throw BindingError(BindingError::Kind::Workflow, error.what(), error.exception());
  }
}

rt::Task<llm::ModelResponse> publishing_usage(engine::Context run, rt::Task<llm::ModelResponse> call) {
  llm::ModelResponse response = co_await std::move(call);
  if (response.usage || response.cost) {
    run.write_event_to_stream(
        std::make_shared<const engine::UsageEvent>(response.usage.value_or(engine::TokenUsage{}), response.cost));
  }
  co_return response;
}

}  // namespace

std::optional<engine::Context> calling_step_context() {
  PyObject* value = nullptr;
  if (PyContextVar_Get(step_context_variable().get(), nullptr, &value) < 0) throw_python_error();
  Ref held = Ref::steal(value);
  if (!held || !PyObject_TypeCheck(held.get(), context_type().get())) return std::nullopt;
  return context_handle(held.get());
}

rt::Task<llm::ModelResponse> counted_in_step_run(rt::Task<llm::ModelResponse> call) {
  std::optional<engine::Context> run = calling_step_context();
  if (!run) return call;
  return publishing_usage(std::move(*run), std::move(call));
}

Ref with_session_registry(const AsyncioLocals& locals, const std::shared_ptr<engine::SessionRefRegistry>& registry) {
  Ref context_vars = copy_context_vars(locals);
  const EnteredContextVars entered(context_vars.clone());  // left again however the setting ends
  Ref handle = new_session_registry_handle(registry);
  (void)set_context_var(session_registry_variable().get(), handle.get());
  return context_vars;
}

Ref SessionContextVars::copy_for(const std::shared_ptr<engine::SessionRefRegistry>& registry) {
  if (!base_ || registry_ != registry.get()) {
    base_ = with_session_registry(*locals_, registry);
    registry_ = registry.get();
  }
  return checked(PyContext_Copy(base_.get()));
}

rt::Task<engine::StepOutput> PythonStepHandler::call(engine::EventPtr event, engine::Context context) const {
  std::shared_ptr<engine::SessionRefRegistry> registry = context.session_refs();
  rt::Task<engine::StepOutput> body = invoke(function_, std::move(event), std::move(context), registry);
  // Code the step reaches in the engine finds the run's registry and the caller's asyncio loop.
  return task_locals.scope(function_->locals, engine::with_current_registry(std::move(registry), std::move(body)));
}

}  // namespace ploven::py
