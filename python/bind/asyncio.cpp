#include "python/bind/asyncio.h"

#include <cstdint>

#include "platform/core/forced_unwind.h"
#include "python/bind/coroutine_outcome.h"
#include "python/bind/python_threads.h"
#include "python/bind/strings.h"

namespace ploven::py {
namespace {

Ref call_method(PyObject* object, PyObject* name) {
  return checked(PyObject_CallMethodNoArgs(object, name));
}

bool truth(Ref value) {
  const int flag = PyObject_IsTrue(value.get());
  if (flag < 0) throw_python_error();
  return flag == 1;
}

}  // namespace

PyTypeObject* cancelled_error_type() {
  static PyObject* const cancelled_error = [] {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    PyObject* type = asyncio ? PyObject_GetAttrString(asyncio.get(), "CancelledError") : nullptr;
    if (type == nullptr) throw_python_error();
    return type;
  }();
  return reinterpret_cast<PyTypeObject*>(cancelled_error);
}

bool future_done(PyObject* future) { return truth(call_method(future, interned::done())); }

bool future_cancelled(PyObject* future) { return truth(call_method(future, interned::cancelled())); }

void future_set_result(PyObject* future, Ref value) {
  Ref ignored = checked(PyObject_CallMethodOneArg(future, interned::set_result(), value.get()));
}

void future_set_error(PyObject* future, std::exception_ptr error) {
  set_python_error(std::move(error));
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    // A future refuses StopIteration (its awaiter would take it for a return): it fails with a
    // RuntimeError caused by it, as a coroutine that raises StopIteration does.
    PythonError stop = PythonError::fetch();
    PyErr_SetString(PyExc_RuntimeError, "callback raised StopIteration");
    attach_cause(stop);
  }
  PythonError python = PythonError::fetch();
  Ref ignored = checked(PyObject_CallMethodOneArg(future, interned::set_exception(), python.value()));
  // Work that a cancellation ended (a run whose step's task the loop cancelled as it shut down) did
  // not fail: its future keeps the error for whoever awaits it, but one that nobody awaits any more is
  // no error "never retrieved" for asyncio to report as the program ends.
  Ref cause = Ref::steal(PyException_GetCause(python.value()));
  if (cause && PyObject_TypeCheck(cause.get(), cancelled_error_type()) != 0) {
    Ref seen = checked(PyObject_CallMethodNoArgs(future, interned::exception()));
  }
}

void future_cancel(PyObject* future) { call_method(future, interned::cancel()); }

namespace detail {

void future_set_no_memory(PyObject* future) {
  PyErr_NoMemory();
  PythonError error = PythonError::fetch();  // the spare MemoryError where none could be made
  Ref ignored = checked(PyObject_CallMethodOneArg(future, interned::set_exception(), error.value()));
}

namespace {

// Drops what a step of taking the callbacks raised: they stay where they are. One that stops the program
// stays pending, for the caller.
bool taking_failed() noexcept {
  if (!stops_the_program(PyErr_Occurred())) PyErr_Clear();
  return false;
}

}  // namespace

void HeldCallbacks::take_from(PyObject* future, PyObject* except) noexcept {
  static PyObject* const name = PyUnicode_InternFromString("_callbacks");
  if (name == nullptr) return (void)taking_failed();
  // asyncio's futures list them afresh, as (callback, context vars) pairs, or give their own list (which
  // they may add to later: copied); None when there are none.
  Ref listed = Ref::steal(PyObject_GetAttr(future, name));
  if (!listed) return (void)taking_failed();
  if (!PyList_CheckExact(listed.get()) || PyList_GET_SIZE(listed.get()) == 0) return;
  if (Py_REFCNT(listed.get()) != 1) {
    listed = Ref::steal(PyList_GetSlice(listed.get(), 0, PyList_GET_SIZE(listed.get())));
    if (!listed) return (void)taking_failed();
  }
  const Py_ssize_t size = PyList_GET_SIZE(listed.get());
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* pair = PyList_GET_ITEM(listed.get(), i);
    if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) return;  // not asyncio's: left on it
  }
  // Each callback is taken off (with its repeats) in turn; where that fails, the rest stay on the future,
  // and only those taken are held.
  Py_ssize_t taken = 0;
  for (; taken < size; ++taken) {
    PyObject* callback = PyTuple_GET_ITEM(PyList_GET_ITEM(listed.get(), taken), 0);
    bool seen = false;  // taken off already with an earlier one equal to it
    for (Py_ssize_t j = 0; j < taken && !seen; ++j) {
      seen = PyTuple_GET_ITEM(PyList_GET_ITEM(listed.get(), j), 0) == callback;
    }
    if (seen) continue;
    Ref removed = Ref::steal(PyObject_CallMethodOneArg(future, interned::remove_done_callback(), callback));
    if (!removed) {
      (void)taking_failed();
      break;
    }
  }
  // Not held: `except`, and after a failure those still on the future (all but the repeats of one taken).
  for (Py_ssize_t i = size; i-- > 0;) {
    PyObject* callback = PyTuple_GET_ITEM(PyList_GET_ITEM(listed.get(), i), 0);
    bool held = callback != except;
    if (held && i >= taken) {
      held = false;
      for (Py_ssize_t j = 0; j < taken && !held; ++j) held = PyTuple_GET_ITEM(PyList_GET_ITEM(listed.get(), j), 0) == callback;
    }
    if (!held) (void)PyList_SetSlice(listed.get(), i, i + 1, nullptr);  // shortening allocates nothing
  }
  if (PyList_GET_SIZE(listed.get()) == 0) return;
  if (!callbacks_) {
    callbacks_ = std::move(listed);
    next_ = 0;
    return;
  }
  // Held already from an earlier turn (the future refused its outcome then): these come after them.
  const Py_ssize_t end = PyList_GET_SIZE(callbacks_.get());
  if (PyList_SetSlice(callbacks_.get(), end, end, listed.get()) < 0) (void)taking_failed();
}

