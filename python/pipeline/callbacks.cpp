#include "python/pipeline/callbacks.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "python/argument_checks.h"
#include "python/bind/asyncio.h"
#include "python/convert.h"
#include "python/pipeline/record_classes.h"
#include "python/pipeline/stage_classes.h"
#include "python/pipeline/state_view.h"

namespace ploven::py {

namespace {

/// A Python callable failed; `what()` is its exception's one-line text, and the exception is the
/// cause of what the failure becomes in Python.
class CallbackFailed : public Error, public CarriesPythonCause {
 public:
  explicit CallbackFailed(const PythonCallError& error) : Error(error.what()), cause_(error.exception()) {}
  const PythonCause& python_cause() const noexcept override { return cause_; }

 private:
  PythonCause cause_;
};

/// One callable with the locals of the call that started the run. Immutable; released (queued when
/// need be) by whichever thread drops the last engine callable holding it.
struct PyCallable {
  Ref callable;
  Locals locals;
};

using CallableRef = std::shared_ptr<const PyCallable>;

/// The `PipelineState` view a callable sees, shared by the engine frame that owns the state and the
/// call: the call binds it, and the frame unbinds it when it ends (also when it gave up on the call),
/// so a view kept by Python code never outlives the state. Used with the interpreter lock held.
struct StateViewLease {
  explicit StateViewLease(const pipeline::PipelineState& bound) : state(&bound) {}
  const pipeline::PipelineState* state;  // nullptr once the frame ended
  std::optional<StateViewScope> scope;
};

/// Unbinds the lease when the engine frame ends. Takes the interpreter lock.
class EndLeaseOnExit {
 public:
  explicit EndLeaseOnExit(std::shared_ptr<StateViewLease> lease) : lease_(std::move(lease)) {}
  EndLeaseOnExit(const EndLeaseOnExit&) = delete;
  EndLeaseOnExit& operator=(const EndLeaseOnExit&) = delete;
  ~EndLeaseOnExit() {
    GilGuard gil;
    lease_->state = nullptr;
    lease_->scope.reset();
  }

 private:
  std::shared_ptr<StateViewLease> lease_;
};

/// One call of a pipeline callable as a call of the road: on a Python thread (a plain callable may
/// block), in a copy of the context variables of the call that started the run; a coroutine it returns
/// is awaited on the run's asyncio loop in that same copy. `convert` turns the final result into T.
template <class T, class Convert>
class CallbackCall : public PythonCall<T> {
 public:
  CallbackCall(CallableRef callable, Convert convert) : callable_(std::move(callable)), convert_(std::move(convert)) {}

  Ref call() final {
    std::vector<PyObject*> args = arguments();
    return checked(PyObject_Vectorcall(callable_->callable.get(), args.data(), args.size(), nullptr));
  }
  T convert(PyObject* value) final { return convert_(value); }

 protected:
  /// The positional arguments, kept alive by the call object. Lock held.
  virtual std::vector<PyObject*> arguments() = 0;

 private:
  CallableRef callable_;
  Convert convert_;
};

/// `callable(view)` or `callable(view, rounds)` with the lease's `PipelineState` view.
template <class T, class Convert>
class StateCall final : public CallbackCall<T, Convert> {
 public:
  StateCall(CallableRef callable, std::shared_ptr<StateViewLease> lease, std::optional<std::uint32_t> rounds,
            Convert convert)
      : CallbackCall<T, Convert>(std::move(callable), std::move(convert)), lease_(std::move(lease)), rounds_(rounds) {}

 private:
  std::vector<PyObject*> arguments() override {
    if (lease_->state == nullptr) throw BridgeError::loop_closed();  // the engine gave up meanwhile
    lease_->scope.emplace(*lease_->state);
    std::vector<PyObject*> args{lease_->scope->view()};
    if (rounds_) {
      rounds_object_ = to_python(static_cast<std::uint64_t>(*rounds_));
      args.push_back(rounds_object_.get());
    }
    return args;
  }

  std::shared_ptr<StateViewLease> lease_;
  std::optional<std::uint32_t> rounds_;
  Ref rounds_object_;
};

std::monostate ignore_result(PyObject*) { return {}; }
using IgnoreResult = std::monostate (*)(PyObject*);

/// `callable(argument)`, ignoring the result: the persistence callbacks.
class PersistCall final : public CallbackCall<std::monostate, IgnoreResult> {
 public:
  PersistCall(CallableRef callable, std::function<Ref()> make_argument)
      : CallbackCall(std::move(callable), &ignore_result), make_argument_(std::move(make_argument)) {}

