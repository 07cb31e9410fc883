#include "python/workflow/sub_executable.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "engine/debug_text.h"
#include "engine/error.h"
#include "python/abstract_base.h"
#include "python/bind/asyncio.h"
#include "python/convert.h"
#include "python/registry.h"
#include "python/workflow/context.h"
#include "python/workflow/session_ref.h"

namespace ploven::py {

namespace {

constexpr std::string_view kSetupFailed = "SubExecutable.execute setup failed: ";
constexpr std::string_view kRaised = "SubExecutable.execute raised: ";
constexpr std::string_view kNotJson = "SubExecutable.execute returned a non-JSON-serializable value: ";
constexpr std::string_view kNotAwaitable =
    "TypeError: SubExecutable.execute did not return an awaitable coroutine (override it with `async def`): ";

/// How one call ended: the result, or the whole failure message (made where the Python error was, under
/// the interpreter lock, so the waiting engine thread never needs it).
using CallOutcome = std::variant<codec::Json, std::string>;

std::string failure(std::string_view stage, const PythonError& error) {
  return std::string(stage) + exception_display(error.value());
}

[[noreturn]] void fail(std::string message) { throw engine::WorkflowError::validation_failed(std::move(message)); }

/// The interned attribute name, kept for the process.
PyObject* execute_name() {
  static PyObject* const name = PyUnicode_InternFromString("execute");
  if (name == nullptr) throw_python_error();
  return name;
}

/// Setup, on a runtime thread holding the lock: the input as a Python value (session references resolve
/// in the parent's registry), a new `Context` on the parent's run, and the call. The returned object, or
/// the failure message.
std::variant<Ref, std::string> call_execute(PyObject* instance, const codec::Json& input,
                                            const engine::Context& context,
                                            const std::shared_ptr<engine::SessionRefRegistry>& registry) {
  try {
    ThreadRegistryScope registry_scope(registry);
    Ref argument = json_to_py(input, Trust::Trusted);
    Ref ctx = new_context(context);
    PyObject* args[] = {instance, argument.get(), ctx.get()};
    Ref returned = Ref::steal(PyObject_VectorcallMethod(execute_name(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!returned) throw_python_error();
    return returned;
  } catch (const PythonError& error) {
    return failure(kSetupFailed, error);
  }
}

/// The outcome of the finished asyncio task: its result as JSON (None as null; other objects through the
/// value conversion, which refuses what JSON cannot hold: the result must be JSON-serializable), or the
/// failure message.
CallOutcome finished_outcome(PyObject* task) {
  Ref result;
  try {
    result = detail::task_result(task);
  } catch (const PythonError& error) {
    return failure(kRaised, error);
  }
  if (result.get() == Py_None) return codec::Json();
  try {
    return py_to_json(result.get());
  } catch (const PythonError& error) {
    return failure(kNotJson, error);
  }
}

/// Runs the returned object on the loop as an asyncio task, inside the parent run's session scope, and
/// sends its outcome back when the task ends. Loop thread, lock held.
class AwaitExecute final : public LoopJob {
 public:
  AwaitExecute(Locals locals, std::shared_ptr<detail::PythonTaskState> state, Ref awaitable,
               std::shared_ptr<engine::SessionRefRegistry> registry, rt::oneshot::Sender<CallOutcome> sender)
      : locals_(std::move(locals)),
        state_(std::move(state)),
        awaitable_(std::move(awaitable)),
        registry_(std::move(registry)),
        sender_(std::move(sender)) {}

  void run_on_loop() override {
    if (state_->abandoned.load(std::memory_order_acquire)) return;
    try {
      // `_ploven_run_step` sets the session registry inside the task, then awaits the object: anything
      // awaitable works, and anything else fails inside the task with the interpreter's TypeError.
      Ref handle = new_session_registry_handle(registry_);
      PyObject* args[] = {handle.get(), awaitable_.get()};
      Ref coroutine = Ref::steal(PyObject_Vectorcall(run_step_helper().get(), args, 2, nullptr));
      if (!coroutine) throw_python_error();
      Ref task = detail::create_task(*locals_, coroutine.get());
      state_->task = task.clone();
      auto report = [state = state_, sender = std::move(sender_)](PyObject* finished) mutable {
        state->task.reset();
        sender.send(finished_outcome(finished));
      };
      detail::add_done_callback(task.get(), make_callback(std::move(report)));
    } catch (const PythonError& error) {
      sender_.send(std::string(kSetupFailed) + std::string(kNotAwaitable) + exception_display(error.value()));
    } catch (const std::exception& error) {
      sender_.send(std::string(kSetupFailed) + std::string(kNotAwaitable) + error.what());
    }
  }

 private:
  Locals locals_;
  std::shared_ptr<detail::PythonTaskState> state_;
  Ref awaitable_;
  std::shared_ptr<engine::SessionRefRegistry> registry_;
  rt::oneshot::Sender<CallOutcome> sender_;
};

/// Hands `awaitable` to the loop of `locals` and waits for its outcome, holding no thread. Destroyed
/// while waiting (the engine gave up on the call), it cancels the asyncio task.
rt::Task<CallOutcome> await_on_loop(Locals locals, Ref awaitable, std::shared_ptr<engine::SessionRefRegistry> registry) {
  if (locals->sync_wait) {
    co_return std::string(kSetupFailed) + std::string(kNotAwaitable) + BridgeError::would_deadlock().what();
  }
  auto [sender, receiver] = rt::oneshot::channel<CallOutcome>();
  auto state = std::make_shared<detail::PythonTaskState>();
  const std::shared_ptr<LoopBridge> loop = locals->loop;
  detail::CancelUnlessFinished cancel_on_exit(loop, state);
  auto job = std::make_unique<AwaitExecute>(std::move(locals), state, std::move(awaitable), std::move(registry),
                                            std::move(sender));
  if (!loop->post(std::move(job))) {
    cancel_on_exit.disarm();
    co_return std::string(kSetupFailed) + std::string(kNotAwaitable) + BridgeError::loop_closed().what();
  }
  std::optional<CallOutcome> outcome = co_await receiver.recv();
  cancel_on_exit.disarm();
  if (!outcome) co_return std::string(kRaised) + BridgeError::loop_closed().what();
  co_return std::move(*outcome);
}

// ---- the Python base class ----

constexpr Param kExecuteParams[] = {{"input"}, {"ctx"}};
constexpr Signature kExecuteSignature("execute", kExecuteParams);

Ref default_execute(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<2> bound = bind<2>(kExecuteSignature, args, nargs, kwnames);
  if (!PyObject_TypeCheck(bound[1], context_type().get())) throw_wrong_type({"execute", "ctx"}, "Context", bound[1]);
  throw_not_overridden("SubExecutable.execute must be overridden by an `async def` in a subclass");
}

const ClassSpec& sub_executable_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s;
    s.name = "SubExecutable";
    s.doc =
        "SubExecutable()\n--\n\n"
        "Base class for Python code that runs as the body of a sub-pipeline step.\n\n"
        "Override ``async def execute(self, input, ctx)``: it receives the step's opaque JSON input as\n"
        "a native Python value and the parent :class:`Context` (so it reads and writes the parent's\n"
        "state), and returns the step's terminal result as any JSON-serializable value. The result\n"
        "reaches the parent as the event \"<step_name>::output\".\n\n"
        "One object serves every run and every concurrent call: keep per-call state in local\n"
        "variables of ``execute``, not on the object.\n\n"
        "Example:\n"
        "    class Doubler(SubExecutable):\n"
        "        async def execute(self, input, ctx):\n"
        "            return {\"value\": input[\"value\"] * 2}";
    s.flags = Py_TPFLAGS_BASETYPE;
    s.slots = {{Py_tp_new, reinterpret_cast<void*>(&abstract_base_new)}};
    s.methods = {
        method<default_execute>("execute",
                                "execute($self, input, ctx)\n--\n\n"
                                "Run the sub-executable and return its JSON-serializable result.\n\n"
                                "Args:\n"
                                "    input: The opaque input payload (a native Python value).\n"
                                "    ctx: The parent :class:`Context`."),
    };
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot sub_executable_type(&sub_executable_spec);

std::string PySubExecutableAdapter::debug_description() const {
  char address[32];
  std::snprintf(address, sizeof address, "Py(%p)", static_cast<void*>(instance_.get()));
  std::string out;
  engine::DebugStruct debug(out, "PySubExecutableAdapter", false);
  debug.field("instance") += address;
  debug.finish();
  return out;
}

rt::Task<codec::Json> PySubExecutableAdapter::execute(codec::Json input, engine::Context context) const {
  if (!locals_ || !locals_->loop) fail(std::string(kSetupFailed) + BridgeError::no_loop().what());
  std::shared_ptr<engine::SessionRefRegistry> registry = context.session_refs();
  // The call runs whatever a plain `execute` does, so this thread first hands its other work away.
  std::variant<Ref, std::string> setup =
      call_python_blocking([&] { return call_execute(instance_.get(), input, context, registry); });
  if (auto* message = std::get_if<std::string>(&setup)) fail(std::move(*message));
  CallOutcome outcome = co_await await_on_loop(locals_, std::move(std::get<Ref>(setup)), std::move(registry));
  if (auto* message = std::get_if<std::string>(&outcome)) fail(std::move(*message));
  co_return std::move(std::get<codec::Json>(outcome));
}

void add_sub_executable_class(PyObject* module) { module_add_class(module, sub_executable_type); }

}  // namespace ploven::py
