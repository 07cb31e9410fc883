/*
 * Hands a C function to Python's `atexit` once per process, telling definitions apart by address,
 * so each must stay at one place in memory.
 */
#include "python/at_exit.h"

#include <algorithm>
#include <vector>

#include "python/bind/error.h"

namespace ploven::py {

void register_at_exit_once(PyMethodDef& definition) {
  static std::vector<const PyMethodDef*> registered;  // guarded by the interpreter lock
  if (std::find(registered.begin(), registered.end(), &definition) != registered.end()) return;
  const Ref atexit = checked(PyImport_ImportModule("atexit"));
  const Ref function = checked(PyCFunction_New(&definition, nullptr));
  checked(PyObject_CallMethod(atexit.get(), "register", "O", function.get()));
  // Noted last, so a registration that threw can be tried again.
  registered.push_back(&definition);
}

}  // namespace ploven::py
