/*
 * Serves the text form of one process-wide metrics registry over HTTP. Installation binds a
 * listener on a new runtime, starts the accept loop there, publishes the registry and port under a
 * mutex, and then lets the runtime live on without an owner. The loop gives each connection a task
 * of its own, which reads one request, answers it and closes. The accessors take the same mutex,
 * so they see either both values or neither.
 */
#include "exporters/prometheus.h"

#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <mutex>
#include <string_view>

#include "platform/runtime/net.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/tracing/tracing.h"

namespace ploven::telemetry {

namespace {

constexpr std::string_view kTarget = "ploven_telemetry::exporters::prometheus";
constexpr std::size_t kMaxRequestHead = 16 * 1024;
constexpr auto kRequestTimeout = std::chrono::seconds(10);

// Registered once; both live for the rest of the process, as the listener's runtime does.
struct Recorder {
  std::mutex mutex;
  std::shared_ptr<prometheus::Registry> registry;
  std::uint16_t port = 0;
};
Recorder& recorder() {
  // Allocated and never deleted, so no static destructor can remove it while other threads may
  // still use it.
  static auto* slot = new Recorder();
  return *slot;
}

rt::Task<std::string> read_request_head(rt::TcpStream& stream) {
  std::string head;
  char buffer[2048];
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Checked before each read, so the head can pass the limit by one buffer at most: 16384 + 2048
    // = 18432 bytes. An empty result tells serve to close without an answer.
    if (head.size() > kMaxRequestHead) co_return std::string();
    const std::size_t count = co_await stream.read_some(std::span<char>(buffer, sizeof buffer));
    // The peer closed before the blank line; the partial head is dropped.
    if (count == 0) co_return std::string();
    head.append(buffer, count);
  }
  co_return head;
}

std::string response(std::string_view status, std::string_view body, bool head_only) {
  std::string out = "HTTP/1.1 ";
  out += status;
  // Content-Length gives the size of the body even when a HEAD answer leaves the body out.
  out += "\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n";
  if (!head_only) out += body;
  return out;
}

// One request per connection: GET (or HEAD) on any path gets the exposition.
rt::Task<void> serve(rt::TcpStream stream, std::shared_ptr<prometheus::Registry> registry) {
  try {
    // The limit covers the whole head, not each read, so a client that sends a byte at a time
    // can't hold the connection longer.
    auto request = co_await rt::timeout(kRequestTimeout, read_request_head(stream));
    if (!request || request->empty()) co_return;
    const std::string_view line = std::string_view(*request).substr(0, request->find("\r\n"));
    const bool get = line.starts_with("GET ");
    const bool head = line.starts_with("HEAD ");
    // Made before the co_await (coroutine rules, DEVELOPERS.md).
    const std::string reply = get || head
                                  ? response("200 OK", prometheus::TextSerializer().Serialize(registry->Collect()), head)
                                  : response("405 Method Not Allowed", "", false);
    co_await stream.write_all(reply);
    stream.shutdown();
  } catch (const std::exception& e) {
    // Caught here because the task is detached and nobody would receive its exception.
    PLOVEN_EVENT(tracing::Level::Debug, kTarget, "metrics connection failed", {"error", std::string_view(e.what())});
  }
}

rt::Task<void> accept_loop(rt::TcpListener listener, std::shared_ptr<prometheus::Registry> registry) {
  while (true) {
    bool failed = false;
    try {
      // Detached, so a slow client doesn't hold up the next accept.
      rt::spawn(serve(co_await listener.accept(), registry)).detach();
    } catch (const std::exception& e) {
      PLOVEN_EVENT(tracing::Level::Warn, kTarget, "metrics listener failed to accept", {"error", std::string_view(e.what())});
      failed = true;
    }
    // The wait sits outside the handler because C++ forbids co_await inside a catch block. Without
    // the pause a lasting error would make this loop spin.
    if (failed) co_await rt::sleep(std::chrono::milliseconds(100));  // e.g. no descriptors left: retried
  }
}

rt::Task<rt::TcpListener> bind_listener(std::string address, std::uint16_t port) {
  co_return rt::TcpListener::bind(address, port);
}

}  // namespace

std::uint16_t install_prometheus_exporter(const std::string& address, std::uint16_t port) {
  // Held to the end, so two concurrent calls can't both find the registry unset.
  std::lock_guard lock(recorder().mutex);
  auto runtime = std::make_unique<rt::Runtime>(rt::Runtime::Options{1, 4, "ploven-metrics"});
  // Declared after the runtime and so destroyed before it when a throw below leaves this function.
  rt::TcpListener listener;
  try {
    listener = runtime->block_on(bind_listener(address, port));
  } catch (const rt::IoError& e) {
    throw PrometheusError("failed to create HTTP listener: " + e.code().message());
  }
  // Comes after the bind, so a port already in use is reported as a listener failure even when a
  // recorder exists.
  if (recorder().registry) {
    throw PrometheusError(
        "failed to install exporter as global recorder: attempted to set a recorder after the metrics system was "
        "already initialized");
  }
  // Read before the listener is moved into the loop; for port 0 this is the port that the system
  // picked.
  const std::uint16_t bound = listener.local_address().port;
  auto registry = std::make_shared<prometheus::Registry>();
  runtime->spawn(accept_loop(std::move(listener), registry)).detach();
  recorder().registry = std::move(registry);
  recorder().port = bound;
  (void)runtime.release();  // serves for the rest of the process
  return bound;
}

std::shared_ptr<prometheus::Registry> metrics_recorder() {
  std::lock_guard lock(recorder().mutex);
  return recorder().registry;
}

std::uint16_t metrics_listener_port() {
  std::lock_guard lock(recorder().mutex);
  return recorder().port;
}

}  // namespace ploven::telemetry
