#pragma once
// Step declaration: the `step` decorator and the `_StepWrapper` it makes. A wrapper records what the
// engine needs to route events to a Python function (name, accepted and emitted event types,
// concurrency limit, whether it is a coroutine function); every run start reads its current values
// (see compile.h). Interpreter lock held throughout.

#include <cstdint>
#include <string>
#include <vector>

#include "python/bind/class.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// What a `_StepWrapper` holds. `name`, `func` and `is_async` never change; the rest may be replaced
/// through the wrapper's properties (under its exclusive borrow).
struct StepWrapper {
  std::string name;
  std::vector<std::string> accepts;
  std::vector<std::string> emits;
  Ref func;
  std::uint64_t max_concurrency = 0;  // 0: unlimited
  bool is_async = false;
};

extern TypeSlot step_wrapper_type;

/// The wrapper behind `object` when it is a `_StepWrapper`, else nullptr.
Instance<StepWrapper>* as_step_wrapper(PyObject* object);

/// Adds the function `step` and the class `_StepWrapper` to the module, in that order.
void add_step_declaration(PyObject* module);

}  // namespace ploven::py
