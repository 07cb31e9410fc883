// Test hooks for the control plane: a worker configuration with a short handshake deadline, so that a test
// of a control plane that never sends Welcome does not wait the default's 30 s, and one whose assignments
// fetch provider keys from the control plane first.

#include "python/bind/class.h"
#include "python/bind/fastcall_args.h"
#include "python/controlplane/types.h"
#include "python/testing/hooks.h"

namespace ploven::py {
namespace {

constexpr Param kParams[] = {{"config"}, {"ms"}};
constexpr Signature kSignature("worker_config_with_handshake_timeout", kParams);

// worker_config_with_handshake_timeout(config, ms): a copy of the config that waits `ms` for Welcome.
Ref with_handshake_timeout(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kSignature, args, nargs, kwnames);
  return worker_config_with_handshake_timeout(bound[0], extract_u64(bound[1], {nullptr, "ms"}));
}

constexpr Param kKeyParams[] = {{"config"}, {"providers"}};
constexpr Signature kKeySignature("worker_config_with_key_providers", kKeyParams);

// worker_config_with_key_providers(config, providers): a copy of the config whose assignments pre-warm the
// keys of `providers` (a list of str).
Ref with_key_providers(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kKeySignature, args, nargs, kwnames);
  return worker_config_with_key_providers(bound[0], extract_string_list(bound[1], {nullptr, "providers"}));
}

}  // namespace

std::vector<PyMethodDef> controlplane_testing_functions() {
  return {method<with_handshake_timeout>("worker_config_with_handshake_timeout",
                                         "worker_config_with_handshake_timeout($module, config, ms)\n--\n\n"),
          method<with_key_providers>("worker_config_with_key_providers",
                                     "worker_config_with_key_providers($module, config, providers)\n--\n\n")};
}

}  // namespace ploven::py
