/*
 * Runs an in-process gRPC server that stores incoming trace spans for a test to read back. Server
 * threads write through Export while test threads read, wait and switch the answers through
 * Collector, and one mutex in Service guards all the state they share.
 */
#include "support/collector.h"

#include <grpcpp/grpcpp.h>

namespace ploven::otel::testing {

namespace collector = opentelemetry::proto::collector::trace::v1;

class Collector::Service final : public collector::TraceService::Service {
 public:
  grpc::Status Export(grpc::ServerContext* context, const collector::ExportTraceServiceRequest* request,
                      collector::ExportTraceServiceResponse* response) override {
    std::lock_guard lock(mutex);
    ++calls;
    // Counted and recorded before the failure check, so a refused call still shows up in calls()
    // and user_agent(), though its spans are dropped.
    if (const auto agent = context->client_metadata().find("user-agent"); agent != context->client_metadata().end()) {
      user_agent.assign(agent->second.data(), agent->second.size());
    }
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
    // Changes the answer only: with rejected = 2 and five spans sent, all five are still stored.
    // Zero with an empty message restores the plain reply.
    if (rejected != 0 || !message.empty()) {
      response->mutable_partial_success()->set_rejected_spans(rejected);
      response->mutable_partial_success()->set_error_message(message);
    }
    arrived.notify_all();
    return grpc::Status::OK;
  }

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<ReceivedSpan> spans;
  std::size_t calls = 0;
  bool failing = false;
  std::string user_agent;
  std::int64_t rejected = 0;
  std::string message;
};

Collector::Collector() : service_(std::make_unique<Service>()) {
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port; port_ receives it during BuildAndStart.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(service_.get());
  builder.SetMaxReceiveMessageSize(4 << 20);  // a collector's usual limit (gRPC's default), stated
  server_ = builder.BuildAndStart();
}

// A deadline of now cancels calls still running instead of waiting for them. server_ is declared
// after service_, so it is destroyed first and its raw service pointer stays valid.
Collector::~Collector() { server_->Shutdown(std::chrono::system_clock::now()); }

std::string Collector::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ReceivedSpan> Collector::wait_for(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(service_->mutex);
  // Counts spans since construction, as none are removed: with three stored, waiting for two
  // returns all three at once. A timeout returns what has arrived so far.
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

std::string Collector::user_agent() const {
  std::lock_guard lock(service_->mutex);
  return service_->user_agent;
}

void Collector::answer_partial_success(std::int64_t rejected, std::string message) {
  std::lock_guard lock(service_->mutex);
  service_->rejected = rejected;
  service_->message = std::move(message);
}

}  // namespace ploven::otel::testing
