#pragma once
// The engine side of a peer server: answers the four methods of the peer service for one node, running
// sub-workflows from registered step ids over its own session-reference registry, and handing out,
// serializing and dropping the references that registry holds.

#include <memory>
#include <optional>
#include <string>

#include "engine/state/session_ref.h"
#include "net/grpc_base.h"
#include "net/tls_settings.h"
#include "platform/runtime/task.h"

namespace ploven::peer {

/// The most entries of a server's registry that the runs of one owner (the runs of one caller's
/// connection) may hold, so that one caller cannot fill the registry for every other.
inline constexpr std::size_t kOwnerShare = engine::REGISTRY_CAPACITY / 4;

/// One node's peer service: a node id and a shared registry. Copies share the registry; calls may run
/// concurrently from any task.
class PeerServer {
 public:
  PeerServer(std::string node_id, std::shared_ptr<engine::SessionRefRegistry> registry)
      : node_id_(std::move(node_id)), registry_(std::move(registry)) {}

  const std::string& node_id() const noexcept { return node_id_; }
  const std::shared_ptr<engine::SessionRefRegistry>& registry() const noexcept { return registry_; }
  void set_registry(std::shared_ptr<engine::SessionRefRegistry> registry) { registry_ = std::move(registry); }

  // Each takes the request envelope's payload and answers a payload or a status; a sub-workflow's run
  // counts its entries against the share of `caller` (ServerCall::caller).
  rt::Task<net::ServerReply> handle_invoke_sub_workflow(std::string payload, std::string caller) const;
  rt::Task<net::ServerReply> handle_deref_session_ref(std::string payload) const;
  rt::Task<net::ServerReply> handle_release_session_ref(std::string payload) const;
  static net::GrpcStatus stream_sub_workflow_events_status();

  /// The routes of the service: the four paths, the token check when `token` is set.
  net::ServiceRoutes routes(std::optional<std::string> token) const;

  /// Binds `address` and serves until the awaiting task is cancelled: the token is read from the
  /// environment now; `tls` makes the server speak TLS and require client certificates. Throws PeerError
  /// (Transport, "transport error") when the address cannot be bound.
  rt::Task<void> serve(std::string address, std::optional<net::ServerTlsSettings> tls) const;

 private:
  std::string node_id_;
  std::shared_ptr<engine::SessionRefRegistry> registry_;
};

/// Whether `address` ("ip:port" or "[ipv6]:port") names a loopback interface.
bool is_loopback_address(std::string_view address);

}  // namespace ploven::peer
