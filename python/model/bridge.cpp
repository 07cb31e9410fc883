#include "python/model/bridge.h"

#include <utility>
#include <vector>

#include "python/types/classes.h"

namespace ploven::py {

namespace {

/// A failure before the coroutine exists: its text is the whole setup error ("RuntimeError: ...").
class SetupFailure : public Error {
 public:
  using Error::Error;
};

}  // namespace

Ref ResponseCall::call() {
  Ref returned;
  try {
    returned = make_call();
  } catch (PythonError& error) {
    if (stops_the_program(reinterpret_cast<PyObject*>(Py_TYPE(error.value())))) throw;
    throw SetupFailure(std::string("RuntimeError: ") + callee_.what +
                       " raised before yielding a coroutine: " + exception_display(error.value()));
  }
  if (!is_awaitable(returned.get())) {
    throw SetupFailure(std::string("TypeError: ") + callee_.what + " must be an async def returning a coroutine: " +
                       "TypeError: '" + Py_TYPE(returned.get())->tp_name + "' object can't be awaited");
  }
  return returned;
}

PyObject* ResponseCall::task_name() {
  // One interned name per callee (there are a handful), kept for the process.
  static std::vector<std::pair<const char*, PyObject*>> names;
  for (const auto& [what, name] : names) {
    if (what == callee_.what) return name;
  }
  PyObject* name = PyUnicode_InternFromString(callee_.what);
  if (name == nullptr) throw_python_error();
  names.emplace_back(callee_.what, name);
  return name;
}

llm::ModelResponse ResponseCall::convert(PyObject* value) {
  if (Py_TYPE(value) == model_response_type.get()) {
    // A response that nothing but this call still holds (the road drops it right after; the class has
    // no subclasses and no weak references) gives its value up instead of a copy.
    std::shared_ptr<llm::ModelResponse>& held = reinterpret_cast<Instance<llm::ModelResponse>*>(value)->value;
    if (Py_REFCNT(value) == 1 && held.use_count() == 1) return std::move(*held);
    return *held;
  }
  return model_response_from_py(value, std::string(callee_.what) + " must return ModelResponse or a compatible dict: ");
}

rt::Task<llm::ModelResponse> call_for_response(ResponseCallee callee, std::unique_ptr<ResponseCall> call) {
  std::string failure;
  try {
    co_return co_await call_python<llm::ModelResponse>(current_locals(), CallOn::Loop, std::move(call));
  } catch (const SetupFailure& error) {
    failure = std::string("dispatch setup failed: ") + error.what();
  } catch (const BridgeError& error) {
    failure = std::string("dispatch setup failed: ") + error.what();
  } catch (const PythonCallError& error) {
    failure = error.stage() == PythonCallError::Stage::Convert
                  ? std::string("failed to decode ") + callee.what + " result: " + error.what()
                  : std::string(callee.what) + " raised: " + error.what();
  }
  throw ServiceError::provider(callee.label, std::move(failure));
}

}  // namespace ploven::py
