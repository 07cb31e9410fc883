/*
 * Checks the arguments of `init_prometheus`, then installs the exporter with the interpreter lock
 * released. What the unlocked part needs is held in C++ values by then, and an exporter failure
 * comes back as a string, to be raised once the lock is held again.
 */
#include "python/telemetry/prometheus.h"

#include <string>

#include "python/argument_checks.h"
#include "python/bind/class.h"
#include "python/bind/gil.h"
#include "python/error.h"
#include "python/registry.h"
#include "exporters/prometheus.h"

namespace ploven::py {

namespace {

constexpr Param kParams[] = {{"port"}, {"address", false}};
constexpr Signature kSignature("init_prometheus", kParams);

Ref init_prometheus(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kSignature, args, nargs, kwnames);
  const std::uint32_t port = u32_argument(bound[0], "port");
  // Checked before the narrowing cast below, which would wrap: 65536 would become 0 and ask for
  // any free port.
  if (port > 65535) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw_python_error();
  }
  const std::string address = extract_optional(bound[1], [](PyObject* v) { return text_argument(v, "address"); })
                                  .value_or(std::string(telemetry::kDefaultMetricsAddress));
  // Outlives the unlocked block, so that the `BindingError` is thrown after `unlocked` has taken
  // the lock back. Exceptions other than `PrometheusError` leave the block directly, and the lock
  // is retaken as it unwinds.
  std::optional<std::string> failure;
  {
    const GilRelease unlocked;
    try {
      telemetry::install_prometheus_exporter(address, static_cast<std::uint16_t>(port));
    } catch (const telemetry::PrometheusError& e) {
      failure = e.what();
    }
  }
  if (failure) throw BindingError(BindingError::Kind::Workflow, "init_prometheus failed: " + *failure);
  return none();
}

// Needs static storage: a CPython function object keeps a pointer to its `PyMethodDef`.
PyMethodDef init_prometheus_definition = method<init_prometheus>(
    "init_prometheus",
    "init_prometheus(port, address=None)\n--\n\n"
    "Serve the process's metrics in the Prometheus text format over HTTP on `port` (0: any free port),\n"
    "from a thread of its own. The listener binds the loopback address 127.0.0.1 unless `address` names\n"
    "another (\"0.0.0.0\" for every interface). The metrics recorder can be installed once per process.");

}  // namespace

void add_prometheus_entries(PyObject* module) {
  module_add_function(module, init_prometheus_definition,
                      {stub::function({{"port", stub::integer()}, {"address", stub::optional(stub::str())}},
                                      stub::none_type())});
}

}  // namespace ploven::py
