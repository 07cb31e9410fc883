#include "python/bind/coroutine_outcome.h"

#include "platform/core/forced_unwind.h"
#include "python/bind/class.h"

namespace ploven::py {

namespace {

struct DriverObject {
  PyObject_HEAD
  PyObject* inner;             // owned; nullptr once it ended
  CoroutineOutcome* outcome;   // owned; nullptr once reported
};

DriverObject* driver_of(PyObject* self) { return reinterpret_cast<DriverObject*>(self); }

std::unique_ptr<CoroutineOutcome> take_outcome(DriverObject* driver) {
  Py_CLEAR(driver->inner);
  return std::unique_ptr<CoroutineOutcome>(std::exchange(driver->outcome, nullptr));
}

// Reports without letting a C++ failure of the report cross into the interpreter. Returns the outcome
// for its `after_report`, or nullptr when there was none to report to.
template <class Report>
std::unique_ptr<CoroutineOutcome> report(DriverObject* driver, Report report_to) {
  std::unique_ptr<CoroutineOutcome> outcome = take_outcome(driver);
  if (!outcome) return nullptr;
  ErrorStateGuard keep;
  try {
    report_to(*outcome);
  } PLOVEN_CATCH_ALL {
    set_python_error_from_current();
    PyErr_WriteUnraisable(nullptr);
  }
  return outcome;
}

// Runs `after_report` with no exception pending; true when it left one (the task then raises it).
bool finish(std::unique_ptr<CoroutineOutcome> outcome) {
  if (!outcome) return false;
  try {
    outcome->after_report();
  } PLOVEN_CATCH_ALL {
    set_python_error_from_current();
  }
  return PyErr_Occurred() != nullptr;
}

bool passes_on(PyObject* pending_type) { return stops_the_program(pending_type); }

// The inner coroutine raised (the exception is pending): report it, then end normally unless it must
// go on. Returns whether it must go on (then it is pending again).
bool report_raised(DriverObject* driver) {
  const bool pass_on = passes_on(PyErr_Occurred());
  PythonError error = PythonError::fetch();
  if (pass_on) {
    report(driver, [&](CoroutineOutcome& o) { o.raised(PythonError(error)); });
    error.restore();
    return true;
  }
  return finish(report(driver, [&](CoroutineOutcome& o) { o.raised(std::move(error)); }));
}

PySendResult driver_send(PyObject* self, PyObject* argument, PyObject** result) {
  DriverObject* driver = driver_of(self);
  if (driver->inner == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
  }
  switch (PyIter_Send(driver->inner, argument, result)) {
    case PYGEN_NEXT:
      return PYGEN_NEXT;
    case PYGEN_RETURN:
      if (finish(report(driver, [&](CoroutineOutcome& o) { o.returned(*result); }))) {
        Py_CLEAR(*result);
        return PYGEN_ERROR;
      }
      return PYGEN_RETURN;
    case PYGEN_ERROR:
      break;
  }
  if (report_raised(driver)) return PYGEN_ERROR;
  *result = Ref::borrow(Py_None).release();
  return PYGEN_RETURN;
}

// The method forms, for callers that do not use the send slot.
PyObject* send_method(PyObject* self, PyObject* argument) {
  PyObject* result = nullptr;
  switch (driver_send(self, argument, &result)) {
    case PYGEN_NEXT:
      return result;
    case PYGEN_RETURN:
      _PyGen_SetStopIterationValue(result);
      Py_DECREF(result);
      return nullptr;
    case PYGEN_ERROR:
      break;
  }
  return nullptr;
}

// Makes the exception `throw(type[, value[, traceback]])` was given the pending one.
void raise_thrown(PyObject* args) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &traceback)) return;
  PyErr_SetObject(PyExceptionInstance_Check(type) ? reinterpret_cast<PyObject*>(Py_TYPE(type)) : type,
                  PyExceptionInstance_Check(type) ? type : value);
}

PyObject* throw_method(PyObject* self, PyObject* args) {
  DriverObject* driver = driver_of(self);
  if (driver->inner == nullptr) {
    // Thrown into after the end: raise it here, as a finished coroutine does.
    raise_thrown(args);
    return nullptr;
  }
  Ref method = Ref::steal(PyObject_GetAttrString(driver->inner, "throw"));
  if (!method) {
    // An iterator without `throw` (an awaitable's `__await__` may give any iterator): the exception is
    // raised where it waits, as `yield from` does, and the driven awaitable ended with it.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      raise_thrown(args);
    }
    if (report_raised(driver)) return nullptr;
    PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
  }
  PyObject* yielded = PyObject_Call(method.get(), args, nullptr);
  if (yielded != nullptr) return yielded;
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyObject* value = nullptr;
    if (_PyGen_FetchStopIterationValue(&value) < 0) return nullptr;
    const bool failed = finish(report(driver, [&](CoroutineOutcome& o) { o.returned(value); }));
    if (!failed) _PyGen_SetStopIterationValue(value);
    Py_DECREF(value);
    return nullptr;
  }
  if (report_raised(driver)) return nullptr;
  PyErr_SetNone(PyExc_StopIteration);
  return nullptr;
}

PyObject* close_method(PyObject* self, PyObject*) {
  DriverObject* driver = driver_of(self);
  if (driver->inner != nullptr) {
    Ref closed = Ref::steal(PyObject_CallMethod(driver->inner, "close", nullptr));
    if (!closed) return nullptr;
  }
  delete std::exchange(driver->outcome, nullptr);  // ended without an outcome: reported as nothing
  Py_CLEAR(driver->inner);
  Py_RETURN_NONE;
}

int driver_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(driver_of(self)->inner);
  return 0;
}

int driver_clear(PyObject* self) {
  Py_CLEAR(driver_of(self)->inner);
  return 0;
}

void driver_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  DriverObject* driver = driver_of(self);
  Py_CLEAR(driver->inner);
  delete std::exchange(driver->outcome, nullptr);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef driver_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(&send_method), METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(&throw_method), METH_VARARGS, nullptr},
    {"close", reinterpret_cast<PyCFunction>(&close_method), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot driver_slots[] = {
    {Py_am_send, reinterpret_cast<void*>(&driver_send)},
    {Py_tp_methods, driver_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(&driver_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&driver_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&driver_dealloc)},
    {0, nullptr},
};

PyType_Spec driver_spec{"ploven._CoroutineDriver", static_cast<int>(sizeof(DriverObject)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, driver_slots};

// Made once, then registered as a collections.abc.Coroutine so that asyncio runs it as a task.
PyTypeObject* driver_type() {
  static PyTypeObject* type = [] {
    Ref created = checked(PyType_FromSpec(&driver_spec));
    Ref abc = checked(PyImport_ImportModule("collections.abc"));
    Ref coroutine = checked(PyObject_GetAttrString(abc.get(), "Coroutine"));
    Ref registered = checked(PyObject_CallMethod(coroutine.get(), "register", "O", created.get()));
    return reinterpret_cast<PyTypeObject*>(created.release());
  }();
  return type;
}

}  // namespace

Ref drive_coroutine(Ref inner, std::unique_ptr<CoroutineOutcome> outcome) {
  PyTypeObject* type = driver_type();
  PyObject* object = PyType_GenericAlloc(type, 0);
  if (object == nullptr) throw_python_error();
  DriverObject* driver = driver_of(object);
  driver->inner = inner.release();
  driver->outcome = outcome.release();
  return Ref::steal(object);
}

}  // namespace ploven::py