bool HeldCallbacks::schedule(PyObject* loop, PyObject* future) noexcept {
  for (; next_ < PyList_GET_SIZE(callbacks_.get()); ++next_) {
    PyObject* pair = PyList_GET_ITEM(callbacks_.get(), next_);
    // The leading slot is scratch space the callee may use (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject* args[] = {nullptr, loop, PyTuple_GET_ITEM(pair, 0), future, PyTuple_GET_ITEM(pair, 1)};
    Ref handle = Ref::steal(PyObject_VectorcallMethod(interned::call_soon(), args + 1,
                                                      3 | PY_VECTORCALL_ARGUMENTS_OFFSET, interned::context_kwnames()));
    if (!handle) return false;
  }
  callbacks_ = Ref();
  next_ = 0;
  return true;
}

void HeldCallbacks::call_now(PyObject* future) noexcept {
  // What stops the program is raised on once they have all been called: the first such, else the one
  // pending on entry (the loop's refusal). Anything else they raise is reported.
  PyObject* kept_type = nullptr;
  PyObject* kept_value = nullptr;
  PyObject* kept_traceback = nullptr;
  if (stops_the_program(PyErr_Occurred())) PyErr_Fetch(&kept_type, &kept_value, &kept_traceback);
  PyErr_Clear();
  Ref callbacks = std::move(callbacks_);
  const Py_ssize_t start = std::exchange(next_, 0);
  for (Py_ssize_t i = start; callbacks && i < PyList_GET_SIZE(callbacks.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(callbacks.get(), i);
    PyObject* context_vars = PyTuple_GET_ITEM(pair, 1);
    const bool entered = PyContext_CheckExact(context_vars) && PyContext_Enter(context_vars) == 0;
    if (!entered) PyErr_Clear();  // called in the current ones
    Ref called = Ref::steal(PyObject_CallOneArg(PyTuple_GET_ITEM(pair, 0), future));
    if (!called) {
      if (stops_the_program(PyErr_Occurred()) && kept_type == nullptr) {
        PyErr_Fetch(&kept_type, &kept_value, &kept_traceback);
      } else {
        PyErr_WriteUnraisable(PyTuple_GET_ITEM(pair, 0));
      }
    }
    if (entered && PyContext_Exit(context_vars) < 0) PyErr_Clear();
  }
  if (kept_type != nullptr) PyErr_Restore(kept_type, kept_value, kept_traceback);
}

}  // namespace detail

void add_done_callback(PyObject* future, Ref callback) {
  Ref ignored = checked(PyObject_CallMethodOneArg(future, interned::add_done_callback(), callback.get()));
}

