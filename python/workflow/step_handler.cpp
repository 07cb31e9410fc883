#include "python/workflow/step_handler.h"

#include <chrono>
#include <variant>
#include <vector>

#include "engine/current_registry.h"
#include "python/bind/asyncio.h"
#include "python/bind/driver.h"
#include "python/bind/entered_context.h"
#include "python/convert.h"
#include "python/error.h"
#include "python/workflow/context.h"
#include "python/workflow/event.h"
#include "python/workflow/session_ref.h"

namespace ploven::py {

namespace {

/// How long a hop of a sequential chain waits busily for the other side before it sleeps: about
/// what the other side takes to answer when it has a core to itself.
constexpr std::chrono::microseconds kLingerWindow{50};
constexpr std::chrono::microseconds kSpinWindow{50};

/// How one invocation ended: its output, or the message of its failure (made where the Python error
/// was, under the interpreter lock, so the engine thread never needs it).
using StepOutcome = std::variant<engine::StepOutput, std::string>;

std::string type_name_of(PyObject* value) {
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__qualname__"));
  const char* text = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return text;
}

std::string not_an_event(PyObject* value) {
  if (value == Py_None) return "'None' is not an instance of 'Event'";
  return "'" + type_name_of(value) + "' object is not an instance of 'Event'";
}

std::string failure_of(const PythonError& error) { return exception_display(error.value()); }

// The result rules: None, a list of events, or one event.
StepOutcome output_of(PyObject* returned) {
  if (returned == Py_None) return engine::StepOutput::none();
  if (PyList_Check(returned)) {
    Ref items = Ref::steal(PySequence_List(returned));  // a snapshot: the list may be changed meanwhile
    if (!items) throw_python_error();
    const Py_ssize_t size = PyList_GET_SIZE(items.get());
    std::vector<engine::EventPtr> events;
    events.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* item = PyList_GET_ITEM(items.get(), i);
      if (as_event(item) == nullptr) return not_an_event(item);
      events.push_back(py_event_to_event(item));
    }
    return engine::StepOutput::multiple(std::move(events));
  }
  if (as_event(returned) != nullptr) return engine::StepOutput::single(py_event_to_event(returned));
  return "step must return an Event, list of Events, or None: " + not_an_event(returned);
}

StepOutcome guarded_output_of(PyObject* returned) {
  try {
    return output_of(returned);
  } catch (const PythonError& error) {
    return failure_of(error);
  }
}

// The step's `event` argument: the Python event object the engine event carries, else a new `Event`.
Ref step_argument(const engine::EngineEvent& event, const std::shared_ptr<engine::SessionRefRegistry>& registry) {
  EventContents contents = event_to_py_event(event, registry, /*with_emitted=*/true);
  if (contents.emitted) return std::move(contents.emitted);
  return new_event(std::move(contents.record));
}

Ref call2(PyObject* callable, PyObject* first, PyObject* second) {
  PyObject* args[] = {first, second};
  Ref result = Ref::steal(PyObject_Vectorcall(callable, args, 2, nullptr));
  if (!result) throw_python_error();
  return result;
}

// The variable, looked up once: it lives for the process.
const Ref& session_registry_variable() {
  static const Ref variable = session_registry_contextvar();
  return variable;
}

engine::StepOutput into_output(StepOutcome outcome) {
  if (auto* failure = std::get_if<std::string>(&outcome)) {
    throw BindingError(BindingError::Kind::Workflow, std::move(*failure));
  }
  return std::move(std::get<engine::StepOutput>(outcome));
}

// ---- plain functions ----

// The function runs in its own copy of the caller's context variables, with the session registry
// set: it sees the caller's variables, and what it sets stays with this invocation.
StepOutcome run_plain_step(const StepFunction& function, const engine::EngineEvent& event,
                           const engine::Context& context, const std::shared_ptr<engine::SessionRefRegistry>& registry) {
  if (context.steps_stopped()) return std::string("the run was given up before the step started");
  try {
    ThreadRegistryScope registry_scope(registry);
    EnteredContext entered(function.session_context->copy_for(registry));
    Ref argument = step_argument(event, registry);
    Ref ctx = new_context(context);
    return output_of(call2(function.func.get(), ctx.get(), argument.get()).get());
  } catch (const PythonError& error) {
    return failure_of(error);
  }
}

// ---- coroutine functions ----

/// The sending end of one coroutine invocation's outcome, shared by the job that starts the step and
/// the driver that ends it; the first outcome sent is the one. Used on the loop's thread only.
class StepReply {
 public:
  explicit StepReply(rt::oneshot::Sender<StepOutcome> sender) : sender_(std::move(sender)) {}
  void send(StepOutcome outcome) {
    if (sender_) std::exchange(sender_, std::nullopt)->send(std::move(outcome));
  }

