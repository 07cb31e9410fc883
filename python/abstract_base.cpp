#include "python/abstract_base.h"

#include "python/bind/fastcall_args.h"
#include "python/bind/error.h"

namespace ploven::py {

PyObject* abstract_base_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const bool has_arguments = PyTuple_GET_SIZE(args) > 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0);
  if (has_arguments && type->tp_init == PyBaseObject_Type.tp_init) {
    return PyErr_Format(PyExc_TypeError, "%s() takes no arguments", type->tp_name);
  }
  return type->tp_alloc(type, 0);
}

PyObject* argumentless_base_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded(
      [&]() -> PyObject* {
        const Signature signature(type->tp_name, {});
        bind_tuple<0>(signature, args, kwargs);
        return type->tp_alloc(type, 0);
      },
      static_cast<PyObject*>(nullptr));
}

ClassSpec subclassable_base_spec(const char* name, const char* doc, newfunc new_function) {
  ClassSpec s;
  s.name = name;
  s.doc = doc;
  s.flags = Py_TPFLAGS_BASETYPE;
  s.slots = {{Py_tp_new, reinterpret_cast<void*>(new_function)}};
  return s;
}

void throw_not_overridden(const char* message) {
  raise(PyExc_NotImplementedError, message);
  throw_python_error();
}

void refuse_with_text_argument(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames, const char* message) {
  extract_string_view(bind<1>(signature, args, nargs, kwnames)[0], {signature.function(), signature.params()[0].name});
  throw_not_overridden(message);
}

}  // namespace ploven::py