 private:
  std::vector<PyObject*> arguments() override {
    argument_ = make_argument_();
    return {argument_.get()};
  }

  std::function<Ref()> make_argument_;
  Ref argument_;
};

/// Makes the call through the road; every Python failure becomes CallbackFailed with the exception's
/// text.
template <class T, class Convert>
rt::Task<T> call_callable(Locals locals, std::unique_ptr<CallbackCall<T, Convert>> call) {
  try {
    co_return co_await call_python<T>(std::move(locals), CallOn::Thread, std::move(call));
  } catch (const PythonCallError& error) {
    throw CallbackFailed(error);
  }
}

/// Calls `callable(view, rounds...)` with a `PipelineState` view of `state`, which stays bound until the
/// call (and its coroutine) has finished.
template <class T, class Convert>
rt::Task<T> call_with_state(CallableRef callable, const pipeline::PipelineState& state, std::optional<std::uint32_t> rounds,
                            Convert convert) {
  auto lease = std::make_shared<StateViewLease>(state);
  EndLeaseOnExit end_lease(lease);
  Locals locals = callable->locals;
  std::unique_ptr<CallbackCall<T, Convert>> call =
      std::make_unique<StateCall<T, Convert>>(std::move(callable), lease, rounds, std::move(convert));
  T result = co_await call_callable<T, Convert>(std::move(locals), std::move(call));
  co_return result;
}

bool strict_truth(PyObject* result) {
  if (PyBool_Check(result)) return result == Py_True;
  if (!is_numpy_bool(result)) return false;
  const int truth = PyObject_IsTrue(result);
  if (truth < 0) throw_python_error();
  return truth == 1;
}

pipeline::LoopDecision decision_from(PyObject* result) {
  if (std::optional<pipeline::LoopDecision> decision = loop_decision_of(result)) return std::move(*decision);
  return pipeline::LoopDecision::abort("loop `until` callback did not return a LoopDecision");
}

CallableRef shared(Ref callable, Locals locals) {
  return std::make_shared<const PyCallable>(PyCallable{std::move(callable), std::move(locals)});
}

}  // namespace

pipeline::InputMapper input_mapper_callback(Ref callable, Locals locals) {
  return [callable = shared(std::move(callable), std::move(locals))](const pipeline::PipelineState& state) {
    return call_with_state<codec::Json>(callable, state, std::nullopt, [](PyObject* result) { return py_to_json(result); });
  };
}

pipeline::StageCondition condition_callback(Ref callable, Locals locals) {
  return [callable = shared(std::move(callable), std::move(locals))](const pipeline::PipelineState& state) {
    return call_with_state<bool>(callable, state, std::nullopt, &strict_truth);
  };
}

pipeline::LoopPredicate until_callback(Ref callable, Locals locals) {
  return [callable = shared(std::move(callable), std::move(locals))](const pipeline::PipelineState& state,
                                                                     std::uint32_t rounds) {
    return call_with_state<pipeline::LoopDecision>(callable, state, rounds, &decision_from);
  };
}

namespace {

rt::Task<void> persist_with(CallableRef callable, std::function<Ref()> make_argument) {
  Locals locals = callable->locals;
  std::unique_ptr<CallbackCall<std::monostate, IgnoreResult>> call =
      std::make_unique<PersistCall>(std::move(callable), std::move(make_argument));
  co_await call_callable<std::monostate, IgnoreResult>(std::move(locals), std::move(call));
}

}  // namespace

pipeline::PersistCallback persist_callback(Ref callable, Locals locals) {
  return [callable = shared(std::move(callable), std::move(locals))](pipeline::PipelineSnapshot snapshot) {
    return persist_with(callable, [snapshot = std::move(snapshot)] { return wrap_pipeline_snapshot(snapshot); });
  };
}

pipeline::PersistJsonCallback persist_json_callback(Ref callable, Locals locals) {
  return [callable = shared(std::move(callable), std::move(locals))](std::string text) {
    return persist_with(callable, [text = std::move(text)] { return to_python(std::string_view(text)); });
  };
}

}  // namespace ploven::py