 private:
  std::optional<rt::oneshot::Sender<StepOutcome>> sender_;
};

/// Hands a coroutine step's outcome to the waiting invocation, from inside the step's own task.
class ReportStepOutcome final : public CoroutineOutcome {
 public:
  ReportStepOutcome(std::shared_ptr<detail::PythonTaskState> state, std::shared_ptr<StepReply> reply,
                    std::shared_ptr<LoopBridge> loop)
      : state_(std::move(state)), reply_(std::move(reply)), loop_(std::move(loop)) {}

  void returned(PyObject* value) override {
    state_->task.reset();
    reply_->send(guarded_output_of(value));
    after_send();
  }
  void raised(PythonError error) override {
    state_->task.reset();
    reply_->send(failure_of(error));
    after_send();
  }

 private:
  // A chain of steps hands the loop one step at a time: when this was the only step in flight, the
  // next one is usually microseconds away, and waiting for it beats sleeping and being woken.
  void after_send() {
    if (loop_->end_await() == 0) loop_->linger(kLingerWindow);
  }

  std::shared_ptr<detail::PythonTaskState> state_;
  std::shared_ptr<StepReply> reply_;
  std::shared_ptr<LoopBridge> loop_;
};

/// Starts one coroutine step on the loop's thread: converts the event, calls the function, and runs
/// the coroutine as an asyncio task (named after the step) in the step's session scope; its outcome
/// goes back to the engine as soon as the task ends.
class StartCoroutineStep final : public LoopJob {
 public:
  StartCoroutineStep(std::shared_ptr<const StepFunction> function, engine::EventPtr event, engine::Context context,
                     std::shared_ptr<engine::SessionRefRegistry> registry,
                     std::shared_ptr<detail::PythonTaskState> state, rt::oneshot::Sender<StepOutcome> sender)
      : function_(std::move(function)),
        event_(std::move(event)),
        context_(std::move(context)),
        registry_(std::move(registry)),
        state_(std::move(state)),
        reply_(std::make_shared<StepReply>(std::move(sender))) {}

  void run_on_loop() override {
    if (state_->abandoned.load(std::memory_order_acquire) || context_.steps_stopped()) {
      function_->locals->loop->end_await();
      return;
    }
    try {
      Ref argument = step_argument(*event_, registry_);
      Ref ctx = new_context(std::move(context_));  // the job's last use of it
      Ref coroutine = call2(function_->func.get(), ctx.get(), argument.get());
      // The session scope: the task starts in its own copy of the caller's context with
      // `_ploven_session_registry` already set to the run's registry, as `_ploven_run_step` would
      // set it first thing inside the task, without a coroutine frame of its own.
      Ref context = function_->session_context->copy_for(registry_);
      auto report = std::make_unique<ReportStepOutcome>(state_, reply_, function_->locals->loop);
      Ref driver = drive_coroutine(std::move(coroutine), std::move(report));
      state_->task =
          detail::create_task_in(*function_->locals, driver.get(), context.get(), function_->task_name.get());
    } catch (const PythonError& error) {
      reply_->send(failure_of(error));  // nothing runs: the failure goes back at once
      function_->locals->loop->end_await();
    }
  }

