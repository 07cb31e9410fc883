#include "python/events/run_id.h"

#include <string>

#include "python/argument_checks.h"
#include "python/bind/error.h"

namespace ploven::py {

codec::Uuid run_id_argument(PyObject* value) {
  if (value == nullptr || value == Py_None) return codec::Uuid::new_v4();
  const std::string text = text_argument(value, "run_id");
  try {
    return codec::Uuid::parse(text);
  } catch (const codec::UuidError& e) {
    PyErr_Format(PyExc_ValueError, "invalid run_id: %s", e.what());
    throw_python_error();
  }
}

}  // namespace ploven::py
