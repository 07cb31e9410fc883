#include "python/bind/ready.h"

#include <chrono>

#include "python/bind/loop.h"

namespace ploven::py {

namespace {

struct ReadyObject {
  PyObject_HEAD
  PyObject* value;  // owned; the result (None when it failed)
  PyObject* error;  // owned; the exception instance, or nullptr
  PyObject* loop;   // owned; where an unretrieved failure is reported, or nullptr
  bool retrieved;   // awaited at least once
  bool yielding;    // suspended in a turn given to the loop; the next step answers
};

ReadyObject* ready_of(PyObject* self) { return reinterpret_cast<ReadyObject*>(self); }

// The time slice. Awaiting a finished operation never has to suspend, so a task that awaits nothing
// else (one draining a fast stream, say) would keep the loop to itself: its timers, other tasks and
// cancellations would wait until it is done. Once a slice has passed since this thread last gave the
// loop a turn this way, the next such await suspends for one turn (a bare yield, which asyncio's task
// answers by stepping it again at the next turn) and then answers: a clock read per await, a turn of
// the loop per slice.
constexpr std::chrono::microseconds kSlice{1000};
// The slice starts at the thread's first such await (not at the clock's epoch): the first finished
// awaits of a thread answer at once, like every other await within a slice.
thread_local std::chrono::steady_clock::time_point last_turn_given{};
thread_local bool slice_started = false;

// Whether this await gives the loop a turn first; only where an asyncio loop runs, whose task steps
// the awaiting coroutine again.
bool give_turn_now() {
  const auto now = std::chrono::steady_clock::now();
  if (!slice_started) {
    slice_started = true;
    last_turn_given = now;
    return false;
  }
  if (now - last_turn_given < kSlice) return false;
  last_turn_given = now;
  ErrorStateGuard keep;
  PyObject* loop = nullptr;
  try {
    loop = running_asyncio_loop_or_null();
  } catch (const PythonError&) {
    loop = nullptr;
  }
  return loop != nullptr;
}

// Suspends for a turn when the slice is spent: true, with `*result` the bare yield. Otherwise (and on
// the step after that turn) false.
bool yield_for_turn(ReadyObject* ready, PyObject** result) {
  if (ready->yielding) {
    ready->yielding = false;
    return false;
  }
  if (!give_turn_now()) return false;
  ready->yielding = true;
  *result = Py_NewRef(Py_None);
  return true;
}

void raise_error(ReadyObject* ready) {
  ready->retrieved = true;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(ready->error)), ready->error);
}

PyObject* ready_await(PyObject* self) { return Py_NewRef(self); }

PySendResult ready_send(PyObject* self, PyObject*, PyObject** result) {
  ReadyObject* ready = ready_of(self);
  if (yield_for_turn(ready, result)) return PYGEN_NEXT;
  if (ready->error != nullptr) {
    raise_error(ready);
    *result = nullptr;
    return PYGEN_ERROR;
  }
  ready->retrieved = true;
  *result = Py_NewRef(ready->value);
  return PYGEN_RETURN;
}

// The iterator protocol, for callers that do not use the send slot: the first step ends it.
PyObject* ready_next(PyObject* self) {
  ReadyObject* ready = ready_of(self);
  PyObject* yielded = nullptr;
  if (yield_for_turn(ready, &yielded)) return yielded;
  if (ready->error != nullptr) {
    raise_error(ready);
    return nullptr;
  }
  ready->retrieved = true;
  _PyGen_SetStopIterationValue(ready->value);
  return nullptr;
}

PyObject* send_method(PyObject* self, PyObject*) { return ready_next(self); }

PyObject* throw_method(PyObject* self, PyObject* args) {
  // Nothing waits inside: what is thrown in (a cancellation during a turn given to the loop, say) comes
  // straight out, as from a finished coroutine; the outcome counts as taken.
  ReadyObject* ready = ready_of(self);
  ready->yielding = false;
  ready->retrieved = true;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &traceback)) return nullptr;
  if (PyExceptionInstance_Check(type)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type)), type);
  } else {
    PyErr_SetObject(type, value);
  }
  return nullptr;
}

PyObject* close_method(PyObject* self, PyObject*) {
  ready_of(self)->yielding = false;
  Py_RETURN_NONE;
}

// What asyncio does for a future whose exception nobody retrieved.
void report_unretrieved(ReadyObject* ready) {
  ErrorStateGuard keep;
  PyObject* context =
      Py_BuildValue("{s:s,s:O}", "message", "Future exception was never retrieved", "exception", ready->error);
  PyObject* reported =
      context != nullptr ? PyObject_CallMethod(ready->loop, "call_exception_handler", "O", context) : nullptr;
  if (reported == nullptr) PyErr_WriteUnraisable(ready->error);
  Py_XDECREF(reported);
  Py_XDECREF(context);
}

int ready_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(ready_of(self)->value);
  Py_VISIT(ready_of(self)->error);
  Py_VISIT(ready_of(self)->loop);
  return 0;
}

int ready_clear(PyObject* self) {
  Py_CLEAR(ready_of(self)->value);
  Py_CLEAR(ready_of(self)->error);
  Py_CLEAR(ready_of(self)->loop);
  return 0;
}

void ready_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  ReadyObject* ready = ready_of(self);
  if (ready->error != nullptr && !ready->retrieved && ready->loop != nullptr) report_unretrieved(ready);
  ready_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef ready_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(&send_method), METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(&throw_method), METH_VARARGS, nullptr},
    {"close", reinterpret_cast<PyCFunction>(&close_method), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot ready_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(&ready_await)},
    {Py_am_send, reinterpret_cast<void*>(&ready_send)},
    {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&ready_next)},
    {Py_tp_methods, ready_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(&ready_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&ready_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&ready_dealloc)},
    {0, nullptr},
};

PyType_Spec ready_spec{"ploven._Ready", static_cast<int>(sizeof(ReadyObject)), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, ready_slots};

PyTypeObject* ready_type() {
  static PyTypeObject* type = [] {
    PyObject* created = PyType_FromSpec(&ready_spec);
    if (created == nullptr) throw_python_error();
    return reinterpret_cast<PyTypeObject*>(created);
  }();
  return type;
}

Ref new_ready(PyObject* value, PyObject* error, PyObject* loop) {
  PyObject* object = PyType_GenericAlloc(ready_type(), 0);
  if (object == nullptr) throw_python_error();
  ReadyObject* ready = ready_of(object);
  ready->value = Py_NewRef(value);
  ready->error = Py_XNewRef(error);
  ready->loop = Py_XNewRef(loop);
  ready->retrieved = false;
  ready->yielding = false;
  return Ref::steal(object);
}

}  // namespace

Ref ready_value(Ref value) { return new_ready(value.get(), nullptr, nullptr); }

Ref ready_error(const PythonError& error, PyObject* loop) { return new_ready(Py_None, error.value(), loop); }

}  // namespace ploven::py
