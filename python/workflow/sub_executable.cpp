#include "python/workflow/sub_executable.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "engine/core/debug_text.h"
#include "engine/core/error.h"
#include "python/abstract_base.h"
#include "python/bind/asyncio.h"
#include "python/bind/entered_context.h"
#include "python/convert.h"
#include "python/coroutine_check.h"
#include "python/registry.h"
#include "python/session_scope.h"
#include "python/workflow/context.h"
#include "python/workflow/step_handler.h"

namespace ploven::py {

namespace {

constexpr std::string_view kSetupFailed = "SubExecutable.execute setup failed: ";
constexpr std::string_view kRaised = "SubExecutable.execute raised: ";
constexpr std::string_view kNotJson = "SubExecutable.execute returned a non-JSON-serializable value: ";
constexpr std::string_view kNotAwaitable =
    "TypeError: SubExecutable.execute did not return an awaitable coroutine (override it with `async def`): ";

/// How one call ended: the result, or the whole failure message (made under the interpreter lock).
using CallOutcome = std::variant<codec::Json, std::string>;

std::string failure(std::string_view stage, const std::string& error_text) { return std::string(stage) + error_text; }

[[noreturn]] void fail(std::string message) { throw engine::WorkflowError::validation_failed(std::move(message)); }

/// The interned attribute name, kept for the process.
PyObject* execute_name() {
  static PyObject* const name = PyUnicode_InternFromString("execute");
  if (name == nullptr) throw_python_error();
  return name;
}

/// The awaited result as JSON (None as null; other objects through the value conversion, which refuses
/// what JSON cannot hold: the result must be JSON-serializable), or the failure message. Lock held.
CallOutcome result_outcome(PyObject* result) {
  if (result == Py_None) return codec::Json();
  try {
    return py_to_json(result);
  } catch (const PythonError& error) {
    return failure(kNotJson, exception_display(error.value()));
  }
}

/// One `execute(input, ctx)` call as a call of the road: the input as a Python value (session
/// references resolve in the parent's registry), a new `Context` on the parent's run, the call, and
/// the awaiting of whatever it returned (anything that is not awaitable fails there, as `await` does)
/// in the parent run's session scope.
class ExecuteCall final : public PythonCall<CallOutcome> {
 public:
  ExecuteCall(PyObject* instance, std::shared_ptr<const void> owner, codec::Json input, engine::Context context,
              std::shared_ptr<engine::SessionRefRegistry> registry)
      : instance_(instance),
        owner_(std::move(owner)),
        input_(std::move(input)),
        context_(std::move(context)),
        registry_(std::move(registry)) {}

  Ref context_vars(const AsyncioLocals& locals) override {
    outside_session_scope_ = copy_context_vars(locals);
    return with_session_registry(locals, registry_);
  }

  Ref call() override {
    ThreadRegistryScope registry_scope(registry_);
    Ref argument = json_to_py(input_, Trust::Trusted);
    Ref ctx = new_context(context_);
    PyObject* args[] = {instance_, argument.get(), ctx.get()};
    return checked(PyObject_VectorcallMethod(execute_name(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  }

  bool awaits(PyObject*) override { return true; }

  // The result is converted as the caller's own value, outside the session scope: a value JSON cannot
  // hold is refused, not kept by reference in the parent's registry.
  CallOutcome convert(PyObject* value) override {
    EnteredContextVars outside(std::move(outside_session_scope_));
    return result_outcome(value);
  }

 private:
  PyObject* instance_;                 // kept alive by the adapter
  std::shared_ptr<const void> owner_;  // the adapter
  codec::Json input_;
  engine::Context context_;
  std::shared_ptr<engine::SessionRefRegistry> registry_;
  Ref outside_session_scope_;
};

/// The message of a failed call, by the stage that failed.
std::string failure_of(const PythonCallError& error) {
  return failure(error.stage() == PythonCallError::Stage::Call ? kSetupFailed : kRaised, error.what());
}

/// Whether `instance.execute` is a coroutine function: calling it then only makes a coroutine, which is
/// cheap enough for the asyncio loop's thread. Lock held; a failed lookup counts as no.
bool has_async_execute(PyObject* instance) {
  Ref execute = Ref::steal(PyObject_GetAttr(instance, execute_name()));
  static PyObject* const inspect = PyImport_ImportModule("inspect");
  if (!execute || inspect == nullptr) {
    clear_error_for_fallback();
    return false;
  }
  return is_coroutine_function(inspect, execute.get());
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
    ClassSpec s = subclassable_base_spec(
        "SubExecutable",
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
        "            return {\"value\": input[\"value\"] * 2}",
        &abstract_base_new);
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
  if (!locals_ || !locals_->asyncio_loop) fail(std::string(kSetupFailed) + BridgeError::no_loop().what());
  std::shared_ptr<engine::SessionRefRegistry> registry = context.session_refs();
  // Calling an `async def` only makes its coroutine, which the loop's thread can do; a plain `execute`
  // may do all its work in the call, so it runs on a Python thread.
  const CallOn where = async_execute_ ? CallOn::Loop : CallOn::Thread;
  auto call = std::make_unique<ExecuteCall>(instance_.get(), shared_from_this(), std::move(input), std::move(context),
                                            std::move(registry));
  CallOutcome outcome;
  try {
    outcome = co_await call_python<CallOutcome>(locals_, where, std::move(call));
  } catch (const PythonCallError& error) {
    outcome = failure_of(error);
  } catch (const BridgeError& error) {  // the loop is closed, or blocked by a synchronous wait
    outcome = std::string(kSetupFailed) + std::string(kNotAwaitable) + error.what();
  }
  if (auto* message = std::get_if<std::string>(&outcome)) fail(std::move(*message));
  co_return std::move(std::get<codec::Json>(outcome));
}

void add_sub_executable_class(PyObject* module) { module_add_class(module, sub_executable_type); }

}  // namespace ploven::py
