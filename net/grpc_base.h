#pragma once
// The gRPC base of the peer and model-server clients and of the peer server, bridged into the task
// runtime through gRPC's callback API: a call's completion resumes the waiting task, so no thread waits
// on any call. Messages travel as the bytes of `CompactRequest`/`CompactResponse` (one bytes field).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "net/tls_settings.h"
#include "platform/codec/text.h"
#include "platform/runtime/fork.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"

namespace grpc {
class Channel;
class Server;
}  // namespace grpc

namespace ploven::net {

/// A gRPC status: code (0 is OK) and message. A plain value.
struct GrpcStatus {
  int code = 0;
  std::string message;
  bool ok() const noexcept { return code == 0; }
};

/// The description of a status code ("Some requested entity was not found" for 5, ...).
std::string_view describe_status_code(int code) noexcept;
/// "code: '<description>'", then ", message: " and the quoted message when it is not empty.
std::string status_text(const GrpcStatus& status);

/// The protobuf envelope with one bytes field (number 1): encoding, and decoding that skips other fields.
std::string encode_envelope(std::string_view compact_payload);
/// The payload, or nullopt for bytes that are no valid message (a protobuf decode error), field 1 arriving
/// with a wire type other than 2 (length-delimited) included.
std::optional<std::string> decode_envelope(std::string_view message);

/// One request metadata entry.
using MetadataEntry = std::pair<std::string, std::string>;

/// The outcome of a unary call: a status, and the response's payload when the status is OK.
struct UnaryOutcome {
  GrpcStatus status;
  std::string payload;
};

/// One item of a server stream: a message's payload, or the status that ended the stream (OK at a clean
/// end).
using StreamItem = std::variant<std::string, GrpcStatus>;

/// A bidirectional call in progress: requests written one at a time while messages are read one at a
/// time. Dropping it cancels the call.
class BidiStream {
 public:
  struct State;
  explicit BidiStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  BidiStream(const BidiStream&) = delete;
  BidiStream& operator=(const BidiStream&) = delete;
  ~BidiStream();

  /// Sends one request carrying `payload`; false once the call has ended. With `more`, the transport may
  /// hold the message back to send it together with the next one. Awaited by one task at a time.
  rt::Task<bool> write(std::string payload, bool more = false);
  /// Sends the last request; no write may follow.
  rt::Task<bool> write_last(std::string payload);
  /// Ends the requests without another message (a half-close): the server reads the end of the request
  /// stream while the call stays open for its answers. No write may follow; false once the call has ended.
  /// Awaited by the writing task, after its last write.
  rt::Task<bool> close_writes();
  /// The next message, or the status that ended the call (OK at a clean end), again on every later call.
  /// Awaited by one task at a time, possibly while a write is in progress.
  rt::Task<StreamItem> next();

 private:
  std::shared_ptr<State> state_;
};

/// A server-streaming call in progress: the one request sent, messages read one at a time as the reader
/// asks, so the server is held back by HTTP/2 flow control while the reader is slow. Dropping it cancels
/// the call.
class ServerStream {
 public:
  explicit ServerStream(std::unique_ptr<BidiStream> call) : call_(std::move(call)) {}

  /// The next item; after the ending status, that status again. Awaited by one task at a time.
  rt::Task<StreamItem> next() { return call_->next(); }

 private:
  std::unique_ptr<BidiStream> call_;
};

/// A client-streaming call in progress: request messages written one at a time, then one reply. Dropping
/// it before `finish` cancels the call.
class ClientStream {
 public:
  struct State;
  explicit ClientStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;
  ~ClientStream();

  /// Sends one request carrying `payload`; false when the call has already ended (its status comes from
  /// `finish`).
  rt::Task<bool> write(std::string payload);
  /// Ends the requests and gives the reply (its payload) or the call's status.
  rt::Task<UnaryOutcome> finish();

 private:
  std::shared_ptr<State> state_;
};

/// The most bytes one received message may hold unless a caller asks for more: gRPC's own default.
inline constexpr int kDefaultMaxReceiveBytes = 4 * 1024 * 1024;

/// Keep-alive of a long-lived channel: HTTP/2 pings every `ping_interval_ms`, sent also while no call is
/// open, and TCP keep-alive probes once a connection has been quiet for `tcp_idle_seconds`.
struct KeepAlive {
  int ping_interval_ms = 20'000;
  int tcp_idle_seconds = 30;
};

/// One HTTP/2 channel to one endpoint. Shared by reference; every operation may run from any task.
class GrpcChannel {
 public:
  /// A channel to `target` ("host:port"), cleartext or with `tls`. A received message longer than
  /// `max_receive_bytes` ends its call with RESOURCE_EXHAUSTED; what the connection buffers is held to a
  /// budget of a few such messages, so a hostile reply is cut off while it arrives ("Buffers full"), not
  /// once it is all in memory. Does not connect yet.
  ///
  /// Every status a call of the channel gives back has the credentials of the call's metadata replaced by
  /// "<redacted>" (servers and gateways echo them) and its message cut to `status_text_limit` bytes
  /// (`codec::cut_reply_text`).
  static std::shared_ptr<GrpcChannel> create(const std::string& target, const std::optional<ClientTlsSettings>& tls,
                                             const std::optional<KeepAlive>& keep_alive = std::nullopt,
                                             int max_receive_bytes = kDefaultMaxReceiveBytes,
                                             std::size_t status_text_limit = codec::kReplyTextLimit);
  ~GrpcChannel();
  GrpcChannel(const GrpcChannel&) = delete;
  GrpcChannel& operator=(const GrpcChannel&) = delete;

