#include "net/channel_arguments.h"

#include <grpc/support/sync.h>
#include <grpcpp/resource_quota.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

// gRPC takes socket options only through a socket mutator, whose interface its public headers name but do
// not define: these are the definitions of the gRPC release the module builds against (the channel
// argument holds a pointer to `grpc_socket_mutator`, whose reference count gRPC keeps, and calls
// `destroy` once the last reference is gone). `mutate_fd_2` is left empty, so gRPC calls `mutate_fd` for
// the sockets of client connections.
struct grpc_mutate_socket_info;
struct grpc_socket_mutator_vtable {
  bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
  int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
  void (*destroy)(grpc_socket_mutator* mutator);
  bool (*mutate_fd_2)(const grpc_mutate_socket_info* info, grpc_socket_mutator* mutator);
};
struct grpc_socket_mutator {
  const grpc_socket_mutator_vtable* vtable;
  gpr_refcount refcount;
};

namespace ploven::net {

namespace {

// gRPC refuses a message longer than the receive limit only once it holds the whole of it (its flow
// control lets in as much as the message announces). A memory quota of the connection's own stops a
// hostile message while it arrives instead: past the quota gRPC ends the call with RESOURCE_EXHAUSTED
// "Buffers full" and the connection stays usable. The budget leaves room for a few messages of the
// limit's size at once (a unary reply beside open streams).
std::size_t client_memory_budget(int max_receive_bytes) {
  return 4 * static_cast<std::size_t>(max_receive_bytes) + (std::size_t{16} << 20);
}

// Turns TCP keep-alive on for each socket: probes start after `idle_seconds` without traffic, so a peer
// that vanished without closing the connection is noticed even while nothing is sent.
struct TcpKeepAliveMutator {
  grpc_socket_mutator base;  // first: gRPC hands back a pointer to it
  int idle_seconds;

  static bool mutate(int fd, grpc_socket_mutator* mutator) {
    const int idle = reinterpret_cast<TcpKeepAliveMutator*>(mutator)->idle_seconds;
    const int on = 1;
    // A socket that is not TCP (a Unix socket) has no keep-alive to set: it is left as it is.
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return true;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    return true;
  }
  static int compare(grpc_socket_mutator* a, grpc_socket_mutator* b) {
    const int left = reinterpret_cast<TcpKeepAliveMutator*>(a)->idle_seconds;
    const int right = reinterpret_cast<TcpKeepAliveMutator*>(b)->idle_seconds;
    return (left > right) - (left < right);
  }
  static void destroy(grpc_socket_mutator* mutator) { delete reinterpret_cast<TcpKeepAliveMutator*>(mutator); }
};

constexpr grpc_socket_mutator_vtable kTcpKeepAliveVtable = {&TcpKeepAliveMutator::mutate,
                                                           &TcpKeepAliveMutator::compare,
                                                           &TcpKeepAliveMutator::destroy, nullptr};

grpc_socket_mutator* tcp_keep_alive_mutator(int idle_seconds) {
  auto* mutator = new TcpKeepAliveMutator{{&kTcpKeepAliveVtable, {}}, idle_seconds};
  gpr_ref_init(&mutator->base.refcount, 1);  // the arguments take this reference
  return &mutator->base;
}

}  // namespace

grpc::ChannelArguments client_channel_arguments(const std::optional<ClientTlsSettings>& tls,
                                                const std::optional<KeepAlive>& keep_alive, int max_receive_bytes) {
  grpc::ChannelArguments arguments;
  if (keep_alive) {
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, keep_alive->ping_interval_ms);
    arguments.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    arguments.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    arguments.SetSocketMutator(tcp_keep_alive_mutator(keep_alive->tcp_idle_seconds));
  }
  max_receive_bytes = std::max(max_receive_bytes, 1);
  arguments.SetMaxReceiveMessageSize(max_receive_bytes);
  // gRPC's own bound on a reply's metadata (8 KiB) would turn a long error text into "received initial
  // metadata size exceeds limit"; with room for it the text arrives and is cut to the reply-text limit.
  arguments.SetInt(GRPC_ARG_MAX_METADATA_SIZE, kMaxReceiveMetadataBytes);
  grpc::ResourceQuota quota("ploven client channel");
  quota.Resize(client_memory_budget(max_receive_bytes));
  arguments.SetResourceQuota(quota);
  // A connection of its own: channels to one target otherwise share gRPC's process-wide subchannels.
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (tls && tls->server_name_override) arguments.SetSslTargetNameOverride(*tls->server_name_override);
  return arguments;
}

}  // namespace ploven::net
