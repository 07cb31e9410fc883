#include "python/workflow/sub_executable.h"

#include <cstdio>
#include <memory>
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

/// How one call ended: the result, or the whole failure message (made under the interpreter lock, mostly
/// where the Python error was).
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

/// Setup, lock held: the input as a Python value (session references resolve in the parent's registry), a
/// new `Context` on the parent's run, and the call. The returned object, or the failure message.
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

/// A failure to hand the returned object to the loop, told apart from failures of the object itself.
class HandOverFailed : public Error {
 public:
  using Error::Error;
};

/// A setup failed on the loop's thread; `what()` is the whole message.
class SetupFailed : public Error {
 public:
  using Error::Error;
};

/// On the loop's thread: the coroutine that awaits `awaitable` inside `_ploven_run_step`, which first sets
/// the parent run's session registry in the task. Anything awaitable works; anything else fails inside the
/// task with the interpreter's TypeError.
Ref in_session_scope(const std::shared_ptr<engine::SessionRefRegistry>& registry, PyObject* awaitable) {
  try {
    Ref handle = new_session_registry_handle(registry);
    PyObject* args[] = {handle.get(), awaitable};
    Ref coroutine = Ref::steal(PyObject_Vectorcall(run_step_helper().get(), args, 2, nullptr));
    if (!coroutine) throw_python_error();
    return coroutine;
  } catch (const PythonError& error) {
    throw HandOverFailed(exception_display(error.value()));
  }
}

/// On the loop's thread: the awaited result as JSON (None as null; other objects through the value
/// conversion, which refuses what JSON cannot hold: the result must be JSON-serializable), or the failure
/// message.
CallOutcome result_outcome(PyObject* result) {
  if (result == Py_None) return codec::Json();
  try {
    return py_to_json(result);
  } catch (const PythonError& error) {
    return failure(kNotJson, error);
  }
}

/// Awaits what `make_awaitable()` gives (called on the loop's thread, lock held; it may throw SetupFailed)
/// as an asyncio task on the loop of `locals` (see `in_session_scope`), holding no thread; dropped while
/// waiting (the engine gave up on the call), it cancels the task.
template <class MakeAwaitable>
rt::Task<CallOutcome> await_on_loop(Locals locals, MakeAwaitable make_awaitable,
                                    std::shared_ptr<engine::SessionRefRegistry> registry) {
  auto start = [make = std::move(make_awaitable), registry = std::move(registry)]() mutable {
    Ref awaitable = make();
    return in_session_scope(registry, awaitable.get());
  };
  try {
    co_return co_await await_python<CallOutcome>(std::move(locals), std::move(start), &result_outcome);
  } catch (const SetupFailed& error) {
    co_return std::string(error.what());
  } catch (const HandOverFailed& error) {
    co_return std::string(kSetupFailed) + std::string(kNotAwaitable) + error.what();
  } catch (const BridgeError& error) {  // the loop is closed, or blocked by a synchronous wait
    co_return std::string(kSetupFailed) + std::string(kNotAwaitable) + error.what();
  } catch (const PythonError& error) {
    co_return call_python_blocking([&] { return failure(kRaised, error); });
  }
}

/// Whether `instance.execute` is a coroutine function: calling it then only makes a coroutine, which is
/// cheap enough for the loop's thread. Lock held; any failure counts as no.
bool has_async_execute(PyObject* instance) {
  Ref execute = Ref::steal(PyObject_GetAttr(instance, execute_name()));
  static PyObject* const inspect = PyImport_ImportModule("inspect");
  if (!execute || inspect == nullptr) {
    PyErr_Clear();
    return false;
  }
  Ref answer = Ref::steal(PyObject_CallMethod(inspect, "iscoroutinefunction", "O", execute.get()));
  PyErr_Clear();
  return answer.get() == Py_True;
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
    using namespace stub;
    // Subclasses override `execute` with an `async def` (or a method returning an awaitable).
    s.stub = {constructor({}), method("execute", {{"input", any()}, {"ctx", own("Context")}}, awaitable(any()))};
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

PySubExecutableAdapter::PySubExecutableAdapter(Ref instance, Locals locals)
    : instance_(std::move(instance)), locals_(std::move(locals)), async_execute_(has_async_execute(instance_.get())) {}

rt::Task<codec::Json> PySubExecutableAdapter::execute(codec::Json input, engine::Context context) const {
  if (!locals_ || !locals_->loop) fail(std::string(kSetupFailed) + BridgeError::no_loop().what());
  std::shared_ptr<engine::SessionRefRegistry> registry = context.session_refs();
  CallOutcome outcome;
  if (async_execute_) {
    // Calling an `async def` only makes its coroutine: the whole call happens on the loop's thread.
    auto call_on_loop = [self = shared_from_this(), input = std::move(input), context = std::move(context),
                         registry]() -> Ref {
      std::variant<Ref, std::string> setup = call_execute(self->instance_.get(), input, context, registry);
      if (auto* message = std::get_if<std::string>(&setup)) throw SetupFailed(std::move(*message));
      return std::move(std::get<Ref>(setup));
    };
    outcome = co_await await_on_loop(locals_, std::move(call_on_loop), std::move(registry));
  } else {
    // A plain `execute` may do all its work in the call, so this thread first hands its other work away.
    std::variant<Ref, std::string> setup =
        call_python_blocking([&] { return call_execute(instance_.get(), input, context, registry); });
    if (auto* message = std::get_if<std::string>(&setup)) fail(std::move(*message));
    auto returned = [awaitable = std::move(std::get<Ref>(setup))]() mutable { return std::move(awaitable); };
    outcome = co_await await_on_loop(locals_, std::move(returned), std::move(registry));
  }
  if (auto* message = std::get_if<std::string>(&outcome)) fail(std::move(*message));
  co_return std::move(std::get<codec::Json>(outcome));
}

void add_sub_executable_class(PyObject* module) { module_add_class(module, sub_executable_type); }

}  // namespace ploven::py