 private:
  std::shared_ptr<const StepFunction> function_;
  engine::EventPtr event_;
  engine::Context context_;
  std::shared_ptr<engine::SessionRefRegistry> registry_;
  std::shared_ptr<detail::PythonTaskState> state_;
  std::shared_ptr<StepReply> reply_;
};

// Keeps the task runnable (yielding to the worker's other tasks between looks) until the outcome is
// there or the window has passed, so the worker does not park and need waking for it.
rt::Task<void> stay_ready_for(const rt::oneshot::Receiver<StepOutcome>& receiver, std::chrono::nanoseconds window,
                              SpinBudget& budget) {
  if (!budget.should_try()) co_return;
  const auto deadline = std::chrono::steady_clock::now() + window;
  while (!receiver.is_terminated()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      budget.record(false);
      co_return;
    }
    co_await rt::yield_now();
  }
  budget.record(true);
}

rt::Task<engine::StepOutput> invoke_coroutine(std::shared_ptr<const StepFunction> function, engine::EventPtr event,
                                              engine::Context context,
                                              std::shared_ptr<engine::SessionRefRegistry> registry) {
  auto [sender, receiver] = rt::oneshot::channel<StepOutcome>();
  auto state = std::make_shared<detail::PythonTaskState>();
  const std::shared_ptr<LoopBridge> loop = function->locals->loop;
  // Destroyed without being disarmed (the engine gave up on this invocation): the task is cancelled.
  detail::CancelUnlessFinished cancel_on_exit(loop, state);
  auto job = std::make_unique<StartCoroutineStep>(std::move(function), std::move(event), std::move(context),
                                                  std::move(registry), state, std::move(sender));
  const bool only_one = loop->begin_await() == 1;
  if (!loop->post(std::move(job))) {
    loop->end_await();
    cancel_on_exit.disarm();
    throw BridgeError::loop_closed();
  }
  // The only step in flight on its loop, as in a chain: its outcome is usually back within
  // microseconds, and waiting for it here beats parking this thread and being woken.
  if (only_one) co_await stay_ready_for(receiver, kSpinWindow, loop->reply_wait_budget());
  std::optional<StepOutcome> outcome = co_await receiver.recv();
  cancel_on_exit.disarm();
  if (!outcome) throw BridgeError::loop_closed();
  co_return into_output(std::move(*outcome));
}

rt::Task<engine::StepOutput> invoke_plain(std::shared_ptr<const StepFunction> function, engine::EventPtr event,
                                          engine::Context context,
                                          std::shared_ptr<engine::SessionRefRegistry> registry) {
  StepOutcome outcome = call_python_blocking([&] { return run_plain_step(*function, *event, context, registry); });
  co_return into_output(std::move(outcome));
}

}  // namespace

Ref SessionContext::copy_for(const std::shared_ptr<engine::SessionRefRegistry>& registry) {
  if (!base_ || registry_ != registry.get()) {
    Ref base = detail::copy_task_context(*locals_);
    if (PyContext_Enter(base.get()) < 0) throw_python_error();
    Ref handle = new_session_registry_handle(registry);
    Ref token = Ref::steal(PyContextVar_Set(session_registry_variable().get(), handle.get()));
    if (PyContext_Exit(base.get()) < 0 || !token) throw_python_error();
    base_ = std::move(base);
    registry_ = registry.get();
  }
  Ref copy = Ref::steal(PyContext_Copy(base_.get()));
  if (!copy) throw_python_error();
  return copy;
}

rt::Task<engine::StepOutput> PythonStepHandler::call(engine::EventPtr event, engine::Context context) const {
  std::shared_ptr<engine::SessionRefRegistry> registry = context.session_refs();
  rt::Task<engine::StepOutput> body =
      function_->is_async ? invoke_coroutine(function_, std::move(event), std::move(context), registry)
                          : invoke_plain(function_, std::move(event), std::move(context), registry);
  // Code the step reaches in the engine finds the run's registry and the caller's loop.
  return task_locals.scope(function_->locals, engine::with_current_registry(std::move(registry), std::move(body)));
}

}  // namespace ploven::py