namespace {

// What asyncio's own loops do when nothing is overridden, done without their Python-level wrappers on
// every call: `create_task` makes `Task(coro, loop=loop, name=name, context=context)` when no task
// factory is set, and `create_future` makes `Future(loop=loop)`. Any other loop is asked through its
// own methods. With them, what running a new task's first step at once takes: the loop's `call_soon`
// is asyncio's (so the step went to the end of `loop._ready` as a `Handle`), and the functions that
// say which task the loop is running.
struct AsyncioShortcuts {
  PyObject* task_class = nullptr;  // nullptr: no shortcuts
  PyObject* base_create_task = nullptr;
  PyObject* future_class = nullptr;
  PyObject* base_create_future = nullptr;
  PyObject* factory_name = nullptr;
  PyObject* base_call_soon = nullptr;
  PyObject* handle_class = nullptr;
  PyObject* current_task = nullptr;
  PyObject* enter_task = nullptr;
  PyObject* leave_task = nullptr;
};

// `module.name`, or nothing (an error left pending).
Ref attribute_of(const char* module, const char* name) {
  Ref imported = Ref::steal(PyImport_ImportModule(module));
  return imported ? Ref::steal(PyObject_GetAttrString(imported.get(), name)) : Ref();
}

const AsyncioShortcuts& asyncio_shortcuts() {
  static const AsyncioShortcuts known = [] {
    AsyncioShortcuts k;
    Ref base_loop = attribute_of("asyncio.base_events", "BaseEventLoop");
    const auto base_method = [&](const char* name) {
      return base_loop ? Ref::steal(PyObject_GetAttrString(base_loop.get(), name)) : Ref();
    };
    Ref task_class = attribute_of("asyncio.tasks", "Task");
    Ref future_class = attribute_of("asyncio.futures", "Future");
    Ref handle_class = attribute_of("asyncio.events", "Handle");
    Ref current_task = attribute_of("asyncio.tasks", "current_task");
    Ref enter_task = attribute_of("asyncio.tasks", "_enter_task");
    Ref leave_task = attribute_of("asyncio.tasks", "_leave_task");
    Ref base_create_task = base_method("create_task");
    Ref base_create_future = base_method("create_future");
    Ref base_call_soon = base_method("call_soon");
    if (!task_class || !future_class || !handle_class || !current_task || !enter_task || !leave_task ||
        !base_create_task || !base_create_future || !base_call_soon) {
      clear_error_for_fallback();
      return k;  // no shortcuts
    }
    k.task_class = task_class.release();
    k.base_create_task = base_create_task.release();
    k.future_class = future_class.release();
    k.base_create_future = base_create_future.release();
    k.base_call_soon = base_call_soon.release();
    k.handle_class = handle_class.release();
    k.current_task = current_task.release();
    k.enter_task = enter_task.release();
    k.leave_task = leave_task.release();
    k.factory_name = PyUnicode_InternFromString("_task_factory");
    return k;
  }();
  return known;
}

// Whether the loop's class still has asyncio's own `name` method.
bool has_base_method(PyObject* loop, PyObject* name, PyObject* base_method) {
  Ref method = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(loop)), name));
  if (!method) clear_error_for_fallback();
  return method.get() == base_method;
}

PyObject* direct_task_class(PyObject* loop) {
  const AsyncioShortcuts& known = asyncio_shortcuts();
  if (known.task_class == nullptr || !has_base_method(loop, interned::create_task(), known.base_create_task)) {
    return nullptr;
  }
  Ref factory = Ref::steal(PyObject_GetAttr(loop, known.factory_name));
  if (!factory) clear_error_for_fallback();
  if (!factory || factory.get() != Py_None) return nullptr;
  return known.task_class;
}

PyObject* loop_kwnames() {
  static PyObject* names = [] {
    PyObject* tuple = Py_BuildValue("(s)", "loop");
    if (tuple == nullptr) throw_python_error();
    return tuple;
  }();
  return names;
}

PyObject* loop_name_context_kwnames() {
  static PyObject* names = [] {
    PyObject* tuple = Py_BuildValue("(sss)", "loop", "name", "context");
    if (tuple == nullptr) throw_python_error();
    return tuple;
  }();
  return names;
}

}  // namespace

Ref new_future(PyObject* loop) {
  const AsyncioShortcuts& known = asyncio_shortcuts();
  if (known.future_class != nullptr && has_base_method(loop, interned::create_future(), known.base_create_future)) {
    PyObject* args[] = {loop};
    return checked(PyObject_Vectorcall(known.future_class, args, 0, loop_kwnames()));
  }
  return call_method(loop, interned::create_future());
}

