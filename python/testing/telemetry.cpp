// Test hooks of the telemetry classes: values that only the engine makes, built from Python.

#include "python/argument_checks.h"
#include "python/testing/hooks.h"
#include "python/types/progress_snapshot.h"
#include "exporters/prometheus.h"

namespace ploven::py {

namespace {

// progress_snapshot(current_stage_index, total_stages, percent, current_stage_name=None)
constexpr Param kSnapshotParams[] = {{"current_stage_index"}, {"total_stages"}, {"percent"}, {"current_stage_name", false}};
// Only the stage name may be left out.
constexpr Signature kSnapshotSignature("progress_snapshot", kSnapshotParams);

Ref progress_snapshot(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<4> bound = bind<4>(kSnapshotSignature, args, nargs, kwnames);
  // A braced list is evaluated left to right, so with several bad arguments the error is about the
  // first. It also forbids implicit narrowing, hence the explicit cast of percent from double to
  // float, which rounds values such as 33.3.
  ProgressReading reading{u32_argument(bound[0], "current_stage_index"), u32_argument(bound[1], "total_stages"),
                          static_cast<float>(f64_argument(bound[2], "percent")),
                          extract_optional(bound[3], [](PyObject* v) { return text_argument(v, "current_stage_name"); })};
  // The reading is moved into the wrapper, which makes the Python object without any running
  // workflow.
  return wrap_progress_snapshot(std::move(reading));
}

// Widened to 64 bits to select one definite to_python conversion.
Ref prometheus_port(PyObject*) { return to_python(static_cast<std::uint64_t>(telemetry::metrics_listener_port())); }

}  // namespace

// The names here are the ones Python sees in ploven._testing.
std::vector<PyMethodDef> telemetry_testing_functions() {
  return {method<progress_snapshot>(
              "progress_snapshot",
              "progress_snapshot($module, current_stage_index, total_stages, percent, current_stage_name=None)\n--\n\n"
              "A ProgressSnapshot of the given values, as the engine would make one."),
          noargs_method<prometheus_port>("prometheus_port",
                                         "prometheus_port($module)\n--\n\n"
                                         "The port the metrics listener is bound to, or 0.")};
}

}  // namespace ploven::py
