#pragma once
// Sub-executables written in Python. `SubExecutable` is the base class a user subclasses with
// `async def execute(self, input, ctx)`; `PySubExecutableAdapter` is the engine's face of such an object
// (or of any object with a callable `execute`), which a sub-pipeline step runs with the step's input and
// the parent run's context.

#include <memory>
#include <string>

#include "engine/definition/sub_executable.h"
#include "python/bind/class.h"
#include "python/bind/loop.h"

namespace ploven::py {

extern TypeSlot sub_executable_type;

/// Runs a Python object's `execute(input, ctx)` as a sub-executable, one call of the bridge's road per
/// `execute`. An `async def execute` is called on the asyncio loop of `locals`; a plain one on a Python
/// thread of the bridge's pool (it may do its whole work in the call). The awaitable it returns runs as
/// an asyncio task on that loop, inside the parent run's session scope, and is cancelled when the engine
/// stops waiting for it; its result becomes JSON on the loop's thread. Every failure is the WorkflowError
/// ValidationFailed naming its stage. Immutable; called from any thread, also concurrently (the object
/// serves every call). Held by std::shared_ptr, as every engine sub-executable is.
class PySubExecutableAdapter final : public engine::SubExecutable,
                                     public std::enable_shared_from_this<PySubExecutableAdapter> {
 public:
  /// `instance` is shared, not copied; `locals` are those of the call that started the run. Interpreter
  /// lock held (the kind of `instance.execute` is looked up once, here).
  PySubExecutableAdapter(Ref instance, Locals locals);

  /// "PySubExecutableAdapter { instance: Py(0x...) }".
  std::string debug_description() const override;
  rt::Task<codec::Json> execute(codec::Json input, engine::Context context) const override;

 private:
  Ref instance_;
  Locals locals_;
  bool async_execute_;
};

/// Adds `SubExecutable` to the module.
void add_sub_executable_class(PyObject* module);

}  // namespace ploven::py
