// Test hooks for the peers: the native steps a peer server can serve in the test suite (the step
// registry takes native builders only).

#include "peer/test_steps.h"
#include "python/bind/fastcall_args.h"
#include "python/bind/class.h"
#include "python/testing/hooks.h"

namespace ploven::py {
namespace {

// register_peer_test_steps(): registers the "ploven.test.peer.*" steps (once per process).
Ref register_steps(PyObject*) {
  peer::register_peer_test_steps();
  return none();
}

}  // namespace

std::vector<PyMethodDef> peer_testing_functions() {
  return {noargs_method<register_steps>("register_peer_test_steps", "register_peer_test_steps($module)\n--\n\n")};
}

}  // namespace ploven::py
