#pragma once
// The engine client of a model server (`ploven.modelserver.v1.PlovenModelServer`): one channel, a fair
// asynchronous lock that makes its exchanges strictly one at a time, and the unary call frame: a compact
// request payload out, the reply's `RpcOutcomeWire` in (variant 0 the method's success record, variant 1
// the server's error record).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/compact.h"
#include "net/grpc_base.h"
#include "net/tls_settings.h"
#include "platform/codec/uuid.h"
#include "platform/core/error.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/task.h"

namespace ploven::modelclient {

enum class ClientErrorKind : std::uint8_t {
  Encoding,
  JsonEncoding,
  Transport,
  EnvelopeVersionTooNew,
  Tls,
  Unauthenticated,
  NoMatchingWorker,
  VramEstimateMissing,
  UnknownRun,
  UnknownWorker,
  Workflow,
  ModelRpc,
};

/// A failure of the model-server client, the control-plane client or the control-plane worker: `what()` is
/// the display text ("compact encoding failed: ...", "rpcstack transport error: ...", "TLS configuration
/// error: ...", "unauthenticated: ...", "model rpc error (code N): ..."). Copyable.
///
/// The client and the worker raise only Encoding, Transport, Tls, Unauthenticated and ModelRpc; the other
/// kinds keep their texts for the components that share this error with them.
class ClientError : public Error {
 public:
  static ClientError encoding(net::CompactErrorKind kind);
  /// "json encoding failed: " + the JSON error's text.
  static ClientError json_encoding(std::string_view json_error);
  static ClientError transport(std::string detail);
  /// "envelope version <received> is newer than supported <supported>".
  static ClientError envelope_version_too_new(std::uint32_t received, std::uint32_t supported);
  static ClientError tls(std::string detail);
  static ClientError unauthenticated(std::string detail);
  /// "no worker matches capability `<capability>` (required tags: ["a", "b"])".
  static ClientError no_matching_worker(std::string_view capability, const std::vector<std::string>& required_tags);
  /// A VramBudget worker was given an assignment without a VRAM estimate.
  static ClientError vram_estimate_missing();
  /// "unknown run id `<uuid>`", the id in its 36-character lower-case form.
  static ClientError unknown_run(const codec::Uuid& run_id);
  /// "unknown worker `<node id>`".
  static ClientError unknown_worker(std::string_view node_id);
  /// "workflow error: " + the workflow error's display text.
  static ClientError workflow(const Error& workflow_error);
  /// The server's message is cut to the reply-text limit (`codec::cut_reply_text`).
  static ClientError model_rpc(std::uint32_t code, std::string message);
  ClientErrorKind kind() const noexcept { return kind_; }

 private:
  ClientError(ClientErrorKind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  ClientErrorKind kind_;
};

/// PEM files for a TLS connection: the CA that signed the server, and optionally a client identity.
struct TlsPaths {
  std::string ca_cert;
  std::optional<std::string> client_cert;
  std::optional<std::string> client_key;
};

/// A channel to the gRPC endpoint URI `endpoint` ("http://host:port", "https://..."), connected before it is
/// given, taking received messages of at most `max_receive_bytes`. Throws ClientError: Transport "invalid
/// endpoint URI: ..." or "connect: transport error".
rt::Task<std::shared_ptr<net::GrpcChannel>> open_channel(std::string endpoint, std::optional<net::ClientTlsSettings> tls,
                                                        std::optional<net::KeepAlive> keep_alive = std::nullopt,
                                                        int max_receive_bytes = net::kDefaultMaxReceiveBytes);
/// Checks `endpoint` as `open_channel` does, without connecting. Throws ClientError (Transport).
void check_endpoint(std::string_view endpoint);

/// One connection to a model server. Shared by reference; every operation may be awaited from any task.
///
/// Before each call, with the lock held, the channel must be ready to take a request: a connection that
/// went away is made again at once (not at gRPC's next retry), and when that fails the call fails with
/// the status UNKNOWN "Service was not ready: transport error", so a server that has come back serves the
/// very next call.
class ModelServerClient {
 public:
  /// Parses the endpoint, reads the TLS files (CA, then certificate, then key), connects and waits until
  /// the connection is up. The channel pings the server every 20 s (also while no call is open) and keeps
  /// TCP keep-alive on its connections. A reply message longer than `max_receive_bytes` fails its call.
  /// Throws ClientError.
  static rt::Task<std::shared_ptr<ModelServerClient>> connect(std::string endpoint, std::optional<TlsPaths> tls,
                                                              int max_receive_bytes = net::kDefaultMaxReceiveBytes);

  /// One unary call of `method` (the name, e.g. "Load"): holds the lock from before the readiness step
  /// until the reply has arrived; gives the success record's bytes (the outcome index read off). Throws
  /// ClientError.
  rt::Task<std::string> unary(const char* method, std::string payload) const;

  /// Opens a server-streaming call of `method`: holds the lock until the stream is open or its opening has
  /// failed. Throws ClientError (Transport) with the status of a call that ended before it opened.
  rt::Task<std::unique_ptr<net::ServerStream>> open_stream(const char* method, std::string payload) const;

  /// One client-streaming call of `method`: holds the lock for the whole transfer, sends each payload that
  /// `next_request` gives until it gives none, and gives the reply's success record like `unary`. When
  /// `next_request` throws, the call is cancelled and the exception passes on.
  rt::Task<std::string> client_streaming(const char* method,
                                         std::function<rt::Task<std::optional<std::string>>()> next_request) const;

  /// `recipe` makes the channel again when its connection is lost.
  ModelServerClient(std::shared_ptr<net::GrpcChannel> channel, net::ChannelRecipe recipe)
      : recipe_(std::move(recipe)), channel_(std::move(channel)) {}

 private:
  /// The channel, ready to take a request. Called with the lock held. Throws ClientError (Transport).
  rt::Task<std::shared_ptr<net::GrpcChannel>> ready_channel(std::shared_ptr<net::GrpcChannel>& channel) const;

  net::ChannelRecipe recipe_;
  /// The lock: calls wait for it in arrival order, and the channel is used (and made again) only under it.
  mutable rt::Mutex<std::shared_ptr<net::GrpcChannel>> channel_;
};

/// Reads the outcome index of a reply: the reader is left at the success record for variant 0; variant 1
/// throws the server's error (ClientError ModelRpc); a payload that does not decode throws Encoding.
void read_outcome(net::CompactReader& reader);

}  // namespace ploven::modelclient
