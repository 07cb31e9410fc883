#pragma once
// The gRPC peer client: one channel to one peer; each operation encodes its payload record, makes one
// unary call and decodes the answer. Calls of one client run one at a time, in the order they began to
// wait (a fair asynchronous lock), although the channel could carry several.

#include <memory>
#include <optional>
#include <string>

#include "engine/state/session_ref.h"
#include "net/grpc_base.h"
#include "peer/wire.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/task.h"

namespace ploven::peer {

/// The most bytes one received response message may hold (the channel's receive limit).
inline constexpr std::size_t kMaxResponseBytes = net::kDefaultMaxReceiveBytes;

/// The most bytes of a status text the client keeps of a peer's answer. A peer server quotes a caller's
/// value cut to `codec::kReplyTextLimit` bytes (with its mark, "... [truncated N bytes]") among a few words
/// of its own: such a text arrives whole, so that the caller reads the server's one mark and its count. A
/// longer text, which no peer server writes, is cut to this with a mark of its own.
inline constexpr std::size_t kStatusTextLimit = codec::kReplyTextLimit + 1024;

/// A connected client. Shared by reference; every operation may be awaited from any task.
class PeerClient {
 public:
  /// Parses `endpoint`, reads the peer token, connects and waits until the connection is up. With `tls`
  /// the channel speaks TLS (an https endpoint); without it an https endpoint fails to connect. Throws
  /// PeerError (Transport): the URI parser's description, "invalid bearer header: ...", "transport error".
  static rt::Task<std::shared_ptr<PeerClient>> connect(std::string endpoint, std::string node_id,
                                                       std::optional<net::ClientTlsSettings> tls);

  /// Each throws PeerError: Transport with the status text for a status other than OK, Encoding for a
  /// response that does not decode. The envelope version of a response is kept as it arrived.
  rt::Task<SubWorkflowResponse> invoke_sub_workflow(SubWorkflowRequest request) const;
  rt::Task<std::string> deref_session_ref(engine::RegistryKey key) const;
  rt::Task<bool> release_session_ref(engine::RegistryKey key) const;

  PeerClient(std::shared_ptr<net::GrpcChannel> channel, std::string node_id, std::optional<std::string> bearer)
      : channel_(std::move(channel)), node_id_(std::move(node_id)), bearer_(std::move(bearer)) {}

 private:
  rt::Task<std::string> call(const char* path, std::string payload) const;

  std::shared_ptr<net::GrpcChannel> channel_;
  std::string node_id_;
  std::optional<std::string> bearer_;
  mutable rt::Lock lock_;
};

}  // namespace ploven::peer