Ref create_future(const AsyncioLocals& locals) {
  PyObject* loop = locals.asyncio_loop->loop();
  if (loop == nullptr) throw BridgeError::loop_closed();
  return new_future(loop);
}

namespace {

// asyncio registers every task it makes in a weakref.WeakSet (`asyncio.tasks._all_tasks`; from 3.12
// `_scheduled_tasks`), whose `data` is a plain set: the set, or nullptr where there is none such.
PySetObject* task_registry() {
  static PyObject* const registry = []() -> PyObject* {
    Ref tasks = Ref::steal(PyImport_ImportModule("asyncio.tasks"));
    Ref weak_set;
    for (const char* name : {"_scheduled_tasks", "_all_tasks"}) {
      if (tasks && !weak_set) weak_set = Ref::steal(PyObject_GetAttrString(tasks.get(), name));
      if (!weak_set) PyErr_Clear();
    }
    Ref data = weak_set ? Ref::steal(PyObject_GetAttrString(weak_set.get(), "data")) : Ref();
    PyErr_Clear();
    return data && PySet_CheckExact(data.get()) ? data.release() : nullptr;  // kept for the process's life
  }();
  return reinterpret_cast<PySetObject*>(registry);
}

// Keeps asyncio's task registry from filling up. A set grows as an add takes it past three fifths of its
// slots; where that growth finds no memory the add fails (the task is not made), but its entry stays, and
// goes on taking its slot once the task is gone (a set reclaims such slots only as it grows). So each
// task that the heap refused fills one slot more, and an add into a set with no free slot left never
// returns: CPython searches it for one for good, at full CPU. A registry past the mark its growth keeps
// (some growth failed) is grown here without adding anything (an update with one of its own entries
// grows it first), which reclaims those slots; where that finds no memory either and few slots are left,
// the task is refused with a MemoryError before it would take one. Lock held.
void keep_task_registry_open() {
  PySetObject* set = task_registry();
  if (set == nullptr || set->fill * 5 < set->mask * 3) return;
  PyObject* registry = reinterpret_cast<PyObject*>(set);
  if (set->used == 0) {
    (void)PySet_Clear(registry);  // all slots reclaimed, nothing lost
    return;
  }
  Ref iterator = Ref::steal(PyObject_GetIter(registry));
  Ref entry = iterator ? Ref::steal(PyIter_Next(iterator.get())) : Ref();
  Ref own = entry ? Ref::steal(PySet_New(nullptr)) : Ref();
  Ref grown;
  if (own && PySet_Add(own.get(), entry.get()) == 0) {
    static PyObject* const update = PyUnicode_InternFromString("update");
    if (update != nullptr) grown = Ref::steal(PyObject_CallMethodOneArg(registry, update, own.get()));
  }
  if (grown) return;
  if (PyErr_Occurred() && stops_the_program(PyErr_Occurred())) throw_python_error();
  PyErr_Clear();
  if ((set->mask + 1 - set->fill) * 8 > set->mask + 1) return;  // room left for this one and others
  PyErr_NoMemory();
  throw_python_error();
}

}  // namespace

