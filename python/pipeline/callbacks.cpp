#include "python/pipeline/callbacks.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "python/arguments.h"
#include "python/bind/asyncio.h"
#include "python/bind/entered_context.h"
#include "python/convert.h"
#include "python/pipeline/records.h"
#include "python/pipeline/stage.h"
#include "python/pipeline/state_view.h"

namespace ploven::py {

namespace {

/// A Python callable failed; `what()` is its exception's one-line text.
class CallbackFailed : public Error {
 public:
  using Error::Error;
};

/// One callable with the locals of the call that started the run. Immutable; released (queued when
/// need be) by whichever thread drops the last engine callable holding it.
struct PyCallable {
  Ref callable;
  Locals locals;
};

using CallableRef = std::shared_ptr<const PyCallable>;

/// What the synchronous call gave: the converted value, or a coroutine still to await.
template <class T>
using FirstStep = std::variant<T, Ref>;

Ref call_with(PyObject* callable, const std::vector<PyObject*>& args) {
  Ref result = Ref::steal(PyObject_Vectorcall(callable, args.data(), args.size(), nullptr));
  if (!result) throw_python_error();
  return result;
}

/// Calls the callable with what `make_args` gives (interpreter lock held, on this runtime thread), then
/// awaits a returned coroutine on the run's loop; `convert` turns the final result into T (lock held).
/// Every Python failure becomes CallbackFailed with the exception's text.
template <class T, class MakeArgs, class Convert>
rt::Task<T> call_callable(CallableRef callable, MakeArgs make_args, Convert convert) {
  FirstStep<T> first = call_python_blocking([&]() -> FirstStep<T> {
    try {
      // A plain callable sees the context variables of the call that started the run, in a copy of
      // its own; a coroutine runs in such a copy as its task's context.
      EnteredContext entered(detail::copy_task_context(*callable->locals));
      Ref result = call_with(callable->callable.get(), make_args());
      if (PyCoro_CheckExact(result.get())) return FirstStep<T>(std::move(result));
      return FirstStep<T>(convert(result.get()));
    } catch (const PythonError& error) {
      throw CallbackFailed(exception_display(error.value()));
    }
  });
  if (auto* value = std::get_if<T>(&first)) co_return std::move(*value);
  auto start = [coroutine = std::move(std::get<Ref>(first))]() mutable { return std::move(coroutine); };
  std::optional<std::string> failure;
  try {
    rt::Task<T> awaited = await_python<T>(callable->locals, std::move(start), convert);
    co_return co_await std::move(awaited);
  } catch (const PythonError& error) {
    failure = call_python_blocking([&] { return exception_display(error.value()); });
  }
  throw CallbackFailed(std::move(*failure));
}

/// Calls `callable(view, extra...)` with a `PipelineState` view of `state`, which stays bound until the
/// call (and its coroutine) has finished.
template <class T, class Convert>
rt::Task<T> call_with_state(CallableRef callable, const pipeline::PipelineState& state, std::optional<std::uint32_t> rounds,
                            Convert convert) {
  std::optional<StateViewScope> view;
  Ref rounds_object;
  auto make_args = [&] {
    view.emplace(state);
    std::vector<PyObject*> args{view->view()};
    if (rounds) {
      rounds_object = to_python(static_cast<std::uint64_t>(*rounds));
      args.push_back(rounds_object.get());
    }
    return args;
  };
  rt::Task<T> call = call_callable<T>(std::move(callable), std::move(make_args), std::move(convert));
  T result = co_await std::move(call);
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

std::monostate ignore_result(PyObject*) { return {}; }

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
  Ref argument;
  auto make_args = [&] {
    argument = make_argument();
    return std::vector<PyObject*>{argument.get()};
  };
  rt::Task<std::monostate> call = call_callable<std::monostate>(std::move(callable), std::move(make_args), &ignore_result);
  co_await std::move(call);
}

}  // namespace

pipeline::PersistCallback persist_callback(Ref callable, Locals locals) {
  return [callable = shared(std::move(callable), std::move(locals))](pipeline::PipelineSnapshot snapshot) {
    return persist_with(callable, [snapshot = std::move(snapshot)]() mutable {
      return wrap_pipeline_snapshot(std::move(snapshot));
    });
  };
}

pipeline::PersistJsonCallback persist_json_callback(Ref callable, Locals locals) {
  return [callable = shared(std::move(callable), std::move(locals))](std::string text) {
    return persist_with(callable, [text = std::move(text)] { return to_python(std::string_view(text)); });
  };
}

}  // namespace ploven::py
