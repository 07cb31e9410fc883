/*
 * Wraps a C++ callback body in an instance of a lazily created Python type, whose call slot checks
 * for exactly one positional argument, runs the body with it and returns None.
 */
#include "python/bind/callback.h"

#include "python/bind/fastcall_args.h"
#include "python/bind/class.h"

namespace ploven::py {
namespace {

PyObject* callback_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded(
      [&]() -> PyObject* {
        // An empty keyword dict passes just as a null one does.
        if (PyTuple_GET_SIZE(args) != 1 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
          PyErr_SetString(PyExc_TypeError, "callback takes exactly one positional argument");
          return nullptr;
        }
        reinterpret_cast<Instance<CallbackBody>*>(self)->value->call(PyTuple_GET_ITEM(args, 0));
        Py_RETURN_NONE;
      },
      static_cast<PyObject*>(nullptr));
}

const ClassSpec& callback_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<CallbackBody>("ploven._Callback", nullptr);
    // Instances come from `wrap` alone: one built from Python would hold no body for
    // `callback_call` to dereference.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_call, reinterpret_cast<void*>(&callback_call)});
    return s;
  }();
  return spec;
}

TypeSlot callback_type(&callback_spec);

}  // namespace

Ref make_callback_object(std::unique_ptr<CallbackBody> body) {
  return wrap(callback_type.get(), std::shared_ptr<CallbackBody>(std::move(body)));
}

}  // namespace ploven::py
