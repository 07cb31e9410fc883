#pragma once
// An OTLP/gRPC trace collector on a loopback port for the tests: keeps every span it receives, takes
// requests up to the usual 4 MiB, and can be told to fail calls or to answer with a partial success.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace ploven::otel::testing {

/// One received span with the resource and scope it came under.
struct ReceivedSpan {
  opentelemetry::proto::trace::v1::Span span;
  std::string service_name;
  std::string scope;
};

/// Thread-safe. Stops its server when destroyed.
class Collector {
 public:
  Collector();
  ~Collector();

  /// "http://127.0.0.1:<port>".
  std::string endpoint() const;
  /// Waits until at least `count` spans have arrived (or `timeout` passes) and returns them all.
  std::vector<ReceivedSpan> wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::size_t calls() const;
  /// The User-Agent of the latest call.
  std::string user_agent() const;
  /// Answers every later call with UNAVAILABLE.
  void fail_calls(bool fail);
  /// Answers every later successful call with a partial success: `rejected` spans and `message`.
  void answer_partial_success(std::int64_t rejected, std::string message);

 private:
  class Service;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace ploven::otel::testing