Ref create_task_in(const AsyncioLocals& locals, PyObject* awaitable, PyObject* context, PyObject* name) {
  keep_task_registry_open();
  PyObject* loop = locals.asyncio_loop->loop();
  if (loop == nullptr) throw BridgeError::loop_closed();
  if (PyObject* task_class = direct_task_class(loop); task_class != nullptr && name != nullptr) {
    // The leading slot is scratch space the callee may use (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject* args[] = {nullptr, awaitable, loop, name, context};
    Ref task = checked(
        PyObject_Vectorcall(task_class, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, loop_name_context_kwnames()));
    return task;
  }
  // The leading slot is scratch space the callee may use (PY_VECTORCALL_ARGUMENTS_OFFSET).
  PyObject* args[] = {nullptr, loop, awaitable, context, name};
  Ref task = checked(PyObject_VectorcallMethod(
      interned::create_task(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
      name != nullptr ? interned::context_name_kwnames() : interned::context_kwnames()));
  return task;
}

namespace {

// The names the first step of a new task is found and run by.
struct FirstStepNames {
  PyObject* ready = PyUnicode_InternFromString("_ready");
  PyObject* context = PyUnicode_InternFromString("_context");
  PyObject* callback = PyUnicode_InternFromString("_callback");
  PyObject* args = PyUnicode_InternFromString("_args");
  PyObject* pop = PyUnicode_InternFromString("pop");
  PyObject* append = PyUnicode_InternFromString("append");
  PyObject* call_soon = PyUnicode_InternFromString("call_soon");
};

const FirstStepNames& first_step_names() {
  static const FirstStepNames names;
  return names;
}

// Reports the pending exception as unraisable unless it is KeyboardInterrupt or SystemExit; returns
// whether it was reported (else it stays pending).
bool reported_unless_it_stops_the_program() {
  if (stops_the_program(PyErr_Occurred())) return false;
  PyErr_WriteUnraisable(nullptr);
  return true;
}

// The step that a task made just now in `context_vars` scheduled on `loop`, taken out of the loop's
// ready queue: the last handle there, if that is it. Nothing when the loop, its task class or its queue
// is not asyncio's own.
struct FirstStep {
  Ref handle;
  Ref callback;  // what the handle calls, without arguments, in `context_vars`
};

FirstStep take_first_step(PyObject* loop, PyObject* context_vars) {
  const AsyncioShortcuts& known = asyncio_shortcuts();
  const FirstStepNames& names = first_step_names();
  if (direct_task_class(loop) == nullptr || !has_base_method(loop, names.call_soon, known.base_call_soon)) return {};
  Ref ready = Ref::steal(PyObject_GetAttr(loop, names.ready));
  Ref handle = ready && PySequence_Size(ready.get()) > 0 ? Ref::steal(PySequence_GetItem(ready.get(), -1)) : Ref();
  if (!handle || Py_TYPE(handle.get()) != reinterpret_cast<PyTypeObject*>(known.handle_class)) {
    clear_error_for_fallback();
    return {};
  }
  Ref context = Ref::steal(PyObject_GetAttr(handle.get(), names.context));
  Ref arguments = context ? Ref::steal(PyObject_GetAttr(handle.get(), names.args)) : Ref();
  Ref callback = arguments ? Ref::steal(PyObject_GetAttr(handle.get(), names.callback)) : Ref();
  if (!callback || context.get() != context_vars || !PyTuple_CheckExact(arguments.get()) ||
      PyTuple_GET_SIZE(arguments.get()) != 0) {
    clear_error_for_fallback();
    return {};
  }
  Ref popped = Ref::steal(PyObject_CallMethodNoArgs(ready.get(), names.pop));
  if (popped.get() != handle.get()) {
    // Not what was looked at after all: whatever was taken goes back, and the step stays where it is.
    if (popped) Ref ignored = Ref::steal(PyObject_CallMethodOneArg(ready.get(), names.append, popped.get()));
    clear_error_for_fallback();
    return {};
  }
  return {std::move(handle), std::move(callback)};
}

// Puts a step taken out of the loop's ready queue back at its end, as if it had never been taken.
void put_back(PyObject* loop, PyObject* handle) {
  const FirstStepNames& names = first_step_names();
  Ref ready = Ref::steal(PyObject_GetAttr(loop, names.ready));
  Ref ignored = ready ? Ref::steal(PyObject_CallMethodOneArg(ready.get(), names.append, handle)) : Ref();
  clear_error_for_fallback();
}

}  // namespace

bool run_first_step_now(const AsyncioLocals& locals, PyObject* context_vars) {
  PyObject* loop = locals.asyncio_loop->loop();
  if (loop == nullptr) return false;
  FirstStep step = take_first_step(loop, context_vars);
  if (!step.handle) return false;
  // The running task, if any, steps aside meanwhile: a task's step refuses to start while another runs,
  // and code inside the step must see its own task as the current one.
  const AsyncioShortcuts& known = asyncio_shortcuts();
  Ref current = Ref::steal(PyObject_CallOneArg(known.current_task, loop));
  PyObject* args[] = {loop, current.get()};
  const bool switching = current && current.get() != Py_None;
  if (!current || (switching && !Ref::steal(PyObject_Vectorcall(known.leave_task, args, 2, nullptr)))) {
    put_back(loop, step.handle.get());
    return false;
  }
  // As the loop runs a handle: the callback inside the handle's context. What a step lets through is
  // KeyboardInterrupt or SystemExit (thrown on below), or a fault of asyncio itself (reported).
  bool stopped = false;
  if (PyContext_Enter(context_vars) == 0) {
    Ref ran = Ref::steal(PyObject_CallNoArgs(step.callback.get()));
    if (PyContext_Exit(context_vars) < 0 && ran) ran = Ref();
    stopped = !ran && !reported_unless_it_stops_the_program();
  } else {
    clear_error_for_fallback();
    put_back(loop, step.handle.get());
  }
  if (switching) {
    ErrorStateGuard keep;
    if (!Ref::steal(PyObject_Vectorcall(known.enter_task, args, 2, nullptr))) PyErr_WriteUnraisable(nullptr);
  }
  if (stopped) throw_python_error();
  return true;
}

void remove_done_callback(PyObject* future, PyObject* callback) {
  Ref ignored = checked(PyObject_CallMethodOneArg(future, interned::remove_done_callback(), callback));
}

namespace detail {

namespace {

class AbortBody final : public CallbackBody {
 public:
  void call(PyObject* future) override {
    if (future_cancelled(future)) abort.abort();
  }
  rt::AbortHandle abort;
};

}  // namespace

AbortOnCancel::AbortOnCancel() {
  auto body = std::make_unique<AbortBody>();
  abort_ = &body->abort;
  callback_ = make_callback_object(std::move(body));
}

void AbortOnCancel::spawn_and_arm(PyObject* future, rt::Task<void> task) {
  rt::JoinHandle<void> handle = rt::Runtime::shared().spawn(std::move(task));
  *abort_ = handle.abort_handle();
  handle.detach();
  add_done_callback(future, callback_.clone());
}

namespace {

/// Runs a task of `loop_task_scheduler` on its loop's thread; one never run (its loop closed) goes to the
/// workers instead.
class RunOnLoop final : public PythonJob {
 public:
  RunOnLoop(std::shared_ptr<AsyncioLoop> loop, rt::detail::TaskRef&& task) noexcept
      : loop_(std::move(loop)), task_(std::move(task)) {}
  ~RunOnLoop() override {
    if (task_) rt::Runtime::shared().worker_scheduler().schedule(std::move(task_), false);
  }
  void run() override {
    {
      AsyncioLoop::OwnThreadPosts posts(*loop_);  // what the task posts to its loop runs below
      GilRelease unlocked;
      rt::detail::ThreadContext& context = rt::detail::thread_context();
      rt::Runtime* previous = std::exchange(context.runtime, &rt::Runtime::shared());
      rt::detail::TaskHeader::run(std::move(task_));
      context.runtime = previous;
    }
    loop_->run_posted();
  }

 private:
  std::shared_ptr<AsyncioLoop> loop_;
  rt::detail::TaskRef task_;
};

// The loop of a task's `task_locals`; the task is not running.
std::shared_ptr<AsyncioLoop> loop_of(rt::detail::TaskHeader& task) {
  const std::vector<rt::detail::LocalEntry>& entries = task.locals();
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (entry->key != &task_locals) continue;
    const Locals& locals = *static_cast<const Locals*>(entry->value.get());
    return locals ? locals->asyncio_loop : nullptr;
  }
  return nullptr;
}

class LoopTaskScheduler final : public rt::detail::Scheduler {
 public:
  void schedule(rt::detail::TaskRef task, bool yielded) noexcept override {
    if (!yielded) {
      if (std::shared_ptr<AsyncioLoop> loop = loop_of(*task); loop && !loop->closed()) {
        try {
          loop->post(std::make_unique<RunOnLoop>(loop, std::move(task)));  // a closed loop hands it on
          return;
        } catch (...) {  // not on a forced unwind's path: a queue's push, no Python code
          // out of memory: the workers take it
        }
      }
    }
    if (task) rt::Runtime::shared().worker_scheduler().schedule(std::move(task), yielded);
  }
  rt::Runtime* runtime() noexcept override { return &rt::Runtime::shared(); }
};

}  // namespace

rt::detail::Scheduler& loop_task_scheduler() noexcept {
  static LoopTaskScheduler* const scheduler = new LoopTaskScheduler();  // outlives every task
  return *scheduler;
}

void AbortOnCancel::arm(PyObject* future, rt::AbortHandle abort) {
  *abort_ = std::move(abort);
  try {
    add_done_callback(future, callback_.clone());
  } catch (...) {
    abort_->abort();  // nobody will get the future: the operation is given up
    throw;
  }
}

}  // namespace detail
}  // namespace ploven::py

