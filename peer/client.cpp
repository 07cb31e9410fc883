#include "peer/client.h"

#include "net/endpoint.h"
#include "peer/error.h"
#include "peer/tls.h"
#include "platform/tracing/tracing.h"

namespace ploven::peer {

namespace {

constexpr char kTarget[] = "ploven_peer::client";

// A metadata value may hold visible ASCII, space and tab only.
bool is_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

template <class Decode>
auto decode_response(const std::string& payload, Decode decode) {
  try {
    return decode(payload);
  } catch (const net::CompactError& error) {
    throw PeerError::encoding(error.kind());
  }
}

// The size of the CompactResponse that carried `payload`: its one field's key byte, the varint length
// and the bytes (an empty field is not written at all).
std::size_t message_size(std::size_t payload) {
  if (payload == 0) return 0;
  std::size_t length_bytes = 1;
  for (std::size_t rest = payload >> 7; rest != 0; rest >>= 7) ++length_bytes;
  return 1 + length_bytes + payload;
}

}  // namespace

rt::Task<std::shared_ptr<PeerClient>> PeerClient::connect(std::string endpoint, std::string node_id,
                                                          std::optional<net::ClientTlsSettings> tls) {
  tracing::event(tracing::Level::Debug, kTarget, "connecting to ploven peer",
                 {{"endpoint", endpoint}, {"node_id", node_id}});
  std::optional<std::string> bearer;
  if (std::optional<std::string> token = resolve_peer_token()) {
    bearer = "Bearer " + *token;
    if (!is_header_value(*bearer)) throw PeerError::transport("invalid bearer header: failed to parse header value");
  }
  net::Endpoint parsed;
  try {
    parsed = net::parse_endpoint(endpoint);
  } catch (const net::UriError& error) {
    throw PeerError::transport(error.what());
  }
  // Without TLS settings an https endpoint cannot be spoken to; with them a cleartext one cannot.
  if ((parsed.scheme == "https") != tls.has_value() || (parsed.scheme != "http" && parsed.scheme != "https")) {
    throw PeerError::transport("transport error");
  }
  auto channel = net::GrpcChannel::create(parsed.target(), tls, std::nullopt, net::kDefaultMaxReceiveBytes, kStatusTextLimit);
  if (!co_await channel->connect()) throw PeerError::transport("transport error");
  co_return std::make_shared<PeerClient>(std::move(channel), std::move(node_id), std::move(bearer));
}

rt::Task<std::string> PeerClient::call(const char* path, std::string payload) const {
  std::vector<net::MetadataEntry> metadata;
  if (bearer_) metadata.emplace_back("authorization", *bearer_);
  net::UnaryOutcome outcome = co_await channel_->unary(path, std::move(payload), std::move(metadata));
  // The limit holds for the whole received message, not only the record inside it. The channel refuses
  // a longer one as it arrives; its length, when gRPC tells it, is reported in the client's own words.
  constexpr std::string_view kTooLarge = "Received message larger than max (";
  const auto too_large = [](std::string_view found) -> net::GrpcStatus {
    return {11, "Error, decoded message length too large: found " + std::string(found) + " bytes, the limit is: " +
                    std::to_string(kMaxResponseBytes) + " bytes"};
  };
  if (outcome.status.code == 8 && outcome.status.message.starts_with(kTooLarge)) {
    const std::string_view rest = std::string_view(outcome.status.message).substr(kTooLarge.size());
    outcome.status = too_large(rest.substr(0, rest.find(' ')));
  } else if (const std::size_t received = message_size(outcome.payload.size());
             outcome.status.ok() && received > kMaxResponseBytes) {
    outcome.status = too_large(std::to_string(received));
  }
  if (!outcome.status.ok()) throw PeerError::transport(net::status_text(outcome.status));
  co_return std::move(outcome.payload);
}

rt::Task<SubWorkflowResponse> PeerClient::invoke_sub_workflow(SubWorkflowRequest request) const {
  auto guard = co_await lock_.lock();
  tracing::event(tracing::Level::Debug, kTarget, "invoking remote sub-workflow",
                 {{"node_id", node_id_}, {"workflow", request.workflow_name}});
  const std::string payload = co_await call(kInvokeSubWorkflowPath, encode(request));
  co_return decode_response(payload, decode_sub_workflow_response);
}

rt::Task<std::string> PeerClient::deref_session_ref(engine::RegistryKey key) const {
  auto guard = co_await lock_.lock();
  tracing::event(tracing::Level::Debug, kTarget, "dereferencing remote session ref",
                 {{"node_id", node_id_}, {"key", key.debug()}});
  const std::string payload = co_await call(kDerefSessionRefPath, encode(RefRequest{ENVELOPE_VERSION, key.uuid}));
  co_return decode_response(payload, decode_deref_response).payload;
}

rt::Task<bool> PeerClient::release_session_ref(engine::RegistryKey key) const {
  auto guard = co_await lock_.lock();
  tracing::event(tracing::Level::Debug, kTarget, "releasing remote session ref",
                 {{"node_id", node_id_}, {"key", key.debug()}});
  const std::string payload = co_await call(kReleaseSessionRefPath, encode(RefRequest{ENVELOPE_VERSION, key.uuid}));
  co_return decode_response(payload, decode_release_response).released;
}

}  // namespace ploven::peer