  /// Connects now and waits until the connection is up (true) or has failed (false), with no time limit.
  rt::Task<bool> connect() const;

  /// Where the connection stands, without starting an attempt. After a failed attempt the channel stays
  /// `Failed` while gRPC retries in the background, until an attempt succeeds.
  enum class State { Idle, Connecting, Ready, Failed, Shutdown };
  State state() const;

  /// One unary call of `method` (the full path) carrying `payload`. Cancelling the awaiting task cancels
  /// the call.
  rt::Task<UnaryOutcome> unary(std::string method, std::string payload, std::vector<MetadataEntry> metadata) const;

  /// Starts a client-streaming call of `method`.
  std::unique_ptr<ClientStream> client_stream(std::string method) const;

  /// Opens a server-streaming call of `method` with one request carrying `payload`; completes when the
  /// server's response headers have arrived, or with the failure status when the call ended before.
  rt::Task<std::variant<std::unique_ptr<ServerStream>, GrpcStatus>> server_stream(
      std::string method, std::string payload, std::vector<MetadataEntry> metadata = {}) const;

  /// Starts a bidirectional call of `method` with `metadata`; its first read tells whether it opened.
  std::unique_ptr<BidiStream> bidi_stream(std::string method, std::vector<MetadataEntry> metadata) const;

 private:
  /// `bidi_stream`, telling `opened` whether the response headers arrived.
  std::unique_ptr<BidiStream> start_bidi(std::string method, std::vector<MetadataEntry> metadata,
                                         std::optional<rt::oneshot::Sender<bool>> opened) const;
  GrpcChannel(std::shared_ptr<grpc::Channel> channel, std::string target, std::size_t status_text_limit)
      : channel_(std::move(channel)), target_(std::move(target)), status_text_limit_(status_text_limit) {}
  /// The gRPC channel, refused (rt::ForkedChildError) in a process forked after it was made: its
  /// connections and gRPC's threads stayed with the parent.
  const std::shared_ptr<grpc::Channel>& checked() const;

  std::shared_ptr<grpc::Channel> channel_;
  std::string target_;
  std::size_t status_text_limit_;
  rt::ForkGuard made_here_;
};

/// How a client's channel to its endpoint is made, so that it can be made again.
struct ChannelRecipe {
  std::string target;  // "host:port"
  std::optional<ClientTlsSettings> tls;
  std::optional<KeepAlive> keep_alive;
  int max_receive_bytes = kDefaultMaxReceiveBytes;
  std::size_t status_text_limit = codec::kReplyTextLimit;
};

/// The readiness step before a client's call, run with the client's call lock held: a ready channel takes
/// the request as it is; an idle or connecting one gets one connection attempt, awaited; one in failure
/// (or shut down) is replaced by a fresh channel made from `recipe`, whose attempt is awaited, because gRPC
/// holds a failed channel back until its next retry, seconds after the server may have come back. The
/// fresh channel replaces `channel` whatever its outcome, so the old one's retries stop.
///
/// nullopt when `channel` can take the request; otherwise the status the call fails with: UNKNOWN
/// "Service was not ready: transport error".
rt::Task<std::optional<GrpcStatus>> make_ready(std::shared_ptr<GrpcChannel>& channel, const ChannelRecipe& recipe);

/// The reply of a server handler: an OK status with a payload, or another status.
struct ServerReply {
  GrpcStatus status;
  std::string payload;
};

/// What a server handler receives of a call.
struct ServerCall {
  std::string method;
  std::vector<MetadataEntry> metadata;
  std::string payload;  // the request envelope's payload; empty for a streaming method
  /// Who sent the call, as its connection tells (never the request): the peer's address as gRPC names it
  /// ("ipv4:127.0.0.1:40000"), followed by " identity " and the names of the certificate the peer
  /// presented over TLS, when it presented one.
  std::string caller;
};

/// A server's routing: whether a path is a unary method of the service, and the handler of its calls.
struct ServiceRoutes {
  std::function<bool(std::string_view method)> is_unary;
  /// Answers a path that is not unary but is still handled by the service (a streaming method it refuses
  /// at once); nullopt leaves the standard UNIMPLEMENTED answer.
  std::function<std::optional<GrpcStatus>(std::string_view method)> refuse_stream;
  /// Checks the call's metadata before anything is read; a status refuses the call.
  std::function<std::optional<GrpcStatus>(const std::vector<MetadataEntry>& metadata)> admit;
  std::function<rt::Task<ServerReply>(ServerCall call)> handle;
};

/// A running gRPC server; stopping it (or dropping it) ends every call in progress.
class GrpcServer {
 public:
  /// Binds `address` ("ip:port", "[ipv6]:port") and starts serving `routes`, cleartext or with `tls`.
  /// nullptr when the address cannot be bound. Handlers run as tasks on the runtime of the calling thread
  /// (the shared runtime when it has none). A request message longer than `max_receive_bytes` is refused
  /// (RESOURCE_EXHAUSTED), and what the server's connections buffer together is held to a budget, so that
  /// a hostile client cannot make it hold a huge message.
  static std::unique_ptr<GrpcServer> start(const std::string& address, ServiceRoutes routes,
                                           const std::optional<ServerTlsSettings>& tls,
                                           int max_receive_bytes = kDefaultMaxReceiveBytes);
  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  /// The bound port (the chosen one for port 0).
  int port() const noexcept { return port_; }

  struct Impl;

 private:
  GrpcServer(std::unique_ptr<Impl> impl, int port);
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace ploven::net