namespace ploven::py {

PythonCallError::PythonCallError(Stage stage, PythonError exception)
    : Error(exception_display(exception.value())),
      stage_(stage),
      cancelled_(false),
      exception_(std::make_shared<const PythonError>(std::move(exception))) {
  cancelled_ = PyObject_TypeCheck(exception_->value(), cancelled_error_type()) != 0;
}

bool is_awaitable(PyObject* object) {
  if (PyCoro_CheckExact(object)) return true;
  PyAsyncMethods* async = Py_TYPE(object)->tp_as_async;
  return async != nullptr && async->am_await != nullptr;
}

}  // namespace ploven::py

namespace ploven::py::detail {

PyObject* awaitable_loop() {
  if (const Locals& locals = call_locals_of_this_thread()) return locals->asyncio_loop->loop();
  return running_asyncio_loop_or_null();
}

void CancelCallTask::run() {
  if (!flight_->task) return;  // finished already, or never started
  Ref task = std::move(flight_->task);
  call_method(task.get(), interned::cancel());
}

AbandonUnlessAnswered::~AbandonUnlessAnswered() {
  if (!flight_) return;
  flight_->abandoned.store(true, std::memory_order_release);
  std::shared_ptr<AsyncioLoop> loop = flight_->asyncio_loop;
  try {
    loop->post(std::make_unique<CancelCallTask>(std::move(flight_)));
  } catch (const std::bad_alloc&) {
    // No memory for the job: the task is left to finish, and its answer goes nowhere (the call is
    // marked abandoned). This runs as a frame unwinds, where a throw would end the process.
  }
}

void CallSideBase::after_answer() {
  const bool idle = std::exchange(idle_after_answer_, false);
  // The engine task woken by the answer goes on here first: a next call it makes is made already. When
  // it leaves none in flight, the next call may still come at once from a task it woke on the workers
  // (a workflow's step hands its event to the run's loop), so the loop waits for it as after any answer.
  if (run_woken() && !flight_->hops->idle()) return;
  if (idle) locals_->asyncio_loop->linger();
}

namespace {
// The engine tasks that one answer runs on the loop's thread at most, one after another (run_woken): a
// workflow's step takes three (the step, the run's loop, the next step).
constexpr unsigned kKeptLinks = 8;
}  // namespace

bool CallSideBase::run_woken() {
  if (!woken_) return false;
  rt::WokenTask task = std::move(woken_);
  AsyncioLoop& loop = *locals_->asyncio_loop;
  {
    AsyncioLoop::OwnThreadPosts posts(loop);
    GilRelease unlocked;
    // The task the answer woke; then, while no call to this loop is in flight (a chain: the engine has
    // nothing else waiting on it), the task that each one woke or started first, in turn: a workflow's
    // step hands its event to the run's loop, which starts the next step, which makes its call, all
    // here, with no hop to a worker (hop.h). At most kKeptLinks of them, so that the loop has its turn
    // back; what is left goes to the workers. With calls in flight the loop has other work: the tasks
    // go to the workers as usual.
    for (unsigned link = 1;; ++link) {
      if (link == kKeptLinks || !flight_->hops->idle()) {
        task.run();
        break;
      }
      rt::WokenTask next = rt::take_woken([&] { task.run(); });
      if (!next) break;
      task = std::move(next);
    }
  }
  loop.run_posted();
  return true;
}

namespace {

// What `await returned` iterates: a coroutine itself, else what its type's `__await__` gives (which
// must be an iterator and not a coroutine). Raises the interpreter's own TypeError for anything else.
Ref awaitable_iterator(PyObject* returned) {
  if (PyCoro_CheckExact(returned)) return Ref::borrow(returned);
  PyAsyncMethods* methods = Py_TYPE(returned)->tp_as_async;
  if (methods == nullptr || methods->am_await == nullptr) {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(returned)->tp_name);
    throw_python_error();
  }
  Ref iterator = checked(methods->am_await(returned));
  if (PyCoro_CheckExact(iterator.get()) || !PyIter_Check(iterator.get())) {
    PyErr_Format(PyExc_TypeError, "__await__() returned %s iterator",
                 PyCoro_CheckExact(iterator.get()) ? "a coroutine" : "non-");
    throw_python_error();
  }
  return iterator;
}

// Reports the end of an awaited call's task to its side, from inside the task.
class AwaitOutcome final : public CoroutineOutcome {
 public:
  explicit AwaitOutcome(std::shared_ptr<CallSideBase> side) : side_(std::move(side)) {}
  void returned(PyObject* value) override {
    side_->flight().task.reset();
    side_->answering_on_loop();
    side_->awaited(value);
  }
  void raised(PythonError error) override {
    side_->flight().task.reset();
    side_->answering_on_loop();
    side_->failed(PythonCallError::Stage::Await, std::move(error));
  }
  void after_report() override { side_->after_answer(); }

