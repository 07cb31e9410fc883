#include "python/bind/asyncio.h"

#include "python/bind/strings.h"

namespace ploven::py::detail {
namespace {

Ref call_method(PyObject* object, PyObject* name) {
  Ref result = Ref::steal(PyObject_CallMethodNoArgs(object, name));
  if (!result) throw_python_error();
  return result;
}

bool truth(Ref value) {
  const int flag = PyObject_IsTrue(value.get());
  if (flag < 0) throw_python_error();
  return flag == 1;
}

}  // namespace

bool future_done(PyObject* future) { return truth(call_method(future, interned::done())); }

bool future_cancelled(PyObject* future) { return truth(call_method(future, interned::cancelled())); }

void future_set_result(PyObject* future, Ref value) {
  Ref ignored = Ref::steal(PyObject_CallMethodOneArg(future, interned::set_result(), value.get()));
  if (!ignored) throw_python_error();
}

void future_set_error(PyObject* future, std::exception_ptr error) {
  set_python_error(std::move(error));
  PythonError python = PythonError::fetch();
  Ref ignored = Ref::steal(PyObject_CallMethodOneArg(future, interned::set_exception(), python.value()));
  if (!ignored) throw_python_error();
}

void future_cancel(PyObject* future) { call_method(future, interned::cancel()); }

void add_done_callback(PyObject* future, Ref callback) {
  Ref ignored = Ref::steal(PyObject_CallMethodOneArg(future, interned::add_done_callback(), callback.get()));
  if (!ignored) throw_python_error();
}

Ref copy_task_context(const LoopLocals& locals) {
  Ref context = Ref::steal(PyContext_Copy(locals.context.get()));
  if (!context) throw_python_error();
  return context;
}

Ref create_task(const LoopLocals& locals, PyObject* awaitable, PyObject* name) {
  // Each task runs in its own copy of the captured context, as asyncio.create_task does: variables a
  // coroutine sets stay in its task and never leak into concurrent ones. Copying is O(1).
  Ref context = copy_task_context(locals);
  return create_task_in(locals, awaitable, context.get(), name);
}

namespace {

// What asyncio's own loops do when nothing is overridden, done without their Python-level wrappers on
// every call: `create_task` makes `Task(coro, loop=loop, name=name, context=context)` when no task
// factory is set, and `create_future` makes `Future(loop=loop)`. Any other loop is asked through its
// own methods.
struct AsyncioShortcuts {
  PyObject* task_class = nullptr;  // nullptr: no shortcuts
  PyObject* base_create_task = nullptr;
  PyObject* future_class = nullptr;
  PyObject* base_create_future = nullptr;
  PyObject* factory_name = nullptr;
};

const AsyncioShortcuts& asyncio_shortcuts() {
  static const AsyncioShortcuts known = [] {
    AsyncioShortcuts k;
    Ref tasks = Ref::steal(PyImport_ImportModule("asyncio.tasks"));
    Ref futures = Ref::steal(PyImport_ImportModule("asyncio.futures"));
    Ref base_events = Ref::steal(PyImport_ImportModule("asyncio.base_events"));
    Ref base_loop = base_events ? Ref::steal(PyObject_GetAttrString(base_events.get(), "BaseEventLoop")) : Ref();
    Ref task_class = tasks ? Ref::steal(PyObject_GetAttrString(tasks.get(), "Task")) : Ref();
    Ref future_class = futures ? Ref::steal(PyObject_GetAttrString(futures.get(), "Future")) : Ref();
    Ref base_create_task = base_loop ? Ref::steal(PyObject_GetAttrString(base_loop.get(), "create_task")) : Ref();
    Ref base_create_future =
        base_loop ? Ref::steal(PyObject_GetAttrString(base_loop.get(), "create_future")) : Ref();
    if (!task_class || !future_class || !base_create_task || !base_create_future) {
      PyErr_Clear();
      return k;  // no shortcuts
    }
    k.task_class = task_class.release();
    k.base_create_task = base_create_task.release();
    k.future_class = future_class.release();
    k.base_create_future = base_create_future.release();
    k.factory_name = PyUnicode_InternFromString("_task_factory");
    return k;
  }();
  return known;
}

// Whether the loop's class still has asyncio's own `name` method.
bool has_base_method(PyObject* loop, PyObject* name, PyObject* base_method) {
  Ref method = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(loop)), name));
  if (!method) PyErr_Clear();
  return method.get() == base_method;
}

PyObject* direct_task_class(PyObject* loop) {
  const AsyncioShortcuts& known = asyncio_shortcuts();
  if (known.task_class == nullptr || !has_base_method(loop, interned::create_task(), known.base_create_task)) {
    return nullptr;
  }
  Ref factory = Ref::steal(PyObject_GetAttr(loop, known.factory_name));
  if (!factory || factory.get() != Py_None) {
    PyErr_Clear();
    return nullptr;
  }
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
    Ref future = Ref::steal(PyObject_Vectorcall(known.future_class, args, 0, loop_kwnames()));
    if (!future) throw_python_error();
    return future;
  }
  return call_method(loop, interned::create_future());
}

Ref create_future(const LoopLocals& locals) {
  PyObject* loop = locals.loop->loop();
  if (loop == nullptr) throw BridgeError::loop_closed();
  return new_future(loop);
}

Ref create_task_in(const LoopLocals& locals, PyObject* awaitable, PyObject* context, PyObject* name) {
  PyObject* loop = locals.loop->loop();
  if (loop == nullptr) throw BridgeError::loop_closed();
  if (PyObject* task_class = direct_task_class(loop); task_class != nullptr && name != nullptr) {
    // The leading slot is scratch space the callee may use (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject* args[] = {nullptr, awaitable, loop, name, context};
    Ref task = Ref::steal(
        PyObject_Vectorcall(task_class, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, loop_name_context_kwnames()));
    if (!task) throw_python_error();
    return task;
  }
  // The leading slot is scratch space the callee may use (PY_VECTORCALL_ARGUMENTS_OFFSET).
  PyObject* args[] = {nullptr, loop, awaitable, context, name};
  Ref task = Ref::steal(PyObject_VectorcallMethod(
      interned::create_task(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
      name != nullptr ? interned::context_name_kwnames() : interned::context_kwnames()));
  if (!task) throw_python_error();
  return task;
}

Ref task_result(PyObject* task) { return call_method(task, interned::result()); }

void remove_done_callback(PyObject* future, PyObject* callback) {
  Ref ignored = Ref::steal(PyObject_CallMethodOneArg(future, interned::remove_done_callback(), callback));
  if (!ignored) throw_python_error();
}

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

void CancelPythonTask::run_on_loop() {
  if (!state_->task) return;  // finished already, or never started
  Ref task = std::move(state_->task);
  call_method(task.get(), interned::cancel());
}

}  // namespace ploven::py::detail
