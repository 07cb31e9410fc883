#pragma once
// The Prometheus metrics endpoint: one process-wide metrics recorder (a Prometheus registry) and an HTTP
// listener that serves its text exposition, on a thread with a task runtime of its own. No component
// records a metric, so the exposition is empty until something does.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/error.h"

namespace prometheus {
class Registry;
}

namespace ploven::telemetry {

/// A listener that cannot start, or a second recorder; `what()` is the exporter's text.
class PrometheusError : public Error {
 public:
  using Error::Error;
};

/// The address the listener binds when the caller names none: loopback only.
inline constexpr std::string_view kDefaultMetricsAddress = "127.0.0.1";

/// Binds `address`:`port` (0: any free port), starts serving and registers the recorder; returns the
/// bound port. Throws PrometheusError "failed to create HTTP listener: <OS reason>", or, once a recorder
/// is registered, "failed to install exporter as global recorder: attempted to set a recorder after the
/// metrics system was already initialized" (that call's listener is closed again). Thread-safe.
std::uint16_t install_prometheus_exporter(const std::string& address, std::uint16_t port);

/// The process-wide recorder, or nullptr before `install_prometheus_exporter` succeeded.
std::shared_ptr<prometheus::Registry> metrics_recorder();
/// The port the installed listener is bound to (the one the system picked for port 0), or 0. For tests.
std::uint16_t metrics_listener_port();

}  // namespace ploven::telemetry