 private:
  std::shared_ptr<CallSideBase> side_;
};

// A coroutine that will never run is closed, as its task would have closed it: no "never awaited"
// warning for the caller's coroutine. Where memory ran out that warning is no mere noise: this
// interpreter's warning machinery may crash on a failed allocation, and 3.11's `close()` runs the
// unstarted frame to throw GeneratorExit into it, whose making may end the process ("Cannot recover
// from MemoryErrors while normalizing exceptions"). So on 3.11 the coroutine is marked finished as
// 3.12's `close()` does for one that never started: nothing runs and nothing is allocated; its frame is
// cleared when the coroutine goes. Later versions take that road in `close()` itself.
void close_unstarted(PyObject* returned) {
  if (!PyCoro_CheckExact(returned)) return;
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
  constexpr std::int8_t kFrameCreated = -2;   // 3.11's FRAME_CREATED (internal/pycore_frame.h)
  constexpr std::int8_t kFrameCompleted = 1;  // and FRAME_COMPLETED
  auto* coroutine = reinterpret_cast<PyCoroObject*>(returned);
  if (coroutine->cr_frame_state == kFrameCreated) {
    coroutine->cr_frame_state = kFrameCompleted;
    return;
  }
#endif
  Ref closed = Ref::steal(PyObject_CallMethodNoArgs(returned, interned::close()));
  if (!closed) PyErr_Clear();  // dropped: the failure to schedule is what is reported
}

// Starts the task that awaits `returned`. A task that takes its first step at once may end inside it
// (reporting as it ends); what that step lets through (KeyboardInterrupt, SystemExit) is thrown on.
void start_await(const std::shared_ptr<CallSideBase>& side, PyObject* returned) {
  side->answering_on_loop();  // a failure to start is sent from here
  const bool at_once = side->starts_at_once();
  try {
    Ref iterator = awaitable_iterator(returned);
    Ref driver = drive_coroutine(std::move(iterator), std::make_unique<AwaitOutcome>(side));
    side->flight().task = create_task_in(*side->locals(), driver.get(), side->task_context_vars(), side->task_name());
  } catch (PythonError& error) {
    close_unstarted(returned);
    return side->failed(PythonCallError::Stage::Schedule, std::move(error));
  } PLOVEN_CATCH_ALL {
    close_unstarted(returned);
    return side->failed(std::current_exception());
  }
  if (at_once) run_first_step_now(*side->locals(), side->task_context_vars());
}

class StartAwait final : public PythonJob {
 public:
  StartAwait(std::shared_ptr<CallSideBase> side, Ref returned)
      : side_(std::move(side)), returned_(std::move(returned)) {}
  void run() override {
    if (side_->abandoned()) return;
    start_await(side_, returned_.get());
    side_->run_woken();  // failed at once
  }

