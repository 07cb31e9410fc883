#include "telemetry/otel/grpc_exporter.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "telemetry/otel/endpoint.h"
#include "telemetry/otel/otlp_encode.h"

namespace ploven::otel {

namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;

class GrpcExporter final : public SpanExporter {
 public:
  explicit GrpcExporter(const std::string& target)
      : stub_(collector::TraceService::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()))),
        timeout_(otlp_export_timeout()) {}

  bool export_batch(const ExportBatch& batch, std::chrono::milliseconds timeout) override {
    google::protobuf::Arena arena;
    const collector::ExportTraceServiceRequest& request = encode_export_request(batch, arena);
    collector::ExportTraceServiceResponse response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::min(timeout, timeout_));
    const grpc::Status status = stub_->Export(&context, request, &response);
    if (status.ok()) return true;
    report_export_failure("grpc", "status " + std::to_string(static_cast<int>(status.error_code())) + ": " +
                                      status.error_message());
    return false;
  }

 private:
  std::unique_ptr<collector::TraceService::Stub> stub_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<SpanExporter> make_grpc_exporter(std::string_view endpoint) {
  const EndpointUri uri = parse_endpoint(endpoint);
  if (uri.scheme == "https") {
    throw OtelError("the gRPC exporter speaks cleartext HTTP/2 only; an https endpoint is not supported");
  }
  if (uri.scheme != "http") throw OtelError("invalid endpoint URI: unsupported scheme `" + uri.scheme + "`");
  const std::uint16_t port = uri.has_port ? uri.port : 80;
  return std::make_unique<GrpcExporter>(uri.host + ":" + std::to_string(port));
}

}  // namespace ploven::otel
