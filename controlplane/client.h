#pragma once
// The orchestrator's client of the control plane: submit, describe and cancel runs, answer their input
// requests, list and drain workers, and subscribe to run events. One channel per connection; its calls go
// out one at a time (a fair lock held from the readiness step until the reply, or a stream's headers,
// arrived). The readiness step makes a lost connection again before the request goes out; when that fails
// the call fails with the status UNKNOWN "Service was not ready: transport error", under the call's rule.
//
// Failures: the run-control operations (submit, cancel, describe, list workers, subscribe to one run) throw
// `RunControlError`, whose text is the message alone ("control-plane RPC failed (code=NotFound): ...",
// "serialization error: ..."); the others throw modelclient::ClientError.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "controlplane/wire.h"
#include "modelclient/client.h"
#include "net/grpc_base.h"
#include "platform/core/error.h"
#include "platform/runtime/bounded.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/task.h"

namespace ploven::controlplane {

/// A failure of a run-control operation or of a run-event item; `what()` is the whole message.
class RunControlError : public Error {
 public:
  using Error::Error;
};

/// The "authorization" value for a call: "Bearer " + the configured token (even empty); else, when
/// `use_peer_token`, "Bearer " + PLOVEN_PEER_TOKEN when that is set and not empty; else none. A value
/// holding a control byte (0-8, 10-31, 127) throws ClientError Unauthenticated "invalid bearer header:
/// failed to parse metadata value".
std::optional<std::string> bearer_value(const std::optional<std::string>& token, bool use_peer_token);

/// "control-plane RPC failed (code=<Name>): <message>".
std::string rpc_failed_text(const net::GrpcStatus& status);

struct RunEvent {
  codec::Uuid run_id;
  std::string event_type;
  codec::Json data;
  std::uint64_t timestamp_ms = 0;
};

/// One item of a run-event subscription: an event, or a failure that does not end the subscription.
using RunEventItem = std::variant<RunEvent, RunControlError>;

/// An open subscription. Read by one task at a time; dropping it cancels the call.
class RunEventStream {
 public:
  explicit RunEventStream(std::unique_ptr<net::ServerStream> stream) : stream_(std::move(stream)) {}
  /// The next item, or nullopt at the end of the stream. An error status is an item, then the end.
  rt::Task<std::optional<RunEventItem>> next();

 private:
  std::unique_ptr<net::ServerStream> stream_;
  bool ended_ = false;
};

/// One connection: the call lock, which holds the channel (made again from `recipe`, under the lock, when
/// its connection is lost).
struct ClientConnection {
  ClientConnection(std::shared_ptr<net::GrpcChannel> c, net::ChannelRecipe r)
      : recipe(std::move(r)), channel(std::move(c)) {}
  net::ChannelRecipe recipe;
  rt::Mutex<std::shared_ptr<net::GrpcChannel>> channel;
};

/// A connected client. A plain value: copies share the connection and its call lock.
class ControlPlaneClient {
 public:
  /// Connects now (TLS when `tls` is given); a reply message longer than `max_receive_bytes` fails its
  /// call. Throws ClientError.
  static rt::Task<ControlPlaneClient> connect(std::string endpoint, std::optional<net::ClientTlsSettings> tls,
                                              std::optional<std::string> bearer_token, bool use_peer_token,
                                              int max_receive_bytes = net::kDefaultMaxReceiveBytes);

  rt::Task<RunStateSnapshot> submit_workflow(Submission submission) const;
  rt::Task<RunStateSnapshot> cancel_workflow(codec::Uuid run_id) const;
  rt::Task<RunStateSnapshot> describe_workflow(codec::Uuid run_id) const;
  rt::Task<std::vector<WorkerInfo>> list_workers() const;
  rt::Task<void> drain_worker(std::string node_id, bool immediate) const;
  rt::Task<void> respond_to_input(codec::Uuid run_id, std::string request_id, codec::Json response) const;
  /// Throws RunControlError.
  rt::Task<RunEventStream> subscribe_run_events(codec::Uuid run_id) const;
  /// Throws ClientError.
  rt::Task<RunEventStream> subscribe_all(std::vector<std::string> required_tags) const;

 private:
  ControlPlaneClient(std::shared_ptr<ClientConnection> connection, std::optional<std::string> token, bool use_peer_token)
      : connection_(std::move(connection)), token_(std::move(token)), use_peer_token_(use_peer_token) {}
  rt::Task<RunStateSnapshot> run_state_call(const char* method, std::string payload) const;
  rt::Task<net::UnaryOutcome> unary(const char* method, std::string payload,
                                    std::optional<std::string> bearer) const;
  rt::Task<std::variant<std::unique_ptr<net::ServerStream>, net::GrpcStatus>> open(const char* method,
                                                                                   std::string payload,
                                                                                   std::optional<std::string> bearer) const;
  /// The bearer of a run-control operation: its failure as RunControlError.
  std::optional<std::string> run_control_bearer() const;

  std::shared_ptr<ClientConnection> connection_;
  std::optional<std::string> token_;
  bool use_peer_token_ = false;
};

/// What a subscription pump opens: one run, or every run carrying the required tags.
using SubscriptionFilter = std::variant<codec::Uuid, std::vector<std::string>>;

/// The queue a pump feeds: events, or failures (which reach Python with their text).
using PumpItem = std::variant<RunEvent, RunControlError>;
using PumpQueue = rt::bounded::Queue<PumpItem>;

/// Opens the subscription and forwards its items into `out` until the stream ends or the reader is gone;
/// a failed opening is one item ("subscribe_all failed: " + the error for tags).
rt::Task<void> pump_subscription(ControlPlaneClient client, SubscriptionFilter filter, PumpQueue::Sender out);

}  // namespace ploven::controlplane
