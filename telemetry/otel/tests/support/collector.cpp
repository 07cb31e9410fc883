#include "support/collector.h"

#include <grpcpp/grpcpp.h>

namespace ploven::otel::testing {

namespace collector = opentelemetry::proto::collector::trace::v1;

class Collector::Service final : public collector::TraceService::Service {
 public:
  grpc::Status Export(grpc::ServerContext*, const collector::ExportTraceServiceRequest* request,
                      collector::ExportTraceServiceResponse*) override {
    std::lock_guard lock(mutex);
    ++calls;
    if (failing) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "collector told to fail");
    for (const auto& resource_spans : request->resource_spans()) {
      std::string service;
      for (const auto& attribute : resource_spans.resource().attributes()) {
        if (attribute.key() == "service.name") service = attribute.value().string_value();
      }
      for (const auto& scope_spans : resource_spans.scope_spans()) {
        for (const auto& span : scope_spans.spans()) spans.push_back({span, service, scope_spans.scope().name()});
      }
    }
    arrived.notify_all();
    return grpc::Status::OK;
  }

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<ReceivedSpan> spans;
  std::size_t calls = 0;
  bool failing = false;
};

Collector::Collector() : service_(std::make_unique<Service>()) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
}

Collector::~Collector() { server_->Shutdown(std::chrono::system_clock::now()); }

std::string Collector::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ReceivedSpan> Collector::wait_for(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(service_->mutex);
  service_->arrived.wait_for(lock, timeout, [&] { return service_->spans.size() >= count; });
  return service_->spans;
}

std::size_t Collector::calls() const {
  std::lock_guard lock(service_->mutex);
  return service_->calls;
}

void Collector::fail_calls(bool fail) {
  std::lock_guard lock(service_->mutex);
  service_->failing = fail;
}

}  // namespace ploven::otel::testing
