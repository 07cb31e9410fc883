#pragma once
// The gRPC arguments of a client channel, apart so that what a channel is made with can be read back.

#include <grpcpp/support/channel_arguments.h>

#include <optional>

#include "net/grpc_base.h"
#include "net/tls_settings.h"

namespace ploven::net {

/// The most bytes of metadata a reply may carry: room for a server's error text of 64 KiB and more even
/// when its bytes travel percent-encoded.
inline constexpr int kMaxReceiveMetadataBytes = 1 << 20;

/// The arguments `GrpcChannel::create` makes its channel with: the receive limits (message and metadata)
/// and the memory quota that goes with them, a subchannel of the channel's own, the TLS name override, and
/// with `keep_alive` the HTTP/2 pings (also while no call is open, with no cap on pings between data frames) and a socket
/// mutator that turns TCP keep-alive on for every connection the channel opens.
grpc::ChannelArguments client_channel_arguments(const std::optional<ClientTlsSettings>& tls,
                                                const std::optional<KeepAlive>& keep_alive, int max_receive_bytes);

}  // namespace ploven::net
