#include "telemetry/otel/grpc_exporter.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>

#include "telemetry/otel/endpoint.h"
#include "telemetry/otel/otlp_encode.h"

namespace ploven::otel {

namespace {

constexpr char kExportMethod[] = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

// The request goes as the bytes `encode_export_request` writes, through the generic stub: the same call
// the generated stub makes, without building the message objects first. The answer's body (an optional
// partial-success notice) is not read; the call's status decides.
class GrpcExporter final : public SpanExporter {
 public:
  explicit GrpcExporter(const std::string& target)
      : stub_(grpc::CreateChannel(target, grpc::InsecureChannelCredentials())), timeout_(otlp_export_timeout()) {}

  ~GrpcExporter() override {
    queue_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
  }

  bool export_batch(const ExportBatch& batch, std::chrono::milliseconds timeout) override {
    const std::string bytes = encode_export_request(batch);
    grpc::Slice slice(bytes.data(), bytes.size());
    const grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    grpc::Status status;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::min(timeout, timeout_));
    const auto call = stub_.PrepareUnaryCall(&context, kExportMethod, request, &queue_);
    call->StartCall();
    call->Finish(&response, &status, this);
    void* tag = nullptr;
    bool ok = false;
    // The only call on this queue is this one (exports run one at a time), so the next event is its end.
    if (!queue_.Next(&tag, &ok) || tag != this || !ok) {
      report_export_failure("grpc", "the call did not complete");
      return false;
    }
    if (status.ok()) return true;
    report_export_failure("grpc", "status " + std::to_string(static_cast<int>(status.error_code())) + ": " +
                                      status.error_message());
    return false;
  }

 private:
  grpc::GenericStub stub_;
  grpc::CompletionQueue queue_;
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