 private:
  std::shared_ptr<CallSideBase> side_;
  Ref returned_;
};

class RaiseOnLoop final : public PythonJob {
 public:
  explicit RaiseOnLoop(PythonError error) : error_(std::move(error)) {}
  void run() override { error_.restore(); }

 private:
  PythonError error_;
};

}  // namespace

void await_on_loop(std::shared_ptr<CallSideBase> side, Ref returned, bool on_loop_thread) {
  if (on_loop_thread) return start_await(side, returned.get());
  std::shared_ptr<AsyncioLoop> loop = side->locals()->asyncio_loop;
  if (!loop->post(std::make_unique<StartAwait>(side, std::move(returned)))) {
    side->failed(std::make_exception_ptr(BridgeError::loop_closed()));
  }
}

void stop_loop_with(const AsyncioLocals& locals, const PythonError& error) {
  locals.asyncio_loop->post(std::make_unique<RaiseOnLoop>(PythonError(error)));
}

bool post_call(CallOn where, AsyncioLoop& loop, std::unique_ptr<PythonJob> job) {
  if (where == CallOn::Loop) return loop.post(std::move(job));
  PythonThreads::shared().post(std::move(job));
  return true;
}

HopState& hops_of(CallOn where, AsyncioLoop& loop) {
  return where == CallOn::Loop ? loop.hops() : PythonThreads::shared().hops();
}

}  // namespace ploven::py::detail
