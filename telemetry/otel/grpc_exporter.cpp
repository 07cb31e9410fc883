#include "telemetry/otel/grpc_exporter.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "telemetry/otel/endpoint.h"
#include "telemetry/otel/otlp_encode.h"

namespace ploven::otel {

namespace {

constexpr char kExportMethod[] = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

// The request goes as the bytes `encode_export_request` writes, through the generic stub: the same call
// the generated stub makes, without building the message objects first. A batch whose request would pass
// the collector's usual receive limit goes as several calls. The call's status decides; a partial success
// in the answer is reported.
class GrpcExporter final : public SpanExporter {
 public:
  explicit GrpcExporter(const std::string& target)
      : stub_(grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), channel_arguments())),
        timeout_(otlp_export_timeout()) {}

  ~GrpcExporter() override {
    queue_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
  }

  bool export_batch(const ExportBatch& batch, std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::system_clock::now() + std::min(timeout, timeout_);
    return export_in_parts(batch, kGrpcRequestLimit, [&](const std::string& bytes) { return call(bytes, deadline); });
  }

 private:
  static grpc::ChannelArguments channel_arguments() {
    grpc::ChannelArguments arguments;
    arguments.SetUserAgentPrefix(std::string(otlp_user_agent()));
    return arguments;
  }

  bool call(const std::string& bytes, std::chrono::system_clock::time_point deadline) {
    grpc::Slice slice(bytes.data(), bytes.size());
    const grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    grpc::Status status;
    grpc::ClientContext context;
    context.set_deadline(deadline);
    const auto rpc = stub_.PrepareUnaryCall(&context, kExportMethod, request, &queue_);
    rpc->StartCall();
    rpc->Finish(&response, &status, this);
    void* tag = nullptr;
    bool ok = false;
    // The only call on this queue is this one (exports run one at a time), so the next event is its end.
    if (!queue_.Next(&tag, &ok) || tag != this || !ok) {
      report_export_failure("grpc", "the call did not complete");
      return false;
    }
    if (!status.ok()) {
      report_export_failure("grpc", "status " + std::to_string(static_cast<int>(status.error_code())) + ": " +
                                        status.error_message());
      return false;
    }
    std::vector<grpc::Slice> slices;
    if (response.Dump(&slices).ok()) {
      std::string answer;
      for (const grpc::Slice& part : slices) answer.append(reinterpret_cast<const char*>(part.begin()), part.size());
      report_partial_success("grpc", answer);
    }
    return true;
  }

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
