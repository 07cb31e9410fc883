#pragma once
// Telemetry buffered when the interpreter exits (spans queued for OTLP, Langfuse events) is sent before
// the process ends: the first exporter set-up registers one `atexit` function that flushes them all.

namespace ploven::py {

/// Registers the flush with `atexit` once per process. Interpreter lock held.
void register_telemetry_exit_flush();

}  // namespace ploven::py
