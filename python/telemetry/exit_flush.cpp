#include "python/telemetry/exit_flush.h"

#include <chrono>

#include "python/at_exit.h"
#include "python/bind/class.h"
#include "python/bind/gil.h"
#include "exporters/langfuse.h"
#include "exporters/otlp.h"
#include "telemetry/otel/exporter.h"

namespace ploven::py {

namespace {

// Long enough for one export to end on its own time-out (an export in flight is not cut short).
std::chrono::milliseconds flush_timeout() { return otel::otlp_export_timeout() + std::chrono::seconds(1); }

Ref flush_at_exit(PyObject*) {
  const GilRelease unlocked;  // the wait must not hold up the interpreter's other threads
  telemetry::flush_otlp(flush_timeout());
  telemetry::flush_langfuse(flush_timeout());
  return none();
}

PyMethodDef flush_definition = noargs_method<flush_at_exit>(
    "_ploven_flush_telemetry", "_ploven_flush_telemetry($module)\n--\n\nSend buffered telemetry before exit.");

}  // namespace

void register_telemetry_exit_flush() { register_at_exit_once(flush_definition); }

}  // namespace ploven::py
