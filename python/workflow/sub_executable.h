#pragma once
// Sub-executables written in Python. `SubExecutable` is the base class a user subclasses with
// `async def execute(self, input, ctx)`; `PySubExecutableAdapter` is the engine's face of such an object
// (or of any object with a callable `execute`), which a sub-pipeline step runs with the step's input and
// the parent run's context.

#include <string>

#include "engine/sub_executable.h"
#include "python/bind/class.h"
#include "python/bind/loop.h"

namespace ploven::py {

extern TypeSlot sub_executable_type;

/// Runs a Python object's `execute(input, ctx)` as a sub-executable: the call itself on the polling
/// runtime thread, which first hands its queued tasks to another thread (a plain `execute` then does its
/// whole work there); the awaitable it returns as an asyncio task on the loop of `locals`, inside the
/// parent run's session scope, cancelled when the engine stops waiting for it; the result converted to
/// JSON on the loop's thread. Every failure is the WorkflowError ValidationFailed naming its stage.
/// Immutable; called from any thread, also concurrently (the object serves every call).
class PySubExecutableAdapter final : public engine::SubExecutable {
 public:
  /// `instance` is shared, not copied; `locals` are those of the call that started the run.
  PySubExecutableAdapter(Ref instance, Locals locals) : instance_(std::move(instance)), locals_(std::move(locals)) {}

  /// "PySubExecutableAdapter { instance: Py(0x...) }".
  std::string debug_description() const override;
  rt::Task<codec::Json> execute(codec::Json input, engine::Context context) const override;

 private:
  Ref instance_;
  Locals locals_;
};

/// Adds `SubExecutable` to the module.
void add_sub_executable_class(PyObject* module);

}  // namespace ploven::py
