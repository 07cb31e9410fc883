#pragma once
// The road from an engine completion into a Python coroutine that answers it with a model response: a
// Python `Model` subclass's `complete`, a Python middleware's `apply`. The call is made on the caller's
// asyncio loop (the locals the engine task carries), the coroutine awaited there, and its result read as a
// `ModelResponse` (or a dict of its fields). Every failure becomes a provider error of the caller's label
// with one of three message forms:
//   "dispatch setup failed: RuntimeError: <what> raised before yielding a coroutine: <exception>"
//   "dispatch setup failed: TypeError: <what> must be an async def returning a coroutine: <reason>"
//   "<what> raised: <exception>"
//   "failed to decode <what> result: ValueError: <what> must return ModelResponse or a compatible dict: ..."

#include <memory>
#include <string>

#include "llm/types/model.h"
#include "python/bind/asyncio.h"

namespace ploven::py {

/// Who answers: the provider label of the errors ("subclass", "middleware") and the callee's name in
/// their messages ("subclass complete()", "Middleware.apply()").
struct ResponseCallee {
  const char* label;
  const char* what;
};

/// One call of a Python callee that returns an awaitable model response. Lock held in `make_call`.
class ResponseCall : public PythonCall<llm::ModelResponse> {
 public:
  explicit ResponseCall(ResponseCallee callee) : callee_(callee) {}
  /// Makes the Python call and returns what it returned (throws PythonError when it raised).
  virtual Ref make_call() = 0;

  Ref call() final;
  bool awaits(PyObject*) final { return true; }
  /// The callee's name ("subclass complete()"): a name of its own spares asyncio from making one.
  PyObject* task_name() final;
  /// The coroutine starts within the call: one that answers without waiting (a subclass forwarding to
  /// a model that answers at once) then finishes there.
  bool starts_at_once() final { return true; }
  llm::ModelResponse convert(PyObject* value) final;

 private:
  ResponseCallee callee_;
};

/// Runs `call` through the road with the locals of the running engine task and maps its failures as above.
rt::Task<llm::ModelResponse> call_for_response(ResponseCallee callee, std::unique_ptr<ResponseCall> call);

}  // namespace ploven::py
